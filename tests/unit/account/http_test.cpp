// The HTTP layer's error shapes against a canned peer, and its transport
// failures against a dead port.
#include "account/account_commands.h"
#include "account/http.h"
#include "account_test_util.h"

namespace vrn::test {
namespace {

using account::OJson;

// Pins which field supplies the text and how it is translated. A string in message wins over msg
// even when it is empty, while a number there is passed over; error_description wins over error.
// Known English texts become Portuguese, others pass unchanged, and a reply with no usable text
// falls back to the status, so {"other":"x"} with 418 gives "o servidor respondeu 418".
TEST(account_Http, AuthErrorMessageTable) {
  struct Case {
    const char* reply;
    uint16_t status;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"msg":"Invalid login credentials"})", 400, "e-mail ou senha incorretos"},
      {R"({"message":"User already registered"})", 422, "já existe uma conta com este e-mail"},
      {R"({"error":"invalid_grant","error_description":"Email not confirmed"})", 400,
       "confirme seu e-mail (veja a caixa de entrada) antes de entrar"},
      {R"({"msg":"Password should be at least 6 characters."})", 422, "a senha precisa ter pelo menos 6 caracteres"},
      {R"({"msg":"invalid login credentials"})", 400, "invalid login credentials"},  // whole and case-sensitive
      {R"({"message":"","msg":"Invalid login credentials"})", 400, ""},
      {R"({"message":5,"msg":"texto"})", 400, "texto"},
      {R"({"error":"só o erro"})", 400, "só o erro"},
      {R"({"other":"x"})", 418, "o servidor respondeu 418"},
      {R"("texto")", 500, "o servidor respondeu 500"},
      {"null", 502, "o servidor respondeu 502"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account::auth_error_message(OJson::parse(c.reply), c.status), c.want) << c.reply;
}

TEST(account_Http, PostJsonFailureShapes) {
  struct Case {
    std::string reply;
    // The code is taken from the reply's error field and stays empty when there is none, as in the
    // row that has only msg.
    std::string code, message;
    uint16_t status;
    // True where the reply is not JSON, as with the HTML page: there is no body to hand on and the
    // message falls back to the status.
    bool body_null;
  };
  const std::vector<Case> cases = {
      {CannedServer::reply(400, "application/json", R"({"msg":"Invalid login credentials"})"), "",
       "e-mail ou senha incorretos", 400, false},
      {CannedServer::reply(400, "application/json",
                           R"({"error":"email_not_confirmed","error_description":"Email not confirmed"})"),
       "email_not_confirmed", "confirme seu e-mail (veja a caixa de entrada) antes de entrar", 400, false},
      {CannedServer::reply(502, "text/html", "<html><body>Bad gateway</body></html>"), "", "o servidor respondeu 502",
       502, true},
  };
  for (const auto& c : cases) {
    // A peer has one fixed reply for its whole life, so each case starts its own.
    CannedServer peer(c.reply);
    auto r = account::post_json(peer.url() + "/auth/v1/token?grant_type=password", "anon", std::nullopt,
                                OJson{{"email", "a"}, {"password", "b"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().body.is_null(), c.body_null);
  }
}

// The body has b before a on purpose: the request must keep the order of insertion, which sorting
// the keys would break, and carry no spaces outside the strings.
TEST(account_Http, HeadersAndCompactBody) {
  CannedServer peer(CannedServer::reply(200, "application/json", R"({"ok":true})"));
  auto r = account::post_json(peer.url() + "/auth/v1/logout", "anon-key", std::string("tok"),
                              OJson{{"b", 1}, {"a", "x y"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), OJson::parse(R"({"ok":true})"));
  // The peer stores a request before it replies, so once post_json has returned the request is
  // there to read.
  auto req = peer.requests().at(0);
  EXPECT_EQ(req.rfind("POST /auth/v1/logout HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(req.find("\r\napikey: anon-key\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // The blank line in the pattern ends the headers, so the match also proves the JSON starts the
  // body.
  EXPECT_NE(req.find("\r\n\r\n{\"b\":1,\"a\":\"x y\"}"), std::string::npos);
}

// Every case comes back with the same status, so the message text alone decides the translation.
// Two different database messages share the advice about text length and rating, and an unknown
// message reaches the user unchanged.
TEST(account_Http, RestFailureTranslations) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"message":"limite de 10 sugestões por dia"})", "Você já mandou 10 sugestões hoje. Volte amanhã!"},
      {R"({"message":"new row violates check constraint \"x\""})", "Confira o tamanho do texto e a nota."},
      {R"({"message":"value too long: char_length"})", "Confira o tamanho do texto e a nota."},
      {R"({"message":"JWT expired"})", "Sua sessão expirou; entre de novo."},
      {R"({"message":"outra coisa"})", "outra coisa"},
  };
  for (const auto& c : cases) {
    CannedServer peer(CannedServer::reply(400, "application/json", c.body));
    AccountEnv env;
    auto r = account::rest_request({peer.url(), "anon"}, std::nullopt, "GET", "x", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(account_Http, RestMinimalReplyIsNullAndGetSendsNoBody) {
  CannedServer peer("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto r = account::rest_request({peer.url(), "anon"}, std::nullopt, "POST", "suggestions",
                                 std::string("return=minimal"), OJson{{"kind", "ideia"}});
  ASSERT_TRUE(r);
  // The reply has no body at all, which has to read as null and not as a JSON error.
  EXPECT_TRUE(r.value().is_null());
  auto req = peer.requests().at(0);
  EXPECT_NE(req.find("\r\nPrefer: return=minimal\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nAuthorization: Bearer anon\r\n"), std::string::npos) << "anonymous uses the public key";

  auto g = account::rest_request({peer.url(), "anon"}, std::nullopt, "GET", "products_public?select=id", std::nullopt,
                                 std::nullopt);
  // The same peer serves both calls, so the GET is its second request.
  auto get = peer.requests().at(1);
  EXPECT_EQ(get.rfind("GET /rest/v1/products_public?select=id HTTP/1.1\r\n", 0), 0u);
  // The absent header shows that no body was announced, not even an empty one.
  EXPECT_EQ(get.find("Content-Length"), std::string::npos);
}

// With no HTTP reply there is no status to report, so it is 0 and the code "network" tells this
// failure from one the server sent. The message ends with the transport's own detail in
// parentheses, of which only the closing one is checked.
TEST(account_Http, TransportFailureIsNetworkError) {
  auto r = account::post_json("http://127.0.0.1:9/auth/v1/recover", "anon", std::nullopt, OJson::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "network");
  EXPECT_EQ(r.error().status, 0);
  EXPECT_TRUE(r.error().body.is_null());
  EXPECT_EQ(r.error().message.rfind("sem conexão com o servidor (", 0), 0u) << r.error().message;
  EXPECT_EQ(r.error().message.back(), ')');
}

TEST(account_Http, BodyCapCutsTheReply) {
  CannedServer peer(CannedServer::reply(200, "application/octet-stream", std::string(10000, 'x')));
  account::HttpRequest req;
  req.url = peer.url() + "/file";
  // The peer sends 10000 bytes against a cap of 100. Reaching the cap is still a success: the
  // first 100 bytes are kept and truncated tells the caller that the body is incomplete.
  req.max_body = 100;
  auto r = account::http_send(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().body.size(), 100u);
  EXPECT_TRUE(r.value().truncated);
}

TEST(account_Http, RedirectsStopAfterFive) {
  // The peer redirects every request to itself.
  CannedServer* self = nullptr;
  CannedServer peer("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  self = &peer;
  account::HttpRequest req;
  req.url = self->url() + "/start";
  auto r = account::http_send(req);
  EXPECT_FALSE(r);
  // The first request plus five followed redirects make six; the sixth reply redirects again and
  // that ends in an error instead of a seventh request.
  EXPECT_EQ(peer.requests().size(), 6u);
}

TEST(account_Http, NoSessionBecomesApiError) {
  AccountEnv env;
  CannedServer peer(CannedServer::reply(200, "application/json", "{}"));
  // The new data folder holds no session.bin, so the call has to fail before it touches the
  // network. The peer would have answered 200, which makes its empty request list the proof.
  auto r = account::call_api({peer.url(), "anon"}, env.data() / "session.bin", "me", OJson::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "no_session");
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().message, "faça login");
  EXPECT_TRUE(peer.requests().empty());
}

// Covers what a refresh does with each kind of reply. Without a user in the reply the saved e-mail
// is kept but the user id comes out empty, though "u1" was saved; a named user replaces both. Only
// the refusal with 400 deletes the session: a 200 without tokens and a 503 are errors that leave
// the file, so the user can try again later.
TEST(account_Http, RefreshReplyShapes) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;        // empty: success
    std::string email, user;  // of the refreshed session
    bool file_left;
  };
  const std::vector<Case> cases = {
      {"no user in the reply", CannedServer::reply(200, "application/json", R"({"access_token":"n","refresh_token":"n2","expires_in":3600})"),
       "", "ana@ex.com", "", true},
      {"user named", CannedServer::reply(200, "application/json", R"({"access_token":"n","refresh_token":"n2","user":{"email":"b@ex.com","id":"u9"}})"),
       "", "b@ex.com", "u9", true},
      {"no tokens", CannedServer::reply(200, "application/json", R"({"ok":true})"), "resposta inesperada do servidor", "", "", true},
      {"refused with 400", CannedServer::reply(400, "application/json", R"({"error":"invalid_grant"})"),
       "sua sessão expirou; entre de novo", "", "", false},
      {"server failure keeps the session", CannedServer::reply(503, "text/plain", "down"), "o servidor respondeu 503", "", "",
       true},
  };
  for (const auto& c : cases) {
    AccountEnv env;
    CannedServer peer(c.reply);
    fs::path sp = env.data() / "session.bin";
    // Sixty seconds is the edge of the refresh margin and time only moves on from here, so every
    // case is due for a refresh.
    ASSERT_EQ(account::save_session(sp, {"a", "r", account::unix_now() + 60, "ana@ex.com", "u1"}), std::nullopt);
    auto r = account::fresh_session({peer.url(), "anon"}, sp);
    // Checked ahead of the split between success and failure, so it holds for both.
    EXPECT_EQ(fs::exists(sp), c.file_left) << c.name;
    auto req = peer.requests().at(0);
    EXPECT_EQ(req.rfind("POST /auth/v1/token?grant_type=refresh_token HTTP/1.1\r\n", 0), 0u) << c.name;
    // The refresh token from the saved file is the whole body.
    EXPECT_NE(req.find("\r\n\r\n{\"refresh_token\":\"r\"}"), std::string::npos) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r.value().email, c.email) << c.name;
    EXPECT_EQ(r.value().user_id, c.user) << c.name;
    // Read back from disk to show the new access token was saved, not just returned.
    EXPECT_EQ(account::load_session(sp)->access_token, "n") << c.name;
  }
}

// The answer is the e-mail named by the service, so a reply without a user gives an empty string,
// not the address that was typed. The reply also lacks expires_in, and the session is saved all
// the same.
TEST(account_Http, LoginReplyWithoutUserSignsInWithEmptyEmail) {
  AccountEnv env;
  CannedServer peer(CannedServer::reply(200, "application/json", R"({"access_token":"a","refresh_token":"r"})"));
  // No session path is passed; the file lands in the folder that AccountEnv set through the
  // environment, so env must be alive here.
  auto r = account::account_login({peer.url(), "anon"}, "  x@ex.com ", "pw");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "");
  EXPECT_TRUE(account::load_session(env.data() / "session.bin"));
  // The spaces around the typed address are gone from the request.
  EXPECT_NE(peer.requests().at(0).find(R"({"email":"x@ex.com","password":"pw"})"), std::string::npos);
}

}  // namespace
}  // namespace vrn::test
