// The community commands against the real local backend.
#include "account/account_commands.h"
#include "account_test_util.h"
#include "community/community_commands.h"

namespace vrn {
// Declared by hand instead of through an include, so its name, namespace and parameters must match
// the definition or the test does not link.
std::vector<CommandDef> community_commands();
}

namespace vrn::test {
namespace {

using account::OJson;

// The table is built on the first call and shared by every test after it. No environment is passed
// in: the command acts for whichever AccountEnv was set up last, so the order in which tests
// create them decides the user.
Answer run(const std::string& name, const Json& args = Json::object()) {
  static const auto table = community_commands();
  return call(table, name, args.dump());
}

// Signs a new user up into the current data folder.
std::string sign_up(AccountEnv& env) {
  // Leaves env pointed at the local backend and signed in, so the run calls that follow act for
  // the new user.
  auto b = env.use_local_backend();
  // A unique address keeps a second run against the same backend from meeting an account that
  // already exists.
  std::string email = unique_email("comunidade");
  auto r = account::account_signup(b, email, "senha-boa-1");
  EXPECT_TRUE(r && r.value() == "Conta criada.");
  return email;
}

// A staff's request to the REST service; its reply's status.
int as_staff(const std::string& method, const std::string& path, const OJson& body) {
  // Goes straight to the REST service with the service key as bearer, bypassing the commands and
  // the signed-in user's session.
  auto env = backend_env();
  account::HttpRequest req;
  req.method = method;
  // The path is appended as it stands, so a caller may include a query such as reviews?id=eq.7 and
  // must encode it beforehand.
  req.url = env["VRN_BACKEND_URL"] + "/rest/v1/" + path;
  req.headers = {{"apikey", env["VRN_BACKEND_ANON_KEY"]},
                 {"Authorization", "Bearer " + env["VRN_BACKEND_SERVICE_KEY"]},
                 {"Content-Type", "application/json"}};
  req.body = body.dump();
  auto r = account::http_send(req);
  // A transport failure is recorded here and the function returns 0, which is no HTTP status.
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(r);
  return r ? r.value().status : 0;
}

// A new product in the catalogue: reviews are only taken for products it shows.
std::string unique_product() {
  std::string email = unique_email("p");
  // Takes the part before the @ of a unique address, so the product id is unique as well and needs
  // no percent-encoding concerns beyond that part.
  std::string id = "teste-" + email.substr(0, email.find('@'));
  EXPECT_EQ(as_staff("POST", "products", OJson{{"id", id}, {"name", id}}), 201) << id;
  return id;
}

// The staff's side: publishes a review with a reply.
void publish(int64_t id, const std::string& reply) {
  // The status aprovada is what moves the review from its author's view into the public list. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_LT(as_staff("PATCH", "reviews?id=eq." + std::to_string(id), OJson{{"status", "aprovada"}, {"reply", reply}}), 300);
}

TEST(community_Checks, InputChecksInOrderBeforeAnyRequest) {
  // Signed out against a dead backend: any request would answer "faça login"
  // or a connection error, so these texts prove no request was made.
  AccountEnv env;
  env.use_dead_backend();
  struct Case {
    const char* name;
    Json args;
    const char* want;
  };
  // The checks run as rating, body, name: the first row breaks all three and gets the rating text.
  // Lengths are taken after trimming and in characters, so "  123456789 \n" counts 9, and nine é
  // count 9 although they fill 18 bytes.
  const std::vector<Case> reviews = {
      {"rating 0 before everything", {{"product", "zeze-rera"}, {"rating", 0}, {"title", ""}, {"body", ""}, {"name", ""}},
       "Escolha de 1 a 5 estrelas."},
      {"rating 6", {{"product", "zeze-rera"}, {"rating", 6}, {"title", "t"}, {"body", "um texto longo"}, {"name", "Ana"}},
       "Escolha de 1 a 5 estrelas."},
      {"rating negative", {{"product", "zeze-rera"}, {"rating", -3}, {"title", ""}, {"body", "um texto longo"}, {"name", "Ana"}},
       "Escolha de 1 a 5 estrelas."},
      {"body of 9 plus blanks", {{"product", "zeze-rera"}, {"rating", 5}, {"title", ""}, {"body", "  123456789 \n"}, {"name", ""}},
       "Escreva pelo menos 10 caracteres."},
      {"body counts characters, not bytes", {{"product", "zeze-rera"}, {"rating", 5}, {"title", ""}, {"body", "ééééééééé"}, {"name", "Ana"}},
       "Escreva pelo menos 10 caracteres."},
      {"name of one letter in blanks", {{"product", "zeze-rera"}, {"rating", 5}, {"title", ""}, {"body", "0123456789"}, {"name", "  A  "}},
       "Diga como seu nome deve aparecer."},
  };
  for (const auto& c : reviews) {
    auto a = run("community_save_review", c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value(), c.want) << c.name;
  }
  // Sits exactly on both lower bounds, ten characters of body and two of name, so an off-by-one in
  // either check would show here.
  auto passes = run("community_save_review",
                    {{"product", "zeze-rera"}, {"rating", 5}, {"title", ""}, {"body", "0123456789"}, {"name", "Ab"}});
  EXPECT_EQ(passes.value(), "faça login") << "valid input reaches the session step";

  // rating is declared as an integer, so 4.5 is refused while the arguments are decoded, before
  // the command's own 1 to 5 check. The message names the argument.
  auto fraction = run("community_save_review",
                      {{"product", "zeze-rera"}, {"rating", 4.5}, {"title", ""}, {"body", "0123456789"}, {"name", "Ab"}});
  EXPECT_FALSE(fraction.ok);
  EXPECT_NE(fraction.value().get<std::string>().find("rating"), std::string::npos);

  // Two blanks, four letters, a blank and a tab: only the four letters count, one short of the
  // minimum. The next call has five and gets as far as the session step.
  auto four = run("community_suggest", {{"kind", "ideia"}, {"message", "  abcd \t"}});
  EXPECT_EQ(four.value(), "Escreva um pouco mais (mínimo 5 caracteres).");
  auto five = run("community_suggest", {{"kind", "ideia"}, {"message", "  abcde "}});
  EXPECT_EQ(five.value(), "faça login");
  EXPECT_EQ(run("community_my_suggestions").value(), "faça login");
}

// Letters, digits, hyphen, dot and underscore pass through. Anything else is encoded byte by byte,
// so é becomes its two UTF-8 bytes, and a slash cannot split the value.
TEST(community_Checks, ProductEncoding) {
  EXPECT_EQ(community::encode_product("zeze-rera"), "zeze-rera");
  EXPECT_EQ(community::encode_product("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(community::encode_product("é"), "%C3%A9");
  EXPECT_EQ(community::encode_product("A.z_9"), "A.z_9");
  EXPECT_EQ(community::encode_product(""), "");
}

TEST(community_Backend, ProductsAndSignedOutReviews) {
  AccountEnv env;
  env.use_local_backend();
  auto p = run("community_products");
  ASSERT_TRUE(p.ok) << p.json;
  EXPECT_TRUE(p.value().is_array());
  // The id holds a blank and a slash, so the request works only if the id is encoded on the way.
  auto r = run("community_reviews", {{"product", "a b/c"}});
  ASSERT_TRUE(r.ok) << r.json;
  // Compared as raw text: without reviews the list is an empty array, but the own review and the
  // statistics are null.
  EXPECT_EQ(r.json, R"({"list":[],"mine":null,"stats":null})");
}

TEST(community_Backend, ReviewSavedUpdatedPublishedAndNeverAnotherUsers) {
  std::string product = unique_product();
  // Lives outside the blocks because Ana's part learns the id and the publishing step between the
  // two users needs it.
  int64_t id = 0;
  {
    // The block ends Ana's environment before Bia's begins.
    AccountEnv ana;
    sign_up(ana);
    auto saved = run("community_save_review", {{"product", product},
                                               {"rating", 4},
                                               {"title", "   "},
                                               {"body", "  gostei muito disso  "},
                                               {"name", " Ana "}});
    ASSERT_TRUE(saved.ok) << saved.json;
    auto row = saved.value();
    // A title of blanks alone is stored as null, not as an empty string.
    EXPECT_TRUE(row["title"].is_null());
    EXPECT_EQ(row["body"], "gostei muito disso");
    EXPECT_EQ(row["display_name"], "Ana");
    // Not among the arguments: the command adds it.
    EXPECT_EQ(row["source"], "launcher");
    id = row["id"].get<int64_t>();

    // A second save of the same product updates the one review.
    auto again = run("community_save_review", {{"product", product},
                                               {"rating", 5},
                                               {"title", "Ótimo"},
                                               {"body", "gostei muito mesmo"},
                                               {"name", "Ana"}});
    ASSERT_TRUE(again.ok) << again.json;
    // The same id shows that the row was updated; an insert would have given a new one.
    EXPECT_EQ(again.value()["id"], id);

    auto mine = run("community_reviews", {{"product", product}}).value();
    ASSERT_TRUE(mine["mine"].is_object());
    // The 5 comes from the second save. Until it is published the review shows under mine and
    // stays out of list, even for its author.
    EXPECT_EQ(mine["mine"]["rating"], 5);
    EXPECT_EQ(mine["mine"]["status"], "pendente");
    EXPECT_EQ(mine["list"], Json::array()) << "not published yet";

    // The backend's length rule, translated.
    auto too_long = run("community_save_review", {{"product", product},
                                                  {"rating", 5},
                                                  {"title", std::string(81, 't')},
                                                  {"body", "gostei muito mesmo"},
                                                  {"name", "Ana"}});
    // Rating, body and name are the ones accepted a moment ago, so the title of 81 characters is
    // what gets refused.
    EXPECT_EQ(too_long.value(), "Confira o tamanho do texto e a nota.");
  }
  // Has to run after both of Ana's saves and before Bia reads, since Bia can only see a published
  // review.
  publish(id, "Valeu!");
  {
    AccountEnv bia;
    sign_up(bia);
    auto r = run("community_reviews", {{"product", product}});
    ASSERT_TRUE(r.ok) << r.json;
    // Parsed with OJson because the checks below compare member order, which a parser that sorts
    // keys would lose.
    auto v = OJson::parse(r.json);
    std::vector<std::string> keys;
    for (auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"list", "mine", "stats"}));
    EXPECT_TRUE(v["mine"].is_null()) << "Ana's review is never Bia's own";
    ASSERT_EQ(v["list"].size(), 1u);
    EXPECT_EQ(v["list"][0]["display_name"], "Ana");
    EXPECT_EQ(v["list"][0]["reply"], "Valeu!");
    std::vector<std::string> cols;
    for (auto& [k, _] : v["list"][0].items()) cols.push_back(k);
    // The exact column list also proves what is left out: neither the author's user id nor the
    // status reaches another user.
    EXPECT_EQ(cols, (std::vector<std::string>{"id", "rating", "title", "body", "display_name", "reply", "created_at"}));
    EXPECT_EQ(v["stats"]["total"], 1);
  }
}

TEST(community_Backend, SuggestionsAreTheUsersOwnAndLimited) {
  AccountEnv ana;
  sign_up(ana);
  auto sent = run("community_suggest", {{"kind", "Plugin"}, {"message", "  um plugin de neve  "}});
  ASSERT_TRUE(sent.ok) << sent.json;
  EXPECT_EQ(sent.value(), "Sugestão enviada. Valeu! Você acompanha a resposta aqui mesmo.");
  ASSERT_TRUE(run("community_suggest", {{"kind", "bug"}, {"message", "travou ao abrir"}}).ok);
  auto list = run("community_my_suggestions");
  ASSERT_TRUE(list.ok) << list.json;
  auto rows = OJson::parse(list.json);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["kind"], "bug") << "newest first";
  EXPECT_EQ(rows[1]["kind"], "ideia") << "an unknown kind is sent as ideia";
  EXPECT_EQ(rows[1]["message"], "um plugin de neve");
  std::vector<std::string> cols;
  for (auto& [k, _] : rows[0].items()) cols.push_back(k);
  EXPECT_EQ(cols, (std::vector<std::string>{"kind", "message", "status", "admin_note", "created_at"}));

  // Two suggestions were sent above, so these eight bring the count to 10 and the next one is the
  // eleventh.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(run("community_suggest", {{"kind", "outro"}, {"message", "ideia número " + std::to_string(i)}}).ok);
  auto eleventh = run("community_suggest", {{"kind", "outro"}, {"message", "mais uma ideia"}});
  EXPECT_EQ(eleventh.value(), "Você já mandou 10 sugestões hoje. Volte amanhã!");

  // Created while ana is still alive; from here on the commands act for Bia.
  AccountEnv bia;
  sign_up(bia);
  EXPECT_EQ(run("community_my_suggestions").json, "[]") << "Ana's suggestions are never listed as Bia's";
}

TEST(community_Backend, RefusedTokenAndLostSession) {
  AccountEnv env;
  sign_up(env);
  fs::path sp = env.data() / "session.bin";
  auto s = *account::load_session(sp);
  // Only the access token is spoiled. The expiry from the signup is kept, so the command sends the
  // token and the server is the one to refuse it.
  s.access_token = "nao.e.token";
  ASSERT_EQ(account::save_session(sp, s), std::nullopt);
  auto r = run("community_my_suggestions");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value(), "Sua sessão expirou; entre de novo.");
  EXPECT_TRUE(fs::exists(sp)) << "the REST rule leaves the session file alone";
  // The reviews' own-review request fails quietly.
  auto rv = run("community_reviews", {{"product", "zeze-rera"}});
  ASSERT_TRUE(rv.ok) << rv.json;
  EXPECT_TRUE(rv.value()["mine"].is_null());

  // Now the expiry has passed, so the session must be renewed before any request, with a refresh
  // token the backend does not know. That loses the session: the message differs from the one
  // above and the file is removed.
  s.refresh_token = "nao-existe";
  s.expires_at = 0;
  ASSERT_EQ(account::save_session(sp, s), std::nullopt);
  EXPECT_EQ(run("community_suggest", {{"kind", "ideia"}, {"message", "uma ideia boa"}}).value(),
            "sua sessão expirou; entre de novo");
  EXPECT_FALSE(fs::exists(sp));
}

}  // namespace
}  // namespace vrn::test
