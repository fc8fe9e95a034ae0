/*
 * Checks how installed and running host programs are found, without needing the real ones.
 * HostRoots points the environment at a temporary folder, where each test builds install folders,
 * per-user folders and a JSON file that stands for the registry. The finders read these on each
 * call, so a test changes the files and asks again. The last two tests cover the message that asks
 * the user to close the hosts, first from given flags and then from processes really started.
 */
#include <gtest/gtest.h>

#include "ops/fingerprint.h"
#include "ops/hosts.h"
#include "ops/paths.h"
#include "ops_test_util.h"

namespace vrn {
namespace {

using test::EnvGuard;
using test::TempDir;
using test::write_text;

// A machine of its own for each test. The folder t has to stay the first member: members are
// initialised in the order they are declared, and the three guards build their paths from it.
// Nothing exists under those paths until a test creates it.
struct HostRoots {
  TempDir t;
  EnvGuard pf{"ProgramW6432", (t / "pf").string()};
  EnvGuard ad{"APPDATA", (t / "roaming").string()};
  EnvGuard hive{"VRN_REGISTRY_HIVE", (t / "hive.json").string()};
  // Makes an install folder of the given name and returns it. With exe false it has Support Files
  // but no AfterFX.exe, which is how an incomplete install looks.
  fs::path ae(const std::string& name, bool exe = true) {
    fs::path d = t / "pf/Adobe" / name;
    fs::create_directories(d / "Support Files");
    if (exe) write_text(d / "Support Files/AfterFX.exe", "");
    return d;
  }
};

TEST(ops_hosts, after_effects_installs_are_recognised_and_sorted) {
  HostRoots r;
  EXPECT_TRUE(find_after_effects({}).empty());  // no Adobe folder
  r.ae("Adobe After Effects 2025");
  r.ae("Adobe After Effects 2024");
  r.ae("Adobe Premiere Pro 2025");
  // Left out of the result because it has no AfterFX.exe.
  r.ae("Adobe After Effects 2023", false);
  // Has the executable but is left out all the same, as nothing follows the product name. Of the
  // six folders only 2024, 2025 and (Beta) remain.
  r.ae("Adobe After Effects");
  r.ae("Adobe After Effects (Beta)");
  auto found = find_after_effects({});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "Adobe After Effects (Beta)");  // "(" sorts before digits
  EXPECT_EQ(found[1].name, "Adobe After Effects 2024");
  EXPECT_EQ(found[2].name, "Adobe After Effects 2025");
  // The path tells where the plug-in belongs, and is filled in even though nothing is installed
  // there.
  EXPECT_EQ(found[2].plugin_path,
            (r.t / "pf/Adobe/Adobe After Effects 2025/Support Files/Plug-ins/Ombrevale/ZezeRera.aex").string());
  EXPECT_EQ(found[0].panel_path, "");  // no year, no per-user folder
  EXPECT_EQ(found[0].panel_state, "ausente");
  EXPECT_EQ(found[2].panel_path, "");  // the per-user After Effects folder does not exist
  EXPECT_EQ(found[2].plugin_state, "ausente");
}

TEST(ops_hosts, per_user_folder_takes_the_highest_numeric_minor) {
  HostRoots r;
  r.ae("Adobe After Effects 2025");
  fs::path base = r.t / "roaming/Adobe/After Effects";
  fs::create_directories(base);
  // Asks afresh on each call, so it sees the folders made since. at(0) throws when no install is
  // found, where [0] would be undefined.
  auto panel_of = [] { return find_after_effects({}).at(0).panel_path; };
  // The year 2025 gives the major version 25. With the After Effects folder there but no version
  // folder in it, the path falls back to 25.0.
  EXPECT_EQ(panel_of(), (base / "25.0/Scripts/ScriptUI Panels/OVL Zeze Rera Status.jsx").string());
  // Minors compare as numbers: 10 beats 6, though as text "25.6" would sort after "25.10". The
  // rest must not win: 25.x and 25 have no numeric minor, 24.99 is of another major, and +25.11x
  // is not a plain version.
  for (auto n : {"25.0", "25.6", "25.10", "25.x", "25", "24.99", "+25.11x"}) fs::create_directories(base / n);
  EXPECT_EQ(panel_of(), (base / "25.10/Scripts/ScriptUI Panels/OVL Zeze Rera Status.jsx").string());
  write_text(base / "25.12.1", "files count too, minor is 12");
  EXPECT_EQ(panel_of(), (base / "25.12.1/Scripts/ScriptUI Panels/OVL Zeze Rera Status.jsx").string());
}

TEST(ops_hosts, zeze_rera_states_against_the_payload) {
  HostRoots r;
  fs::path ae = r.ae("Adobe After Effects 2025");
  fs::path payload = r.t / "payload";
  write_text(payload / "ZezeRera.aex", "plugin v2");
  write_text(ae / "Support Files/Plug-ins/Ombrevale/ZezeRera.aex", "plugin v1");
  // States come from comparing contents with the payload: "plugin v1" against "plugin v2" is out
  // of date, and the same bytes are up to date.
  EXPECT_EQ(find_after_effects(payload).at(0).plugin_state, "desatualizado");
  write_text(ae / "Support Files/Plug-ins/Ombrevale/ZezeRera.aex", "plugin v2");
  EXPECT_EQ(find_after_effects(payload).at(0).plugin_state, "atualizado");
  EXPECT_EQ(find_after_effects({}).at(0).plugin_state, "desconhecido");  // nothing to compare with
}

TEST(ops_hosts, resolve_from_the_executable_and_the_registry) {
  HostRoots r;
  // With neither an executable nor a hive file the result still carries the default name, with
  // found false.
  auto res = find_resolve({});
  EXPECT_FALSE(res.found);
  EXPECT_EQ(res.name, "DaVinci Resolve");
  EXPECT_EQ(res.version, "");
  EXPECT_EQ(res.ofx_state, "ausente");

  write_text(r.t / "pf/Blackmagic Design/DaVinci Resolve/Resolve.exe", "");
  // Keys may be written as one backslashed path or as nested objects, and both forms are used
  // here. Entries a and b are other products, c has no name and d is a letter short, so e is the
  // first match, even with its value name in lower case. Entry f would match too but comes later.
  write_text(r.t / "hive.json", R"({"HKEY_LOCAL_MACHINE": {
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall": {
      "x": {"DisplayName": "DaVinci Resolve 32", "DisplayVersion": "1.0"}},
    "SOFTWARE": {"Microsoft": {"Windows": {"CurrentVersion": {"Uninstall": {
      "a": {"DisplayName": "DaVinci Resolve Panels", "DisplayVersion": "9"},
      "b": {"DisplayName": "DaVinci Resolve Keyboard"},
      "c": {"DisplayVersion": "no name"},
      "d": {"DisplayName": "DaVinci Resolv"},
      "e": {"displayname": "DaVinci Resolve Studio", "DisplayVersion": "19.1.3"},
      "f": {"DisplayName": "DaVinci Resolve Later"}}}}}}}})");
  res = find_resolve({});
  EXPECT_TRUE(res.found);
  EXPECT_EQ(res.name, "DaVinci Resolve Studio");  // the 64-bit list wins, first match ends the search
  EXPECT_EQ(res.version, "19.1.3");
  nlohmann::ordered_json j = to_json(res);
  // An ordered_json keeps its keys as inserted, so the dump fixes their order as well as their
  // values.
  EXPECT_EQ(j.dump(), R"({"found":true,"name":"DaVinci Resolve Studio","version":"19.1.3","ofx_state":"ausente","panel_state":"ausente"})");

  // Only the 32-bit entry, with no version there.
  write_text(r.t / "hive.json", R"({"HKEY_LOCAL_MACHINE": {
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall": {
      "x": {"DisplayName": "DaVinci Resolve 18"}}}})");
  res = find_resolve({});
  EXPECT_EQ(res.name, "DaVinci Resolve 18");
  // An entry without DisplayVersion gives an empty version; nothing remains of the 19.1.3 read
  // before.
  EXPECT_EQ(res.version, "");
  write_text(r.t / "hive.json", "not json");
  // A hive that does not parse counts as one without entries, so the default name comes back.
  EXPECT_EQ(find_resolve({}).name, "DaVinci Resolve");
}

TEST(ops_hosts, guard_text_names_the_running_hosts) {
  // The flags are After Effects first, then Resolve.
  EXPECT_EQ(hosts_guard_text({false, false}), std::nullopt);
  EXPECT_EQ(hosts_guard_text({true, false}), "Feche After Effects antes de continuar (os plugins ficam em uso).");
  EXPECT_EQ(hosts_guard_text({false, true}), "Feche DaVinci Resolve antes de continuar (os plugins ficam em uso).");
  EXPECT_EQ(hosts_guard_text({true, true}),
            "Feche After Effects e DaVinci Resolve antes de continuar (os plugins ficam em uso).");
}

// Other programs on the machine may run host stand-ins at the same time, so
// only what this test starts is asserted.
TEST(ops_hosts, a_running_host_blocks_plugin_work) {
  TempDir t;
  // Runs a copy of sleep under the host's file name, so the process carries that name. Its 30
  // seconds limit how long it lives if the test ends early. The check is an EXPECT because ASSERT
  // macros cannot be used in a lambda that returns a value.
  auto start = [&](const char* exe_name) {
    fs::copy_file("/bin/sleep", t / exe_name);
    fs::permissions(t / exe_name, fs::perms::owner_all);
    std::string err;
    auto c = platform::spawn({(t / exe_name).string(), "30"}, {}, &err);
    EXPECT_TRUE(c) << err;
    return c;
  };
  auto resolve = start("Resolve.exe");
  EXPECT_TRUE(running_hosts().resolve);
  auto guard = running_hosts_guard();
  ASSERT_TRUE(guard);
  EXPECT_NE(guard->find("DaVinci Resolve"), std::string::npos);
  auto ae = start("afterfx.EXE");  // names compare without regard to case
  EXPECT_TRUE(running_hosts().after_effects);
  EXPECT_EQ(running_hosts_guard(),
            "Feche After Effects e DaVinci Resolve antes de continuar (os plugins ficam em uso).");
  resolve->kill();
  resolve->wait();
  ae->kill();
  ae->wait();
}

}  // namespace
}  // namespace vrn
