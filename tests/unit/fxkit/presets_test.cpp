// Presets on disk: the check, the name rule, save, delete, list, import and
// export, through the commands where the wiring matters.
#include <sys/resource.h>

#include <csignal>

#include "fx_fixture.h"
#include "fxkit/presets.h"

namespace vrn {
namespace {

using test::call;
using test::ScriptedDialogs;

const std::string kGood = R"({"format":"ovl-kinetto-preset","version":1,"look":"Digicam","noise":0.3})";

class fxkit_presets : public ::testing::Test {
 protected:
  test::TempDir t_;
  test::EnvGuard data_{"VRN_DATA_DIR", (t_ / "data").string()};
  fs::path dir(const char* folder = "Kinetto") { return t_ / "data" / folder / "presets"; }
  std::vector<std::string> names(std::string_view slug = "kinetto") {
    std::vector<std::string> out;
    for (auto& e : fx_preset_list(slug)) out.push_back(e.name);
    return out;
  }
};

TEST_F(fxkit_presets, the_name_rule) {
  const std::string msg = "Nome de preset inválido (use letras, números, espaço, - e _).";
  std::string cedillas;
  for (int i = 0; i < 30; ++i) cedillas += "ç";
  struct Case {
    std::string raw, clean;  // clean "" : refused
  } cases[] = {
      {"  dois espaços  ", "dois espaços"},
      {"a/b:c", "abc"},
      {"!!!", ""},
      {"(a.b)", "(a.b)"},
      {"Tubo_velho-2", "Tubo_velho-2"},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), ""},
      {cedillas, cedillas},
      {cedillas + "ç", ""},
      {"कि", "कि"},                    // U+093F, a vowel sign, is Alphabetic
      {"a\xC2\xA0" "b", "ab"},         // an inner no-break space is dropped
      {"\xE2\x80\x83x\xE3\x80\x80", "x"},  // U+2003 and U+3000 trimmed
      {"½ ² ⅷ", "½ ² ⅷ"},              // No and Nl stay
      {"a!b ", "ab"},
      {" !x", "x"},
      {"x ! ", "x "},                 // dropping can leave a space at the end
      {"con", ""}, {"CON", ""}, {"Nul", ""}, {"com1", ""}, {"LPT9", ""}, {"aux.", ""},
      {"com0", "com0"}, {"console", "console"},
  };
  for (const auto& c : cases) {
    auto r = fx_preset_name(c.raw);
    if (c.clean.empty()) {
      ASSERT_FALSE(r) << c.raw << " -> " << r.value();
      EXPECT_EQ(r.error(), msg);
    } else {
      ASSERT_TRUE(r) << c.raw;
      EXPECT_EQ(r.value(), c.clean) << c.raw;
    }
  }
}

TEST_F(fxkit_presets, the_check_tests_format_before_version) {
  const std::string fmt = "Arquivo não é um preset do Dururo Vuv.";
  const std::string ver = "Preset de uma versão mais nova do Dururo Vuv.";
  struct Case {
    std::string text, error;
  } cases[] = {
      {kGood, ""},
      {" \n" + kGood + "\n ", ""},
      {R"({"format":"ovl-kinetto-preset","version":2})", ver},
      {R"({"format":"ovl-kinetto-preset","version":0})", ver},
      {R"({"format":"ovl-kinetto-preset","version":-1})", ver},
      {R"({"format":"ovl-kinetto-preset","version":1.0})", ver},
      {R"({"format":"ovl-kinetto-preset","version":"1"})", ver},
      {R"({"format":"ovl-kinetto-preset"})", ver},
      {R"({"format":"ovl-glomara-preset","version":2})", fmt},
      {R"({"format":"OVL-kinetto-preset","version":1})", fmt},
      {R"({"version":1})", fmt},
      {R"([1])", fmt},
      {"\xEF\xBB\xBF" + kGood, fmt},
      {kGood + " x", fmt},
      {"", fmt},
  };
  for (const auto& c : cases) {
    auto r = fx_preset_check(KINETTO, c.text);
    EXPECT_EQ(r.value_or(""), c.error) << c.text;
  }
  // A blob preset saved through the datamosh commands.
  auto a = call(command_table(), "dm_preset_save",
                Json{{"name", "x"}, {"json", R"({"format":"ovl-glomara-preset","version":1})"}}.dump());
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "Arquivo não é um preset do Vorideze.");
  EXPECT_TRUE(fx_preset_list("datamosh").empty());
}

TEST_F(fxkit_presets, save_list_and_delete) {
  const auto table = command_table();
  auto a = call(table, "kn_preset_save", Json{{"name", "  Tubo  "}, {"json", kGood}}.dump());
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_TRUE(a.value().is_null());
  EXPECT_EQ(test::read_text(dir() / "Tubo.json"), kGood);  // byte for byte

  // A name that differs only in case is the same preset, keeping its spelling.
  const std::string other = R"({"format":"ovl-kinetto-preset","version":1,"noise":0.9})";
  ASSERT_TRUE(fx_preset_save(KINETTO, "tubo", other));
  EXPECT_EQ(test::read_text(dir() / "Tubo.json"), other);
  EXPECT_FALSE(fs::exists(dir() / "tubo.json"));

  // The listing: only ".json" in lower case, folders and non-UTF-8 files left
  // out, full lower case compared as bytes, stable.
  test::write_text(dir() / "b.json", "{broken");
  test::write_text(dir() / "A.json", "{}");
  test::write_text(dir() / "c.JSON", "{}");
  test::write_text(dir() / ".json", "{}");
  test::write_text(dir() / "z.json", "{}");
  test::write_text(dir() / "é.json", "{}");
  test::write_text(dir() / "bin\xE1rio.json", "{}");        // a name that is not UTF-8 is listed, lossy
  test::write_text(dir() / "latin1.json", "{\"n\":\"\xE9\"}");  // content that is not UTF-8 is not
  fs::create_directories(dir() / "d.json");
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "b", "bin\xEF\xBF\xBDrio", "Tubo", "z", "é"}));
  a = call(table, "kn_presets", "{}");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value()[0], Json({{"name", "A"}, {"json", "{}"}}));
  EXPECT_EQ(a.json.find("\"name\""), 2u);  // name before json

  // Delete: by the cleaned name, ignoring case.
  a = call(table, "kn_preset_delete", Json{{"name", " TUBO "}}.dump());
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_FALSE(fs::exists(dir() / "Tubo.json"));
  a = call(table, "kn_preset_delete", Json{{"name", "Tubo"}}.dump());
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "No such file or directory (os error 2)");
  a = call(table, "kn_preset_delete", Json{{"name", "???"}}.dump());
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "Nome de preset inválido (use letras, números, espaço, - e _).");
}

TEST_F(fxkit_presets, a_name_spelled_exactly_wins_over_one_that_differs_in_case) {
  // Both spellings can stand side by side here; save and delete of "foo"
  // act on foo.json, whichever the folder lists first.
  struct Case {
    const char* name;
    const char* touched;  // the file a save writes and a delete removes
    const char* kept;
  } cases[] = {{"foo", "foo.json", "Foo.json"}, {"Foo", "Foo.json", "foo.json"}, {" foo ", "foo.json", "Foo.json"}};
  for (const auto& c : cases) {
    test::write_text(dir() / "Foo.json", "{\"old\":1}");
    test::write_text(dir() / "foo.json", "{\"old\":2}");
    const std::string kept = test::read_text(dir() / c.kept);
    ASSERT_TRUE(fx_preset_save(KINETTO, c.name, kGood)) << c.name;
    EXPECT_EQ(test::read_text(dir() / c.touched), kGood) << c.name;
    EXPECT_EQ(test::read_text(dir() / c.kept), kept) << c.name;
    ASSERT_TRUE(fx_preset_delete("kinetto", c.name)) << c.name;
    EXPECT_FALSE(fs::exists(dir() / c.touched)) << c.name;
    EXPECT_EQ(test::read_text(dir() / c.kept), kept) << c.name;
    fs::remove(dir() / c.kept);
  }
}

TEST_F(fxkit_presets, deleting_a_hand_placed_name_removes_that_file_only) {
  test::write_text(dir() / "a!b.json", "{}");
  test::write_text(dir() / "ab.json", "{\"keep\":1}");
  EXPECT_EQ(names(), (std::vector<std::string>{"a!b", "ab"}));
  ASSERT_TRUE(fx_preset_delete("kinetto", "a!b"));
  EXPECT_FALSE(fs::exists(dir() / "a!b.json"));
  EXPECT_EQ(test::read_text(dir() / "ab.json"), "{\"keep\":1}");
  // Names that would leave the folder are never taken as given.
  test::write_text(t_ / "data/Kinetto/fora.json", "{}");
  EXPECT_FALSE(fx_preset_delete("kinetto", "../fora"));
  EXPECT_TRUE(fs::exists(t_ / "data/Kinetto/fora.json"));
}

TEST_F(fxkit_presets, import_names_and_dialogs) {
  const auto table = command_table();
  struct Case {
    std::string file, text, answer, stored;
  } cases[] = {
      {"de fora.json", R"({"format":"ovl-kinetto-preset","version":1,"name":" Foo "})", " Foo ", "Foo"},
      {"sem nome.json", R"({"format":"ovl-kinetto-preset","version":1})", "sem nome", "sem nome"},
      {"em branco.v2.json", R"({"format":"ovl-kinetto-preset","version":1,"name":"  "})", "em branco.v2",
       "em branco.v2"},
      {"num.json", R"({"format":"ovl-kinetto-preset","version":1,"name":7})", "num", "num"},
      // Names the rule changes: the answer is the name as found, the file
      // the name after the rule.
      {"barra.json", R"({"format":"ovl-kinetto-preset","version":1,"name":"Chuva/forte"})", "Chuva/forte",
       "Chuvaforte"},
      {"exclama.json", R"({"format":"ovl-kinetto-preset","version":1,"name":"Look!"})", "Look!", "Look"},
  };
  for (const auto& c : cases) {
    test::write_text(t_ / c.file, c.text);
    ScriptedDialogs d;
    d.push({(t_ / c.file).string()});
    auto a = call(table, "kn_preset_import", "{}", nullptr, &d);
    ASSERT_TRUE(a.ok) << c.file << ": " << a.json;
    EXPECT_EQ(a.value(), c.answer);
    EXPECT_EQ(test::read_text(dir() / (c.stored + ".json")), c.text);
    auto r = d.requests().at(0);
    EXPECT_EQ(r.title, "Importar preset do Dururo Vuv");
    ASSERT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].name, "Preset do Dururo Vuv");
    EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{"json"});
  }
  // Importing under an existing name replaces it without a question.
  test::write_text(t_ / "again.json", R"({"format":"ovl-kinetto-preset","version":1,"name":"foo","x":2})");
  ASSERT_TRUE(fx_preset_import(KINETTO, t_ / "again.json"));
  EXPECT_EQ(test::read_text(dir() / "Foo.json"), R"({"format":"ovl-kinetto-preset","version":1,"name":"foo","x":2})");

  // Refusals: a byte-order mark, a missing file; cancelling answers null.
  test::write_text(t_ / "bom.json", "\xEF\xBB\xBF" + kGood);
  auto r = fx_preset_import(KINETTO, t_ / "bom.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Arquivo não é um preset do Dururo Vuv.");
  r = fx_preset_import(KINETTO, t_ / "nada.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  test::write_text(t_ / "latin1.json", R"({"format":"ovl-kinetto-preset","version":1,"name":"caf)" "\xE9\"}");
  r = fx_preset_import(KINETTO, t_ / "latin1.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "o arquivo não é texto UTF-8 válido");
  ScriptedDialogs d;
  d.push({});
  auto a = call(table, "dm_preset_import", "{}", nullptr, &d);
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value().is_null());
  EXPECT_EQ(d.requests().at(0).title, "Importar preset do Vorideze");
  EXPECT_EQ(d.requests().at(0).filters.at(0).name, "Preset (JSON)");
}

// Lowers the size limit of the files this process writes, so that a write
// runs out of room part way, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(fxkit_presets, a_write_that_fails_part_way_keeps_the_old_file) {
  ASSERT_TRUE(fx_preset_save(KINETTO, "Tubo", kGood));
  const fs::path exported = t_ / "exportado.json";
  test::write_text(exported, kGood);
  const std::string big = R"({"format":"ovl-kinetto-preset","version":1,"pad":")" + std::string(8192, 'x') + "\"}";
  ScriptedDialogs d;
  d.push({exported.string()});
  {
    FileSizeLimit limit(1024);
    auto saved = fx_preset_save(KINETTO, "Tubo", big);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "File too large (os error 27)");
    auto a = fx_preset_export(d, "Tubo", big);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "File too large (os error 27)");
  }
  EXPECT_EQ(test::read_text(dir() / "Tubo.json"), kGood);
  EXPECT_EQ(test::read_text(exported), kGood);
  // Nothing half-written is left beside them.
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dir())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"Tubo.json"});
}

TEST_F(fxkit_presets, export_writes_the_text_as_sent) {
  const auto table = command_table();
  ScriptedDialogs d;
  d.push({});
  d.push({(t_ / "saida.json").string()});
  auto a = call(table, "dm_preset_export", Json{{"name", "a/b"}, {"json", "não é checado"}}.dump(), nullptr, &d);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value(), false);
  EXPECT_FALSE(fs::exists(t_ / "saida.json"));
  a = call(table, "dm_preset_export", Json{{"name", "a/b"}, {"json", "não é checado"}}.dump(), nullptr, &d);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), true);
  EXPECT_EQ(test::read_text(t_ / "saida.json"), "não é checado");
  auto r = d.requests().at(1);
  EXPECT_EQ(r.kind, "save");
  EXPECT_EQ(r.title, "Exportar preset");
  EXPECT_EQ(r.proposed_name, "a/b.json");
  EXPECT_EQ(r.filters.at(0).name, "Preset (JSON)");
}

}  // namespace
}  // namespace vrn
