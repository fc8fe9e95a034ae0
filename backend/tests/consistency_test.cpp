// Accounts, moderation and the object store kept consistent under races, crashes and
// hostile input, against the running backend (fixture "backend").
#include "client.h"
#include "config.h"
#include "db.h"
#include "gateway.h"
#include "jwt.h"
#include "store.h"
#include "util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

using namespace vrn::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const Env& env() { return Env::get(); }

Reply signup_at(const std::string& base, const std::string& email, const std::string& password,
                const json& data = json::object()) {
  return post_json(base + "/auth/v1/signup", {{"email", email}, {"password", password}, {"data", data}}, key_only());
}

Reply password_at(const std::string& base, const std::string& email, const std::string& password) {
  return post_json(base + "/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}},
                   key_only());
}

std::string object_url(const std::string& base, const std::string& name) {
  return base + "/storage/v1/object/orlumen/" + name;
}

// The upsert header lets a test write the same name repeatedly. The name goes into the URL
// unencoded, so a test can pass percent sequences of its own.
Reply put_object(const User& u, const std::string& name, const std::string& data,
                 const std::string& type = "video/mp4") {
  auto h = as_user(u);
  h.push_back("Content-Type: " + type);
  h.push_back("x-upsert: true");
  return send({"POST", object_url(env().url, name), h, data, true});
}

Reply read_object(const User& u, const std::string& name) {
  return get(env().url + "/storage/v1/object/authenticated/orlumen/" + name, as_user(u));
}

// The gateway's start, played on the running backend's storage. A real start is alone on its
// storage; two tests playing one at once would not be, and one start holding the other's
// leftover while it looks at it makes the other pass it by. So the plays take turns.
void play_start(const vrn::gw::Config& cfg) {
  // The lock file lies beside the storage folder, not in it: for /a/storage it is
  // /a/.test-start.lock. flock on a separately opened descriptor works between test processes as
  // well as within one.
  std::string turn = (fs::path(cfg.storage_dir).parent_path() / ".test-start.lock").string();
  int fd = ::open(turn.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A failed ASSERT leaves this function alone; the calling test carries on and meets the missing
  // recovery in its own checks.
  ASSERT_GE(fd, 0) << turn;
  ::flock(fd, LOCK_EX);
  {
    // The inner scope destroys the App before the descriptor is closed, so the whole life of this
    // start lies within its turn.
    vrn::gw::App app(cfg);
    vrn::gw::recover_storage(app);
  }
  ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------
// Accounts

TEST(Accounts, UserMetadataIsCappedWithAClearErrorAndTokensStayUsable) {
  // Large data made tokens too large for any later request (431 from then on).
  std::string email = unique_email("metadados");
  Reply huge = signup_at(env().url, email, "senha-longa-1", {{"bio", std::string(100 * 1024, 'x')}});
  EXPECT_EQ(huge.status, 422) << huge.body.substr(0, 200);
  EXPECT_EQ(huge.json()["error_code"], "validation_failed");
  EXPECT_NE(huge.json()["msg"].get<std::string>().find("metadata is too large"), std::string::npos);
  // A refused sign-in shows that the rejected sign-up left nothing behind, which also leaves the
  // address free for the sign-up below.
  EXPECT_EQ(password_at(env().url, email, "senha-longa-1").status, 400);  // no account was made

  // The small cap makes the sums easy to follow. A bio of 1000 bytes fits; adding 1500 under
  // another key makes over 2500, past 2048; putting 1500 in place of the 1000 fits again.
  ExtraGateway gw({"max_user_metadata_bytes=2048"});
  Reply ok = signup_at(gw.url, email, "senha-longa-1", {{"bio", std::string(1000, 'x')}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string access = ok.json()["access_token"];
  auto as_it = std::vector<std::string>{"apikey: " + env().anon, "Authorization: Bearer " + access,
                                        "Content-Type: application/json"};
  // The sum of what the account has and what is added counts.
  Reply more = send({"PUT", gw.url + "/auth/v1/user", as_it, json{{"data", {{"mais", std::string(1500, 'y')}}}}.dump(),
                     true});
  EXPECT_EQ(more.status, 422) << more.body;
  // The same key is sent, so the new value takes the old one's place and does not add to it.
  Reply replaced = send({"PUT", gw.url + "/auth/v1/user", as_it,
                         json{{"data", {{"bio", std::string(1500, 'z')}}}}.dump(), true});
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  // Uses the token issued at sign-up, which must still be accepted after the account's data has
  // grown.
  EXPECT_EQ(send({"GET", gw.url + "/rest/v1/products_public?select=id", as_it}).status, 200);
}

TEST(Accounts, ASignUpForAnUnconfirmedAddressReplacesTheFirstOnesPasswordAndData) {
  ExtraGateway gw({"confirm_email=1"});
  std::string email = unique_email("vitima");
  // mail_for skips files in this set, so leftovers of earlier mails cannot be taken for the new
  // one.
  auto before = outbox_files();
  // Somebody signs up first with an address that is not theirs.
  ASSERT_EQ(signup_at(gw.url, email, "senha-do-atacante", {{"nome", "atacante"}}).status, 200);
  std::string first_link = link_token(mail_for(email, before), "signup");
  ASSERT_FALSE(first_link.empty());
  // A second snapshot is needed because both mails go to the same address and mail_for returns the
  // first by path, which could be the older one.
  auto after_first = outbox_files();
  // The owner of the mailbox signs up too and opens the link that came to them.
  ASSERT_EQ(signup_at(gw.url, email, "senha-da-dona", {{"nome", "dona"}}).status, 200);
  std::string own_link = link_token(mail_for(email, after_first), "signup");
  ASSERT_FALSE(own_link.empty());
  EXPECT_NE(own_link, first_link);

  // The stale link is tried while the account is still unconfirmed. After the confirmation, a
  // refusal could have come from that alone and would say nothing about the link.
  Reply stale = post_json(gw.url + "/auth/v1/verify", {{"type", "signup"}, {"token_hash", first_link}}, key_only());
  EXPECT_EQ(stale.status, 403) << "the first sign-up's link still confirms";
  Reply confirmed = post_json(gw.url + "/auth/v1/verify", {{"type", "signup"}, {"token_hash", own_link}}, key_only());
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  // The metadata must be the second sign-up's as well; the two sign-ins below check the same for
  // the password.
  EXPECT_EQ(confirmed.json()["user"]["user_metadata"]["nome"], "dona");

  EXPECT_EQ(password_at(gw.url, email, "senha-da-dona").status, 200);
  EXPECT_EQ(password_at(gw.url, email, "senha-do-atacante").status, 400);
  // Confirmed now: nobody replaces it any more.
  EXPECT_EQ(signup_at(gw.url, email, "outra-tentativa").status, 422);
}

TEST(Accounts, AddressesWithCapitalsBeyondAsciiAreOneAccountEverywhere) {
  std::string tail = unique_email("lodie");  // "lodie-...@teste.dev"
  // The three forms differ in bytes but name one address: C3 89 is the capital, C3 A9 the small
  // letter, and 65 CC 81 the small letter spelled as "e" plus an accent. Lower-casing ASCII alone
  // would leave them three accounts.
  std::string upper = "\xc3\x89" + tail;      // "Élodie..."
  std::string lower = "\xc3\xa9" + tail;      // "élodie..."
  std::string decomposed = "e\xcc\x81" + tail;  // "e" and a combining acute accent
  Reply up = signup_at(env().url, upper, "senha-longa-1");
  ASSERT_EQ(up.status, 200) << up.body;
  // The composed lower-case form is the one reported back, whichever form was typed.
  EXPECT_EQ(up.json()["user"]["email"], lower);
  for (const auto& form : {upper, lower, decomposed, " " + upper + " "})
    EXPECT_EQ(password_at(env().url, form, "senha-longa-1").status, 200) << form;
  // Had the forms been kept apart, this sign-up would have succeeded.
  EXPECT_EQ(signup_at(env().url, lower, "outra-senha-1").json()["error_code"], "user_already_exists");
  auto before = outbox_files();
  ASSERT_EQ(post_json(env().url + "/auth/v1/recover", {{"email", decomposed}}, key_only()).status, 200);
  // mail_for compares the To line byte for byte, so this also checks that the mail goes to the
  // stored form and not to the one typed in the request.
  EXPECT_FALSE(link_token(mail_for(lower, before), "recovery").empty());
}

// ---------------------------------------------------------------------------
// Moderation

TEST(Moderation, AnApprovedReviewMovedToAnotherProductGoesBackToModeration) {
  User a = sign_up("troca");
  std::string first = new_product(), second = new_product();
  json body = {{"product_id", first}, {"rating", 5}, {"title", nullptr}, {"body", "Muito bom mesmo, recomendo."},
               {"display_name", "Tester"}, {"source", "launcher"}};
  Reply saved = rest("POST", "reviews", as_user(a), body.dump(), "return=representation");
  ASSERT_EQ(saved.status, 201) << saved.body;
  std::string id = std::to_string(saved.json()[0]["id"].get<long long>());
  // The service key stands in for the staff who approve and answer. No Prefer header is sent, so
  // success is 204 without a body.
  ASSERT_EQ(rest("PATCH", "reviews?id=eq." + id, as_service(), R"({"status":"aprovada","reply":"Obrigado!"})").status,
            204);
  // Reads the public view as an anonymous visitor, who should see approved reviews alone.
  auto published = [&](const std::string& product) {
    return rest("GET", "reviews_public?select=id,reply&product_id=eq." + product, as_anon()).json();
  };
  // Without this check the empty lists at the end would prove nothing, since the review might
  // never have been published.
  ASSERT_EQ(published(first).size(), 1u);

  // The owner changes just the product. The new status and the cleared reply must come from the
  // backend, and the returned representation shows them.
  Reply moved = rest("PATCH", "reviews?id=eq." + id, as_user(a), json{{"product_id", second}}.dump(),
                     "return=representation");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()[0]["status"], "pendente");
  EXPECT_EQ(moved.json()[0]["reply"], nullptr);  // the reply was about the other product
  EXPECT_EQ(published(first), json::array());
  EXPECT_EQ(published(second), json::array());
}

// ---------------------------------------------------------------------------
// The object store

TEST(Store, ARemovalRacingAnUploadNeverLosesAnAcknowledgedWrite) {
  User u = sign_up("corrida");
  std::string name = u.id + "/videos/corrida.mp4";
  // How the two requests interleave is up to chance, so many rounds are played. Each has its own
  // bytes, which exposes content left from an earlier round.
  for (int round = 0; round < 40; ++round) {
    std::string data = "versao-" + std::to_string(round);
    // Both threads block on the shared future and set_value releases them together, which makes an
    // overlap likelier than starting them one after the other.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto up = std::async(std::launch::async, [&] {
      start.wait();
      return put_object(u, name, data);
    });
    auto rm = std::async(std::launch::async, [&] {
      start.wait();
      return send({"DELETE", object_url(env().url, name), as_user(u)});
    });
    go.set_value();
    // Both results are collected before the first ASSERT can leave the round. The removal's status
    // is not checked: it may have come before the upload and found nothing.
    Reply uploaded = up.get();
    rm.get();
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    // Whichever came last, the row and the file agree: a row always has its bytes.
    bool has_row = post_json(env().url + "/storage/v1/object/sign/orlumen/" + name, {{"expiresIn", 60}}, as_user(u))
                       .status == 200;
    // Signing tells whether the row exists and reading tells whether the bytes do. 200 for one and
    // 404 for the other would mean they have come apart.
    Reply file = read_object(u, name);
    ASSERT_EQ(file.status, has_row ? 200 : 404) << "round " << round;
    if (has_row) EXPECT_EQ(file.body, data) << "round " << round;
  }
}

TEST(Store, AKillAtTheCommitLeavesTheObjectWholeAndTheNextStartCleansUp) {
  User u = sign_up("queda");
  std::string name = u.id + "/videos/queda.mp4";
  ASSERT_EQ(put_object(u, name, "bytes-antigos").status, 200);
  std::string old_etag = read_object(u, name).header("etag");
  ASSERT_FALSE(old_etag.empty());
  // The same configuration as the running gateway's, so the code called in this process works on
  // the same storage and database.
  vrn::gw::Config cfg = vrn::gw::load_config(env().var("VRN_BACKEND_GATEWAY_CONFIG"), {});
  vrn::gw::HeldFolder storage(cfg.storage_dir);
  vrn::gw::make_staging(storage);

  // An overwrite runs in a process of its own, killed at the named point of its upload.
  auto killed_upload_at = [&](const char* point, const std::string& data) {
    // Relative to the storage folder, the form in which the request below hands it on; the lambda
    // joins it to the folder at the end to give the test a full path.
    std::string body_file;  // as the gateway names it: in its storage folder
    int fd = vrn::gw::create_locked_file(storage.fd(), vrn::gw::kStagingFolder, body_file);
    EXPECT_GE(fd, 0);
    // Closing the descriptor after this write releases the lock that came with the file. Were it
    // still held, the child's flock on its own descriptor would block.
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    // The upload needs a process of its own because SIGKILL runs no handlers or destructors, as in
    // a real crash, and must not take the test with it.
    pid_t pid = fork();
    if (pid == 0) {
      // This lock vanishes with the killed process, which leaves the body unlocked for the next
      // start to deal with.
      int held = storage.open(body_file, O_RDONLY);  // as the request's own hold on its body
      ::flock(held, LOCK_EX);
      vrn::gw::App app(cfg);
      // The upload code calls this hook with the name of the point it has reached, and the process
      // dies right there when the name is the wanted one.
      app.crash_point = [point](const char* at) {
        if (std::strcmp(at, point) == 0) ::raise(SIGKILL);
      };
      vrn::gw::Request req;
      // The request is filled in by hand and given to route directly, with no socket between. Its
      // body is the staged file, as if it had already been received.
      req.method = "POST";
      req.path = "/storage/v1/object/orlumen/" + name;
      req.headers = {{"apikey", env().anon}, {"authorization", "Bearer " + u.access},
                     {"content-type", "video/mp4"}, {"x-upsert", "true"}};
      req.body_file = body_file;
      req.body_size = data.size();
      vrn::gw::route(app, req);
      ::_exit(0);  // reached only if the point was never passed
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by SIGKILL proves the point was reached. A child that ran past it exits with 0 and
    // fails here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;
    return fs::path(cfg.storage_dir) / body_file;
  };
  auto recover = [&] { play_start(cfg); };

  // Killed before its commit: the object keeps its bytes and ETag; the start removes the leftover.
  fs::path left = killed_upload_at("before commit", "bytes-que-nao-entraram");
  // Read through the running gateway, before any recovery: an upload that stopped short of its
  // commit must not show at all.
  Reply kept = read_object(u, name);
  EXPECT_EQ(kept.body, "bytes-antigos");
  EXPECT_EQ(kept.header("etag"), old_etag);
  recover();
  EXPECT_FALSE(fs::exists(left));
  // The companion file named after the body with ".target" has to go along with it.
  EXPECT_FALSE(fs::exists(left.string() + ".target"));
  EXPECT_EQ(read_object(u, name).body, "bytes-antigos");

  // Killed after its commit, before its rename: the start finishes it.
  left = killed_upload_at("after commit", "bytes-novos");
  recover();
  Reply now = read_object(u, name);
  EXPECT_EQ(now.body, "bytes-novos");
  EXPECT_NE(now.header("etag"), old_etag);
  // The expected ETag is the first 32 of the digest's 64 hex digits, in quotes, so the row must
  // describe the new bytes and not the old.
  EXPECT_EQ(now.header("etag"), "\"" + vrn::gw::sha256_hex("bytes-novos").substr(0, 32) + "\"");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(left.string() + ".target"));
}

TEST(Store, APublishKilledAtItsCommitLeavesTheReleaseWholeAndTheNextStartFinishesIt) {
  vrn::gw::Config cfg = vrn::gw::load_config(env().var("VRN_BACKEND_GATEWAY_CONFIG"), {});
  // A random folder name keeps parallel runs from overwriting each other's package.
  fs::path dir = fs::temp_directory_path() / ("vrn-queda-" + vrn::gw::random_token(6));
  fs::create_directories(dir);
  const std::string product = new_product(), file = (dir / "plugin.zip").string();
  // Returns the raw wait status: 0 for a child that exited with 0, otherwise something for
  // WIFSIGNALED to examine. A null crash_at lets the publish run to its end.
  auto publish = [&](const std::string& data, const char* crash_at) {
    // The temporary stream is closed at the end of the statement, so the child finds the whole
    // file on disk.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
    pid_t pid = fork();
    if (pid == 0) {
      ::freopen("/dev/null", "w", stdout);
      int rc = vrn::gw::publish_package(cfg, product, "2.0.0", "windows", {file}, [crash_at](const char* at) {
        if (crash_at && std::strcmp(at, crash_at) == 0) ::raise(SIGKILL);
      });
      ::_exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  // What a downloader gets: the listed digest and the bytes behind the link.
  User u = sign_up("publica");
  // The digest comes from the listing and the bytes from following its link, so comparing the pair
  // catches a new digest served with old bytes or the reverse. On a failed listing "?" makes the
  // comparison fail without reading missing fields.
  auto served = [&] {
    Reply d = post_json(env().url + "/functions/v1/api/download", {{"product", product}, {"platform", "windows"}},
                        as_user(u));
    json rel = d.json();
    if (d.status != 200 || rel["files"].size() != 1) return std::make_pair(std::string("?"), std::string("?"));
    return std::make_pair(rel["files"][0]["sha256"].get<std::string>(),
                          get(rel["files"][0]["url"].get<std::string>()).body);
  };
  // Copies of these bytes still in the staging folder (other tests' files come and go there).
  auto copies_left = [&](const std::string& data) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::path(cfg.storage_dir) / vrn::gw::kStagingFolder)) {
      std::error_code ec;
      // Files may vanish between the listing and this line. The error_code overloads then give
      // false or a size that does not match, and the entry is skipped. Comparing sizes first also
      // avoids reading unrelated large files.
      if (!e.is_regular_file(ec) || e.file_size(ec) != data.size()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      n += text == data;
    }
    return n;
  };
  auto recover = [&] { play_start(cfg); };

  // The same version is published each time, so the later ones replace the file of a release that
  // is already being served.
  ASSERT_EQ(publish("pacote-antigo", nullptr), 0);
  ASSERT_EQ(served(), std::make_pair(vrn::gw::sha256_hex("pacote-antigo"), std::string("pacote-antigo")));

  // Killed before its commit: the old release is served whole, and the start removes the copy.
  int status = publish("pacote-que-nao-entrou", "before commit");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(served(), std::make_pair(vrn::gw::sha256_hex("pacote-antigo"), std::string("pacote-antigo")));
  recover();
  EXPECT_EQ(copies_left("pacote-que-nao-entrou"), 0);

  // Killed after its commit, before its rename: the start puts the new bytes in place.
  status = publish("pacote-novo", "after commit");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The recovery runs before the first download, as after a crash: the commit has happened, and
  // the start owes the rename.
  recover();
  EXPECT_EQ(served(), std::make_pair(vrn::gw::sha256_hex("pacote-novo"), std::string("pacote-novo")));
  EXPECT_EQ(copies_left("pacote-novo"), 0);
  fs::remove_all(dir);
}

TEST(Store, UploadsCannotRunAsPagesOfTheBackendsOrigin) {
  User u = sign_up("pagina");
  // download marks the types a browser could open as a document that runs scripts: HTML, SVG and
  // the XML family, also with capitals or a charset parameter. The others may be shown in place.
  struct Case {
    std::string type;
    bool download;
  } cases[] = {
      {"text/html", true},
      {"Text/HTML; charset=utf-8", true},
      {"image/svg+xml", true},
      {"application/xhtml+xml", true},
      {"text/xml", true},
      {"application/rss+xml", true},
      {"video/mp4", false},
      {"image/png", false},
      {"application/json", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = u.id + "/pagina-" + std::to_string(i++);
    // The same script goes up under each type, so the declared type alone decides the outcome. For
    // the harmless ones, nosniff keeps a browser from treating the bytes as HTML after all.
    ASSERT_EQ(put_object(u, name, "<html><script>alert(document.cookie)</script></html>", c.type).status, 200);
    Reply r = read_object(u, name);
    EXPECT_EQ(r.status, 200) << c.type;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.type;
    EXPECT_NE(r.header("content-security-policy").find("sandbox"), std::string::npos) << c.type;
    // Tests for a prefix, so a value with a file name behind it passes, while a missing header
    // reads as "" and counts as shown in place.
    EXPECT_EQ(r.header("content-disposition").rfind("attachment", 0) == 0, c.download) << c.type;
  }
}

TEST(Store, ObjectNamesMustBeWellFormedUtf8) {
  User u = sign_up("utf8");
  // In order: an overlong '.', the surrogate U+D800, U+110000 just past the last code point, a
  // three-byte sequence cut after two, and a five-byte form. put_object sends the escapes as they
  // are, so the server decodes them.
  for (const std::string bad : {"%C0%AE", "%ED%A0%80", "%F4%90%80%80", "%E2%82", "%F8%88%80%80%80"}) {
    Reply r = put_object(u, u.id + "/nome-" + bad + ".mp4", "x");
    EXPECT_EQ(r.status, 400) << bad << " " << r.body;
    EXPECT_EQ(r.json()["error"], "InvalidKey") << bad;
  }
  // Two-byte and four-byte characters must still pass, so the check cannot simply refuse anything
  // outside ASCII.
  EXPECT_EQ(put_object(u, u.id + "/ol%C3%A1-%F0%9F%8E%AC.mp4", "x").status, 200);  // "olá-🎬"
}

// ---------------------------------------------------------------------------
// Bodies and restarts

TEST(Bodies, ANulByteEndsNothingTheWholeBodyIsRead) {
  std::string email = unique_email("nulo");
  // What stands before the NUL is a complete, valid sign-up. A reader that stopped there would
  // accept it, so the refusal shows that the rest was looked at. send passes the length
  // explicitly, so the NUL does get sent.
  std::string body = json{{"email", email}, {"password", "senha-longa-1"}}.dump() + std::string(1, '\0') + "lixo";
  auto h = key_only();
  h.push_back("Content-Type: application/json");
  Reply r = send({"POST", env().url + "/auth/v1/signup", h, body, true});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["error_code"], "bad_json");
  EXPECT_EQ(password_at(env().url, email, "senha-longa-1").status, 400);
  User u = sign_up("nulo-rest");
  // The REST side has its own error format, so the same input is tried there too.
  Reply rest_reply = rest("POST", "suggestions", as_user(u), R"({"kind":"ideia","message":"uma ideia"})" + std::string(1, '\0'));
  EXPECT_EQ(rest_reply.status, 400);
  EXPECT_EQ(rest_reply.json()["code"], "PGRST102");
}

TEST(Restarts, PooledConnectionsTheDatabaseEndedAreReplacedWithoutAnError) {
  // The unique application name confines the terminations below to this gateway's connections and
  // spares those of other tests.
  std::string app = "vrn-ended-" + vrn::gw::to_lower_ascii(vrn::gw::random_token(6));
  ExtraGateway gw({"db_pool=2", "db=" + db_conninfo(app)});
  User u = sign_up("reinicio");
  auto read = [&] { return send({"GET", gw.url + "/rest/v1/suggestions?select=id", as_user(u)}); };
  auto write = [&] {
    auto h = as_user(u);
    h.push_back("Content-Type: application/json");
    return send({"POST", gw.url + "/rest/v1/suggestions", h, R"({"kind":"ideia","message":"depois do reinicio"})", true});
  };
  auto signin = [&] { return password_at(gw.url, u.email, u.password); };
  // These calls make the gateway open connections, one through REST and one through sign-in, so
  // that there is something to end.
  ASSERT_EQ(read().status, 200);
  ASSERT_EQ(signin().status, 200);
  // What a restart of the database does to the gateway's idle connections.
  vrn::gw::Conn db(db_conninfo());
  // db connects without this application name, so it is neither counted here nor ended by its own
  // query.
  auto open = [&] {
    return db.exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {app}).get(0, 0);
  };
  // The first round meets the dead connections with a read and the second with a write, which must
  // succeed too and not come back as an error.
  for (int ended = 0; ended < 2; ++ended) {
    db.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1", {app});
    // pg_terminate_backend only signals the server processes. Without waiting for the count to
    // reach 0, the next request might still find a live connection and test nothing.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         open() != "0" && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(open(), "0");
    Reply r = ended == 0 ? read() : write();
    EXPECT_EQ(r.status, ended == 0 ? 200 : 201) << r.body;
    EXPECT_EQ(signin().status, 200);
  }
}
