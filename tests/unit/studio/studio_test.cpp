// The light studio's five commands: what they refuse before any request (in
// their order), the proxies on the local backend, and the save dialogs.
#include <filesystem>

#include "account/account_commands.h"
#include "account/session.h"
#include "account_test_util.h"
#include "main/helpers.h"
#include "studio/base64.h"

namespace vrn {
// Runs the studio commands by name through one shared table and checks the JSON they answer, so
// the tests see what a page would see. AccountEnv chooses the backend and holds the data folder: a
// dead backend shows how early a call is refused, the local one gives real replies, and canned
// servers give odd ones. Session state lives in that folder, so a test that needs a user calls
// sign_up first and my_uid after it. Save commands get scripted dialog answers instead of a real
// dialog, and the scripted object also records what was asked.
std::vector<CommandDef> studio_commands();
}

namespace vrn::test {
namespace {

using account::OJson;

// The table is built on the first call and kept for the whole program, while each test switches
// environment and backend. The commands must therefore look up the backend and the session when
// they are called, not when the table is made.
Answer run(const std::string& name, const Json& args, Dialogs* dialogs = nullptr) {
  static const auto table = studio_commands();
  return call(table, name, args.dump(), nullptr, dialogs);
}

// Points the environment at the local backend itself, so callers need not do it first. The fresh
// address keeps accounts from colliding between tests. EXPECT is used because ASSERT cannot return
// from a function that gives a value; on failure the email still comes back.
std::string sign_up(AccountEnv& env) {
  auto b = env.use_local_backend();
  std::string email = unique_email("estudio");
  auto r = account::account_signup(b, email, "senha-boa-1");
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return email;
}

// Reads the id from the stored session file. Without a session it gives an empty string, and a
// storage path built from that would start with a slash, so call it after sign_up.
std::string my_uid(AccountEnv& env) {
  auto s = account::load_session(env.data() / "session.bin");
  return s ? s->user_id : "";
}

// Has the shape of a user id (36 characters, lowercase hex in 8-4-4-4-12 groups), so paths built
// on it pass the shape check without any account existing.
const std::string kOtherUid = "0123abcd-0000-4000-8000-00000000abcd";

// Expected bytes are compared as a C string, which ends at the first zero, so no row here may
// decode to a zero byte.
TEST(studio_Base64, StrictDecoding) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  };
  // In "TQ==" the Q is 16, binary 010000: two bits finish the M and the four left over are zero.
  // In "TR==" the R is 17, binary 010001, so a leftover bit is set and the text is refused
  // although it would yield the same M. "+/+/" is 62, 63, 62, 63, which packs into fb ff bf.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"TWFu", true, "Man"},
      {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"TWF", false, nullptr},     // not a multiple of 4
      {"TW=u", false, nullptr},    // padding in the middle
      {"TQ=A", false, nullptr},
      {"T===", false, nullptr},
      {"TR==", false, nullptr},    // bits after the last byte must be clear
      {"TWF=", false, nullptr},
      {"TW-u", false, nullptr},    // URL alphabet
      {"TWFu\n", false, nullptr},  // no line breaks
      {"=TWF", false, nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    auto err = studio::base64_decode(c.text, out);
    EXPECT_EQ(!err.has_value(), c.ok) << c.text;
    // Both checks below need the verdict to be the expected one: the bytes mean nothing after an
    // error, and the error may not be read when there is none.
    if (c.ok && !err) EXPECT_EQ(out, c.bytes) << c.text;
    if (!c.ok && err) EXPECT_TRUE(err->rfind("base64 inválido", 0) == 0) << *err;
  }
}

// Signed out against a dead backend: a request that got as far as the session
// answers "faça login"; anything refused earlier never reached it.
TEST(studio_Checks, RestRefusesInOrderBeforeTheSession) {
  AccountEnv env;
  env.use_dead_backend();
  // prefer is a Json so that a row can pass either null or a text.
  struct Case {
    const char* method;
    std::string path;
    Json prefer;
    int status;
    const char* code;
    std::string message;
  };
  // The status tells how far a call got: 401 means that path, method and header all passed. A row
  // that breaks two rules fixes their order: "put" with "OL_x" answers bad_path, so the path is
  // judged first. Methods are matched by case, hence "get" fails where "GET" passes.
  const std::vector<Case> cases = {
      {"GET", "rpc/ol_ensure_week", nullptr, 401, "no_session", "faça login"},
      {"GET", "ol_entries?select=*&order=created_at.desc", nullptr, 401, "no_session", "faça login"},
      {"GET", "OL_entries", nullptr, 400, "bad_path", "caminho não permitido: OL_entries"},
      {"GET", "ol-entries", nullptr, 400, "bad_path", "caminho não permitido: ol-entries"},
      {"GET", "profiles", nullptr, 400, "bad_path", "caminho não permitido: profiles"},
      {"GET", "rpc/profiles", nullptr, 400, "bad_path", "caminho não permitido: rpc/profiles"},
      {"GET", "rpc/", nullptr, 400, "bad_path", "caminho não permitido: rpc/"},
      {"GET", "ol", nullptr, 400, "bad_path", "caminho não permitido: ol"},
      {"GET", "ol_entries?select=*#x", nullptr, 400, "bad_path", "caminho não permitido: ol_entries?select=*#x"},
      {"GET", "ol_entries?x=..", nullptr, 400, "bad_path", "caminho não permitido: ol_entries?x=.."},
      {"GET", "ol_entries?title=eq.a b", nullptr, 400, "bad_path", "caminho não permitido: ol_entries?title=eq.a b"},
      {"GET", "ol_entries?a=1\r\nX: y", nullptr, 400, "bad_path", "caminho não permitido: ol_entries?a=1\r\nX: y"},
      {"GET", "ol_entries?title=eq.ã", nullptr, 400, "bad_path", "caminho não permitido: ol_entries?title=eq.ã"},
      // The path rule before the method rule, both before the session.
      {"put", "OL_x", nullptr, 400, "bad_path", "caminho não permitido: OL_x"},
      {"get", "ol_entries", nullptr, 400, "bad_method", "get"},
      {"PUT", "ol_entries", nullptr, 400, "bad_method", "PUT"},
      {"POST", "ol_entries", "return=minimal\r\nX-Evil: 1", 400, "bad_header", "cabeçalho não permitido: Prefer"},
      {"POST", "ol_entries", "return=minimal", 401, "no_session", "faça login"},
  };
  for (const auto& c : cases) {
    Answer a = run("ol_rest", {{"method", c.method}, {"path", c.path}, {"body", nullptr}, {"prefer", c.prefer}});
    ASSERT_FALSE(a.ok) << c.path;
    Json v = a.value();
    EXPECT_EQ(v["status"], c.status) << c.path;
    EXPECT_EQ(v["code"], c.code) << c.path;
    EXPECT_EQ(v["message"], c.message) << c.path;
    // The error object keeps its order: status, code, message.
    EXPECT_EQ(a.json.find("\"status\""), 1u) << a.json;
  }
}

TEST(studio_Checks, StorageRefusesInOrderBeforeTheSession) {
  AccountEnv env;
  env.use_dead_backend();
  const std::string uid = kOtherUid;
  // An empty message stands for the usual path refusal, which the loop completes with the row's
  // own path.
  struct Case {
    const char* op;
    std::string path;
    Json data;
    Json type;
    int status;
    const char* code;  // "" for the objects without one
    std::string message;
  };
  // Rows sit on both sides of each limit: a file name of 120 characters reaches the session and
  // one of 121 does not; an id one character short or long is refused. Null data passes the base64
  // step, so those rows test the path alone. The row with path "x" breaks both rules and gets the
  // base64 message, which fixes that order.
  const std::vector<Case> cases = {
      {"upload", uid + "/videos/a.mp4", "TWFu", "video/mp4", 401, "no_session", "faça login"},
      {"sign", uid + "/models/m-1_x.glb", nullptr, nullptr, 401, "no_session", "faça login"},
      {"upload", uid + "/videos/a.mp4", "TWF", nullptr, 400, "", "base64 inválido: o tamanho não é múltiplo de 4"},
      // Base64 is checked before the path.
      {"upload", "x", "TWF", nullptr, 400, "", "base64 inválido: o tamanho não é múltiplo de 4"},
      {"upload", uid.substr(1) + "/videos/a.mp4", nullptr, nullptr, 400, "bad_path", ""},
      {"upload", uid + "a/videos/a.mp4", nullptr, nullptr, 400, "bad_path", ""},
      {"upload", uid + "/Videos/a.mp4", nullptr, nullptr, 400, "bad_path", ""},
      {"upload", uid + "/fotos/a.jpg", nullptr, nullptr, 400, "bad_path", ""},
      {"upload", uid + "/videos/.a.mp4", nullptr, nullptr, 400, "bad_path", ""},
      {"upload", uid + "/videos/" + std::string(121, 'a'), nullptr, nullptr, 400, "bad_path", ""},
      {"upload", uid + "/videos/" + std::string(120, 'a'), nullptr, nullptr, 401, "no_session", "faça login"},
      {"upload", uid + "/videos/a/b.mp4", nullptr, nullptr, 400, "bad_path", ""},
      {"upload", uid + "/videos/a b.mp4", nullptr, nullptr, 400, "bad_path", ""},
      {"upload", uid + "/videos/a.mp4", nullptr, "video/mp4\r\nX: 1", 400, "bad_header",
       "cabeçalho não permitido: Content-Type"},
  };
  for (const auto& c : cases) {
    Answer a = run("ol_storage", {{"op", c.op}, {"path", c.path}, {"data", c.data}, {"contentType", c.type}});
    ASSERT_FALSE(a.ok) << c.path;
    Json v = a.value();
    EXPECT_EQ(v["status"], c.status) << c.path;
    // Tests the first character: an empty code means that the error object must not have the key
    // at all, as with base64 faults.
    if (*c.code) EXPECT_EQ(v["code"], c.code) << c.path;
    else EXPECT_FALSE(v.contains("code")) << a.json;
    std::string msg = c.message.empty() ? "caminho não permitido: " + c.path : c.message;
    EXPECT_EQ(v["message"], msg) << c.path;
  }
}

TEST(studio_Save, DialogFiltersTitlesAndWrites) {
  TempDir dir;
  struct Case {
    const char* cmd;
    const char* name;
    const char* title;
    const char* label;  // "" for no filter
    const char* ext;
  };
  // For ol_save_file the filter follows the name's extension in lower case: "v.Mp4" gives "mp4",
  // an unknown one gets the general label with its own extension, and a name without a dot gets no
  // filter. ol_save_video offers MP4 whatever the name is.
  const std::vector<Case> cases = {
      {"ol_save_file", "cena-2025-03-07-14h05.orlumen", "Salvar", "Cena do Orlumen", "orlumen"},
      {"ol_save_file", "FOTO.JPG", "Salvar", "Foto JPEG", "jpg"},
      {"ol_save_file", "f.jpeg", "Salvar", "Foto JPEG", "jpeg"},
      {"ol_save_file", "ficha.png", "Salvar", "Imagem PNG", "png"},
      {"ol_save_file", "v.Mp4", "Salvar", "Vídeo MP4", "mp4"},
      {"ol_save_file", "dados.bin", "Salvar", "Arquivo", "bin"},
      {"ol_save_file", "semponto", "Salvar", "", ""},
      {"ol_save_video", "orlumen-2025-03-07.mp4", "Salvar o vídeo", "Vídeo MP4", "mp4"},
      {"ol_save_video", "qualquer", "Salvar o vídeo", "Vídeo MP4", "mp4"},
  };
  int i = 0;
  for (const auto& c : cases) {
    ScriptedDialogs dialogs;
    // A new target per row, so the text read back cannot come from an earlier row. It has no
    // extension, which also shows that the command writes to exactly the chosen path and adds
    // nothing.
    fs::path target = dir / ("saida-" + std::to_string(i++));
    dialogs.push({target.string()});
    Answer a = run(c.cmd, {{"name", c.name}, {"data", "TWFu"}}, &dialogs);
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.value(), target.string());
    EXPECT_EQ(read_text(target), "Man");
    auto req = dialogs.requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].kind, "save");
    EXPECT_EQ(req[0].title, c.title);
    // The proposed name keeps its own case; "FOTO.JPG" is lowered only for the filter.
    EXPECT_EQ(req[0].proposed_name, c.name);
    if (*c.label) {
      ASSERT_EQ(req[0].filters.size(), 1u) << c.name;
      EXPECT_EQ(req[0].filters[0].name, c.label);
      EXPECT_EQ(req[0].filters[0].extensions, std::vector<std::string>{c.ext});
    } else {
      EXPECT_TRUE(req[0].filters.empty()) << c.name;
    }
  }

  // Cancelled: null, nothing written. Bad data: refused before any dialog.
  ScriptedDialogs cancel;
  // An empty list of paths is how a script says that the user closed the dialog.
  cancel.push({});
  Answer none = run("ol_save_file", {{"name", "x.png"}, {"data", "TWFu"}}, &cancel);
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.json, "null");
  ScriptedDialogs unused;
  Answer bad = run("ol_save_video", {{"name", "x.mp4"}, {"data", "TW=u"}}, &unused);
  ASSERT_FALSE(bad.ok);
  // Save commands fail with a plain text, unlike ol_rest and ol_storage, whose errors are objects
  // with a status.
  EXPECT_TRUE(bad.value().get<std::string>().rfind("base64 inválido", 0) == 0);
  EXPECT_TRUE(unused.requests().empty());

  // A replaced file is written whole; a failed write names the path.
  fs::path existing = dir / "antigo.png";
  // The old text is longer than the new one on purpose: writing "Ma" over "velho" without cutting
  // the rest would leave "Malho".
  write_text(existing, "velho");
  ScriptedDialogs again;
  again.push({existing.string()});
  ASSERT_TRUE(run("ol_save_file", {{"name", "x.png"}, {"data", "TWE="}}, &again).ok);
  EXPECT_EQ(read_text(existing), "Ma");
  ScriptedDialogs broken;
  // The folder "falta" does not exist, so the write must fail, and the command must not create the
  // folder to make it work.
  fs::path nowhere = dir / "falta" / "x.png";
  broken.push({nowhere.string()});
  Answer failed = run("ol_save_file", {{"name", "x.png"}, {"data", "TWFu"}}, &broken);
  ASSERT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value().get<std::string>().rfind(nowhere.string() + ": ", 0) == 0) << failed.json;
  EXPECT_FALSE(fs::exists(nowhere));
  // No sibling is left behind.
  size_t files = 0;
  // Adds one for each name that holds ".tmp-". It stands last so that it covers all the writes
  // made into this folder above.
  for (auto& e : fs::directory_iterator(dir.path())) files += e.path().filename().string().find(".tmp-") != std::string::npos;
  EXPECT_EQ(files, 0u);
}

// A file of a few megabytes goes from the call's text straight into the
// chosen file, in pieces; the page's JSON may escape the slash of the
// alphabet, and a fault is reported at its place in the base64 text however
// far in it lies, before any dialog.
TEST(studio_Save, LargeFilesAreDecodedStraightIntoTheFile) {
  // Calls the table directly because run() dumps a Json, which leaves no say in how the slash is
  // written in the argument text.
  static const auto table = studio_commands();
  TempDir dir;
  // The two bytes beyond 3 MiB leave an incomplete last group, so the base64 text is 4194308
  // characters long and ends in one "=".
  std::string bytes(3 * 1024 * 1024 + 2, '\0');
  uint32_t x = 12345;
  // A fixed seed makes the same bytes on each run. The multiplication wraps at 32 bits, and the
  // top byte is taken because the low bits of such a generator repeat quickly.
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string b64 = base64_encode(bytes);
  // Each slash becomes two characters, so offsets in the argument text run ahead of offsets in the
  // base64 text.
  auto args = [](const std::string& text) {
    std::string escaped;
    for (char c : text) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    return R"({"name":"v.mp4","data":")" + escaped + "\"}";
  };
  const fs::path target = dir / "grande.mp4";
  ScriptedDialogs dialogs;
  dialogs.push({target.string()});
  Answer a = call(table, "ol_save_video", args(b64), nullptr, &dialogs);
  ASSERT_TRUE(a.ok) << a.json.substr(0, 200);
  EXPECT_EQ(a.value(), target.string());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes.
  EXPECT_TRUE(read_text(target) == bytes);

  const size_t slash = b64.find('/');
  ASSERT_NE(slash, std::string::npos);
  // The places are the start of the second group, the character just after the first escaped
  // slash, one beyond the first mebibyte, and one in the padded last group. The reported position
  // counts from 1 and ignores the escape: index 4 is reported as 5.
  for (size_t at : {size_t(4), slash + 1, (size_t(1) << 20) + 7, b64.size() - 3}) {
    std::string bad = b64;
    bad[at] = '*';
    ScriptedDialogs none;
    Answer r = call(table, "ol_save_video", args(bad), nullptr, &none);
    ASSERT_FALSE(r.ok) << at;
    EXPECT_EQ(r.value(), "base64 inválido: caractere não permitido na posição " + std::to_string(at + 1));
    EXPECT_TRUE(none.requests().empty());
  }
}

TEST(studio_Session, SignedOutAndSignedIn) {
  AccountEnv env;
  env.use_local_backend();
  Answer out = run("ol_session", Json::object());
  ASSERT_TRUE(out.ok);
  // Being signed out is an answer here, not an error: the ids are empty texts and the call
  // succeeds.
  EXPECT_EQ(out.json, R"({"server":true,"user_id":"","email":""})");
  std::string email = sign_up(env);
  Answer in = run("ol_session", Json::object());
  ASSERT_TRUE(in.ok);
  EXPECT_EQ(in.value()["user_id"], my_uid(env));
  EXPECT_EQ(in.value()["email"], email);
  EXPECT_EQ(in.json.find("\"server\""), 1u);
}

TEST(studio_Rest, ProxiesTheStudioTablesAsTheUser) {
  AccountEnv env;
  sign_up(env);
  const std::string uid = my_uid(env);
  // Body and prefer default to null, so a plain read needs only a method and a path.
  auto rest = [](const char* method, const std::string& path, Json body = nullptr, Json prefer = nullptr) {
    return run("ol_rest", {{"method", method}, {"path", path}, {"body", body}, {"prefer", prefer}});
  };
  Answer week = rest("POST", "rpc/ol_ensure_week", Json::object());
  ASSERT_TRUE(week.ok) << week.json;
  ASSERT_GE(week.value().size(), 2u);

  // A minimal write answers null, not an error.
  Answer made = rest("POST", "ol_profiles", {{"display_name", "Ana Luz"}}, "return=minimal");
  ASSERT_TRUE(made.ok) << made.json;
  EXPECT_EQ(made.json, "null");
  // The row was sent without a user id and is found under this user's, so the owner came from the
  // session that the command attached.
  Answer mine = rest("GET", "ol_profiles?select=user_id,display_name&user_id=eq." + uid);
  ASSERT_TRUE(mine.ok);
  EXPECT_EQ(mine.value()[0]["display_name"], "Ana Luz");

  // The backend's own failures: status, its code and its message.
  Answer dup = rest("POST", "ol_profiles", {{"display_name", "De novo"}}, "return=minimal");
  ASSERT_FALSE(dup.ok);
  EXPECT_EQ(dup.value()["status"], 409);
  // PostgreSQL's code for a unique violation. The new name differs from the first, so the clash is
  // over the user having a second profile.
  EXPECT_EQ(dup.value()["code"], "23505");
  EXPECT_NE(dup.value()["message"].get<std::string>().find("duplicate key"), std::string::npos);
  Answer check = rest("PATCH", "ol_profiles?user_id=eq." + uid, {{"display_name", "A"}}, "return=minimal");
  ASSERT_FALSE(check.ok);
  EXPECT_EQ(check.value()["status"], 400);
  // PostgreSQL's code for a failed check constraint, here set off by a name of one letter.
  EXPECT_EQ(check.value()["code"], "23514");
  // The name fits the path rule, so this refusal comes from the backend and not from the command's
  // own checks.
  Answer missing = rest("GET", "ol_nothing_here");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value()["status"], 404);
}

TEST(studio_Storage, OwnFolderWritesAndSignedLinks) {
  // Declared outside the block because the first user's environment ends with it, while the
  // uploaded file stays on the backend for the second user to reach.
  std::string other_uid, other_path;
  {
    AccountEnv other;
    sign_up(other);
    other_uid = my_uid(other);
    other_path = other_uid + "/models/cabeca.glb";
    Answer up = run("ol_storage", {{"op", "upload"}, {"path", other_path}, {"data", "Z2xURg=="}, {"contentType", "model/gltf-binary"}});
    ASSERT_TRUE(up.ok) << up.json;
  }
  AccountEnv env;
  sign_up(env);
  const std::string uid = my_uid(env);
  const std::string path = uid + "/videos/clip-1.mp4";
  Answer up = run("ol_storage", {{"op", "upload"}, {"path", path}, {"data", "AAECAw=="}, {"contentType", "video/mp4"}});
  ASSERT_TRUE(up.ok) << up.json;

  // Writing into another player's folder is refused; signing it works.
  Answer theirs = run("ol_storage", {{"op", "upload"}, {"path", other_path}, {"data", "TWFu"}, {"contentType", nullptr}});
  ASSERT_FALSE(theirs.ok);
  EXPECT_EQ(theirs.json, R"({"status":403,"code":"not_owner","message":"só dá para mexer nos próprios arquivos"})");
  // An unknown operation on a foreign path answers not_owner, and the same one on the user's own
  // path answers bad_op: ownership is checked before the operation's name.
  Answer strange = run("ol_storage", {{"op", "rename"}, {"path", other_path}, {"data", nullptr}, {"contentType", nullptr}});
  EXPECT_EQ(strange.value()["code"], "not_owner");
  Answer bad_op = run("ol_storage", {{"op", "rename"}, {"path", path}, {"data", nullptr}, {"contentType", nullptr}});
  EXPECT_EQ(bad_op.json, R"({"status":400,"code":"bad_op","message":"rename"})");

  // The length is given for the second text because its first byte is zero and a plain literal
  // would end there. Signing works for both files, the foreign one included.
  for (const auto& [p, bytes] : std::vector<std::pair<std::string, std::string>>{{other_path, "glTF"}, {path, std::string("\0\1\2\3", 4)}}) {
    Answer signed_link = run("ol_storage", {{"op", "sign"}, {"path", p}, {"data", nullptr}, {"contentType", nullptr}});
    ASSERT_TRUE(signed_link.ok) << signed_link.json;
    std::string url = signed_link.value()["url"];
    EXPECT_EQ(url.rfind(backend_env()["VRN_BACKEND_URL"] + "/storage/v1/object/sign/orlumen/", 0), 0u) << url;
    // No key or token is set on this request; the signed link alone must open the file.
    account::HttpRequest get;
    get.url = url;
    auto r = account::http_send(get);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().status, 200);
    EXPECT_EQ(r.value().body, bytes);
  }

  // Has to come after the loop above, which still reads this file. Signing it again then gives
  // 404, which shows that it is really gone.
  Answer gone = run("ol_storage", {{"op", "remove"}, {"path", path}, {"data", nullptr}, {"contentType", nullptr}});
  ASSERT_TRUE(gone.ok) << gone.json;
  Answer again = run("ol_storage", {{"op", "sign"}, {"path", path}, {"data", nullptr}, {"contentType", nullptr}});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value()["code"], "storage");
  EXPECT_EQ(again.value()["status"], 404);
}

// Replies the local backend never gives, from canned peers, with a real
// session in the data folder.
TEST(studio_Peers, RedirectsSignRepliesAndNoConnection) {
  AccountEnv env;
  // Signing up needs the local backend, so it comes before the switches below. The session stays
  // in the data folder, and each use_backend changes only where requests go.
  sign_up(env);
  const std::string uid = my_uid(env);
  const std::string key = backend_env()["VRN_BACKEND_ANON_KEY"];

  // A redirect to another origin: the credentials never go there.
  CannedServer elsewhere(CannedServer::reply(200, "application/json", "[]"));
  // The other server would answer 200 with a valid list, so following the redirect would turn this
  // call into a success instead of a network error.
  CannedServer redirecting("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.url() +
                           "/rest/v1/ol_entries\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  env.use_backend(redirecting.url(), key);
  Answer r = run("ol_rest", {{"method", "GET"}, {"path", "ol_entries"}, {"body", nullptr}, {"prefer", nullptr}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value()["code"], "network");
  EXPECT_EQ(r.value()["status"], 0);
  EXPECT_TRUE(elsewhere.requests().empty());
  ASSERT_EQ(redirecting.requests().size(), 1u);
  EXPECT_NE(redirecting.requests()[0].find("apikey: " + key), std::string::npos);

  // Within the origin the redirect is followed (here without end).
  CannedServer loop("HTTP/1.1 307 Temporary\r\nLocation: /rest/v1/ol_x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  env.use_backend(loop.url(), key);
  Answer looped = run("ol_rest", {{"method", "GET"}, {"path", "ol_entries"}, {"body", nullptr}, {"prefer", nullptr}});
  ASSERT_FALSE(looped.ok);
  EXPECT_EQ(looped.value()["code"], "network");
  // The first request and five followed redirects; after that the command gives up.
  EXPECT_EQ(loop.requests().size(), 6u);
  EXPECT_NE(loop.requests()[1].find("GET /rest/v1/ol_x"), std::string::npos);

  // A sign reply without a text path is a failure.
  for (const char* body : {R"({"url":"/x"})", R"({"signedURL":5})", "nada"}) {
    // The bodies are an object with the wrong key, one whose path is a number, and a text that is
    // not JSON. The peer itself says 200, so the 502 is the command's own verdict.
    CannedServer odd(CannedServer::reply(200, "application/json", body));
    env.use_backend(odd.url(), key);
    Answer s = run("ol_storage", {{"op", "sign"}, {"path", uid + "/videos/a.mp4"}, {"data", nullptr}, {"contentType", nullptr}});
    ASSERT_FALSE(s.ok) << body;
    EXPECT_EQ(s.json, R"({"status":502,"code":"storage","message":"resposta inesperada do servidor"})");
  }
  // The key spelled "signedUrl" is accepted too. The reply's path is relative, and the command
  // puts the backend's address and "/storage/v1" in front of it.
  CannedServer lower(CannedServer::reply(200, "application/json", R"({"signedUrl":"/object/sign/orlumen/x?token=t"})"));
  env.use_backend(lower.url(), key);
  Answer ok = run("ol_storage", {{"op", "sign"}, {"path", uid + "/videos/a.mp4"}, {"data", nullptr}, {"contentType", nullptr}});
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.value()["url"], lower.url() + "/storage/v1/object/sign/orlumen/x?token=t");
  ASSERT_EQ(lower.requests().size(), 1u);
  EXPECT_NE(lower.requests()[0].find(R"({"expiresIn":3600})"), std::string::npos);

  // Nobody listening.
  env.use_dead_backend();
  // With a session still stored, the call passes the session check and fails on the connection,
  // where the signed-out tests get no_session. Status 0 means that no HTTP reply arrived.
  Answer dead = run("ol_rest", {{"method", "GET"}, {"path", "ol_entries"}, {"body", nullptr}, {"prefer", nullptr}});
  ASSERT_FALSE(dead.ok);
  EXPECT_EQ(dead.value()["status"], 0);
  EXPECT_EQ(dead.value()["code"], "network");
  // Only the start is compared, since the text in parentheses varies with the cause.
  EXPECT_EQ(dead.value()["message"].get<std::string>().rfind("sem conexão com o servidor (", 0), 0u);
}

}  // namespace
}  // namespace vrn::test
