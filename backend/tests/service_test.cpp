// Against the running backend (fixture "backend"): accounts, row-level rules,
// PostgreSQL's own error texts, packages and storage, through the real gateway.
#include "client.h"
#include "db.h"
#include "jwt.h"
#include "util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

using namespace vrn::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Short form of Env::get(). The helpers and tests below read the gateway address, the JWT secret
// and the anonymous key through it, so none of them carries a fixed value of its own.
const Env& env() { return Env::get(); }

// Asks the shared gateway for tokens with only the API key in the headers, so whatever proves the
// caller's identity has to be in the body. The grant name goes into the query string unescaped and
// must therefore be plain URL text. Tests that start an ExtraGateway build the same address from
// that gateway's url instead.
Reply token_grant(const std::string& grant, const json& body) {
  return post_json(env().url + "/auth/v1/token?grant_type=" + grant, body, key_only());
}

// A review that passes the table's checks as long as the rating does. It names no user_id: the
// stored row still belongs to the caller, which is why tests add that field only to try writing
// for somebody else. The default text is long enough for the body check, while a short one such as
// "curto" is refused.
json review_body(int rating, const std::string& body = "Funciona muito bem aqui.") {
  return {{"product_id", "zeze-rera"}, {"rating", rating}, {"title", nullptr}, {"body", body},
          {"display_name", "Tester"}, {"source", "launcher"}};
}

// Inserts or updates in one request. on_conflict names the pair that must be unique, and
// merge-duplicates turns a second save by the same user for the same product into an update of the
// first row. return=representation sends the rows back as an array, so callers read json()[0].
Reply save_review(const User& u, const json& body) {
  return rest("POST", "reviews?on_conflict=user_id,product_id", as_user(u), body.dump(),
              "resolution=merge-duplicates,return=representation");
}

// Sends one suggestion and asks for no row in return, so callers have only the status to look at.
// Each accepted call uses up one of the user's ten for the day, which limits how often a test may
// call this for one account.
Reply suggest(const User& u, const std::string& message) {
  return rest("POST", "suggestions", as_user(u),
              json{{"kind", "ideia"}, {"message", message}, {"source", "launcher"}}.dump(), "return=minimal");
}

}  // namespace

// ---------------------------------------------------------------------------
// Authentication

TEST(Auth, SignUpSignInAndTheTextsTheLauncherTranslates) {
  User u = sign_up("auth");
  // The token is checked here with the same secret the gateway signs with, so the claims below
  // come from a token whose signature and expiry held, not merely from decoded text.
  auto claims = vrn::gw::jwt_verify(u.access, env().secret, vrn::gw::unix_now()).claims;
  EXPECT_EQ(claims["sub"], u.id);
  EXPECT_EQ(claims["email"], u.email);
  EXPECT_EQ(claims["role"], "authenticated");
  EXPECT_GT(claims["exp"].get<long long>(), vrn::gw::unix_now());

  // The blanks around the address are deliberate: sign-in has to trim them before it looks the
  // account up, and the reply must show the address as it was registered.
  Reply ok = token_grant("password", {{"email", "  " + u.email + " "}, {"password", u.password}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["user"]["email"], u.email);
  EXPECT_EQ(ok.json()["user"]["id"], u.id);
  EXPECT_GT(ok.json()["expires_in"].get<int>(), 0);

  // The requests run while the array is being initialised, in the order written, and the loop
  // afterwards only compares. A wrong password and an unknown address must give the same status
  // and text, so the reply doesn't tell which addresses have accounts. "12345" has five
  // characters, one short of the minimum of six.
  struct Case {
    Reply reply;
    long status;
    std::string msg;
  } cases[] = {
      {token_grant("password", {{"email", u.email}, {"password", "errada!"}}), 400, "Invalid login credentials"},
      {token_grant("password", {{"email", unique_email("ninguem")}, {"password", "qualquer"}}), 400,
       "Invalid login credentials"},
      {post_json(env().url + "/auth/v1/signup", {{"email", u.email}, {"password", "outra-senha"}}, key_only()), 422,
       "User already registered"},
      {post_json(env().url + "/auth/v1/signup", {{"email", unique_email("curta")}, {"password", "12345"}}, key_only()),
       422, "Password should be at least 6 characters."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
    EXPECT_EQ(c.reply.json()["msg"], c.msg) << c.reply.body;
  }
}

// Covers a token's life on two gateways: the shared one, where a used token stays good for a short
// interval, and a strict one with that interval set to zero. Sign-out comes last because it makes
// the tokens collected before it useless.
TEST(Auth, RefreshTokensRotateAndAUsedOneWorksOnlyWithinTheReuseInterval) {
  User u = sign_up("refresh");
  // Reads the session_id claim out of the access token. Every refresh issues new tokens, so
  // comparing tokens can't show whether two replies belong to one session; this claim can.
  auto session_of = [](const Reply& r) {
    return vrn::gw::jwt_verify(r.json()["access_token"].get<std::string>(), env().secret, vrn::gw::unix_now())
        .claims.value("session_id", "");
  };
  Reply first = token_grant("refresh_token", {{"refresh_token", u.refresh}});
  ASSERT_EQ(first.status, 200) << first.body;
  std::string next = first.json()["refresh_token"];
  EXPECT_NE(next, u.refresh);
  EXPECT_EQ(first.json()["user"]["email"], u.email);

  // Used a moment ago (two commands of the launcher refreshing at once): still good, same session.
  Reply reused = token_grant("refresh_token", {{"refresh_token", u.refresh}});
  ASSERT_EQ(reused.status, 200) << reused.body;
  // The repeated use must yield a fresh token, not a second copy of the one already handed out by
  // the first refresh.
  EXPECT_NE(reused.json()["refresh_token"], next);
  EXPECT_EQ(session_of(reused), session_of(first));

  // Four refreshes racing with one token: every one keeps the session, each with a token of its own.
  std::vector<Reply> raced(4);
  std::vector<std::thread> ts;
  // The vector already has its four elements, so each thread writes to a slot of its own and
  // nothing is reallocated under it. No lock is needed, provided the results are read only after
  // the joins.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] { raced[i] = token_grant("refresh_token", {{"refresh_token", next}}); });
  for (auto& t : ts) t.join();
  // A set drops duplicates, so four entries at the end mean that the four replies carried four
  // different tokens.
  std::set<std::string> handed_out;
  for (const auto& r : raced) {
    ASSERT_EQ(r.status, 200) << r.body;
    handed_out.insert(r.json()["refresh_token"].get<std::string>());
  }
  EXPECT_EQ(handed_out.size(), 4u);
  // Being handed a token isn't enough: each of the four racers must be able to go on with its own,
  // so none of them was given one that another racer had already made invalid.
  for (const auto& t : handed_out) EXPECT_EQ(token_grant("refresh_token", {{"refresh_token", t}}).status, 200);

  // Without a reuse interval a used token is refused, and of racing refreshes exactly one wins.
  ExtraGateway strict({"refresh_token_reuse_interval=0"});
  // Same request as token_grant, but sent to the strict gateway. The accounts are still created
  // through the shared gateway, which works because both accept each other's refresh tokens.
  auto strict_grant = [&](const std::string& token) {
    return post_json(strict.url + "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}}, key_only());
  };
  User v = sign_up("refresh-estrito");
  Reply rotated = strict_grant(v.refresh);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  Reply refused = strict_grant(v.refresh);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error_code"], "refresh_token_already_used");
  std::string contested = rotated.json()["refresh_token"];
  std::vector<long> statuses(4);
  // The four threads from the first race are joined but still in the vector. Without clearing it,
  // the join loop below would join them a second time, which throws std::system_error.
  ts.clear();
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { statuses[i] = strict_grant(contested).status; });
  for (auto& t : ts) t.join();
  // Four requests, one success and three refusals: the two counts add up to all the replies, so no
  // racer may end with some other status such as a server error.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 3);

  // Signing out ends the session: none of its tokens refresh any more, used or not.
  Reply again = token_grant("password", {{"email", u.email}, {"password", u.password}});
  // A new password sign-in opens another session, and its access token is the one that signs out.
  // The refresh token from this session has never been used, so its refusal below can only come
  // from the sign-out.
  std::string access = again.json()["access_token"], refresh = again.json()["refresh_token"];
  auto out = send({"POST", env().url + "/auth/v1/logout", {"apikey: " + env().anon, "Authorization: Bearer " + access},
                   "{}", true});
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(token_grant("refresh_token", {{"refresh_token", refresh}}).status, 400);
  // This token comes from the session opened at sign-up, not from the one whose access token was
  // sent to logout, and it is expected to be refused as well.
  EXPECT_EQ(token_grant("refresh_token", {{"refresh_token", next}}).status, 400);
  EXPECT_EQ(token_grant("refresh_token", {{"refresh_token", "nao-existe"}}).status, 400);
}

// Follows the recovery link from the mail to a changed password. Each step needs the one before:
// the mail gives the link token, the link gives an access token, and that access token permits the
// change without the old password.
TEST(Auth, RecoveryMailGoesToTheOutboxAndItsLinkSetsANewPassword) {
  User u = sign_up("recover");
  // The listing has to be taken before the request, because mail_for is given it to tell a newly
  // written mail from those that were already in the outbox.
  auto before = outbox_files();
  Reply r = post_json(env().url + "/auth/v1/recover", {{"email", u.email}}, key_only());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string mail = mail_for(u.email, before);
  ASSERT_FALSE(mail.empty());
  std::string token = link_token(mail, "recovery");
  ASSERT_FALSE(token.empty()) << mail;

  // An unknown address gets the same answer and no mail.
  std::string nobody = unique_email("ninguem");
  EXPECT_EQ(post_json(env().url + "/auth/v1/recover", {{"email", nobody}}, key_only()).status, 200);
  // The same earlier listing serves here too. The mail to the known user is also new by now, so
  // the search has to go by recipient as well as by age.
  EXPECT_TRUE(mail_for(nobody, before).empty());

  // No API key is sent: a browser that opens a link from a mail adds no such header, so the token
  // in the address has to be enough for this route.
  Reply v = get(env().url + "/auth/v1/verify?token=" + token + "&type=recovery");  // as a browser opens it
  ASSERT_EQ(v.status, 200) << v.body;
  std::string access = v.json()["access_token"];
  Reply upd = send({"PUT", env().url + "/auth/v1/user",
                    {"apikey: " + env().anon, "Authorization: Bearer " + access, "Content-Type: application/json"},
                    R"({"password":"senha-nova-123"})", true});
  ASSERT_EQ(upd.status, 200) << upd.body;
  // The old password is tried as well as the new one, since a change that merely added a second
  // valid password would pass the next check alone.
  EXPECT_EQ(token_grant("password", {{"email", u.email}, {"password", u.password}}).status, 400);
  EXPECT_EQ(token_grant("password", {{"email", u.email}, {"password", "senha-nova-123"}}).status, 200);
  // A link works once.
  EXPECT_EQ(get(env().url + "/auth/v1/verify?token=" + token + "&type=recovery", key_only()).status, 403);
}

// Uses a gateway of its own with confirmation switched on, because the shared one confirms
// accounts at sign-up. Both the refused and the accepted sign-in go to that gateway with the same
// password, so the opened link is the only difference between them.
TEST(Auth, WithConfirmationOnSignUpAnswersWithoutTokensUntilTheLinkIsOpened) {
  ExtraGateway gw({"confirm_email=1"});
  std::string email = unique_email("confirma");
  auto before = outbox_files();
  Reply r = post_json(gw.url + "/auth/v1/signup", {{"email", email}, {"password", "segredo1"}}, key_only());
  ASSERT_EQ(r.status, 200) << r.body;
  // The sign-up succeeds with 200 but opens no session. The reply then has the user's fields at
  // the top level, so the address is read from "email" directly and not from "user".
  EXPECT_FALSE(r.json().contains("access_token"));
  EXPECT_EQ(r.json()["email"], email);
  Reply early = post_json(gw.url + "/auth/v1/token?grant_type=password", {{"email", email}, {"password", "segredo1"}},
                          key_only());
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.json()["msg"], "Email not confirmed");

  std::string token = link_token(mail_for(email, before), "signup");
  ASSERT_FALSE(token.empty());
  // Sends the mailed token as token_hash in a JSON body, the other way into verify besides the GET
  // address that the recovery test opens.
  Reply v = post_json(gw.url + "/auth/v1/verify", {{"type", "signup"}, {"token_hash", token}}, key_only());
  ASSERT_EQ(v.status, 200) << v.body;
  EXPECT_EQ(post_json(gw.url + "/auth/v1/token?grant_type=password", {{"email", email}, {"password", "segredo1"}},
                      key_only())
                .status,
            200);
}

// An account can be created while links are required and still be unconfirmed once they no longer
// are. The test checks that only somebody who knows its password can then finish the sign-up.
TEST(Auth, AnAccountLeftUnconfirmedNeedsItsOwnPasswordOnceLinksAreOff) {
  std::string email = unique_email("pendente");
  {
    // The inner block ends this gateway's life before the rest runs. The account it created stays
    // in the shared database, still unconfirmed, and the mailed link is never opened.
    ExtraGateway with_links({"confirm_email=1"});
    Reply r = post_json(with_links.url + "/auth/v1/signup", {{"email", email}, {"password", "a-senha-certa"}},
                        key_only());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_FALSE(r.json().contains("access_token"));
  }
  // This service confirms sign-ups at once; another person's sign-up must not take the account.
  Reply other = post_json(env().url + "/auth/v1/signup", {{"email", email}, {"password", "outra-senha"}}, key_only());
  EXPECT_EQ(other.status, 422) << other.body;
  EXPECT_EQ(other.json()["msg"], "User already registered");
  EXPECT_FALSE(other.json().contains("access_token"));
  // A refused sign-up must also leave the stored password alone. If it had been overwritten, this
  // sign-in would succeed in spite of the 422 above.
  EXPECT_EQ(token_grant("password", {{"email", email}, {"password", "outra-senha"}}).status, 400);

  // Signing up again with the original password is taken as proof of ownership: the account is
  // confirmed and a session comes back instead of "User already registered".
  Reply owner = post_json(env().url + "/auth/v1/signup", {{"email", email}, {"password", "a-senha-certa"}}, key_only());
  ASSERT_EQ(owner.status, 200) << owner.body;
  EXPECT_TRUE(owner.json().contains("access_token"));
  Reply later = token_grant("password", {{"email", email}, {"password", "a-senha-certa"}});
  EXPECT_EQ(later.status, 200) << later.body;  // confirmed now, not "Email not confirmed"
}

// One path per service, each with a missing and then a wrong key. The key error must come before
// the route's own rules: /functions/v1/api/me also needs a signed-in user, yet the answer speaks
// of the key.
TEST(Auth, EveryServiceNeedsTheApiKey) {
  for (const std::string path : {"/rest/v1/products_public", "/auth/v1/health", "/functions/v1/api/me",
                                 "/storage/v1/object/orlumen/x/videos/a.mp4"}) {
    Reply none = get(env().url + path);
    EXPECT_EQ(none.status, 401) << path;
    EXPECT_EQ(none.json()["message"], "No API key found in request") << path;
    Reply wrong = get(env().url + path, {"apikey: " + env().anon + "x"});
    EXPECT_EQ(wrong.status, 401) << path;
    EXPECT_EQ(wrong.json()["message"], "Invalid API key") << path;
  }
}

TEST(Auth, ExpiredOrForgedTokensAreRefused) {
  User u = sign_up("expira");
  // Starting from the claims of a genuine token keeps everything else valid, so each refusal below
  // has a single cause: first the expiry, then the signature, then the role.
  auto claims = vrn::gw::jwt_verify(u.access, env().secret, vrn::gw::unix_now()).claims;
  claims["exp"] = vrn::gw::unix_now() - 5;
  std::string expired = vrn::gw::jwt_sign(claims, env().secret);
  Reply r = rest("GET", "reviews?select=rating", {"apikey: " + env().anon, "Authorization: Bearer " + expired});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["message"], "JWT expired");
  // Together with "message" these are the four fields of a PostgREST error. They must be there
  // even when the gateway refuses a request before any query runs.
  EXPECT_TRUE(r.json().contains("code") && r.json().contains("details") && r.json().contains("hint"));

  // The expiry is moved back into the future. Otherwise the forged token would be refused for its
  // age, and the check would say nothing about the signature.
  claims["exp"] = vrn::gw::unix_now() + 600;
  claims["role"] = "service_role";
  std::string forged = vrn::gw::jwt_sign(claims, "not-the-secret-not-the-secret-123456");
  EXPECT_EQ(rest("GET", "suggestions", {"apikey: " + env().anon, "Authorization: Bearer " + forged}).status, 401);
  claims["role"] = "postgres";  // a real database role that requests may not become
  // Signed with the right secret, so the signature holds and only the list of permitted roles can
  // stop it.
  std::string superuser = vrn::gw::jwt_sign(claims, env().secret);
  EXPECT_EQ(rest("GET", "suggestions", {"apikey: " + env().anon, "Authorization: Bearer " + superuser}).status, 401);
}

// ---------------------------------------------------------------------------
// Community data and row-level security

TEST(Community, UsersReadAndChangeOnlyTheirOwnReviewsAndSuggestions) {
  User a = sign_up("dona"), b = sign_up("outro");
  Reply saved = save_review(a, review_body(5));
  ASSERT_EQ(saved.status, 201) << saved.body;
  // The id arrives as a JSON number and is needed as text for the filters in the addresses below.
  std::string id = std::to_string(saved.json()[0]["id"].get<long long>());
  EXPECT_EQ(saved.json()[0]["status"], "pendente");
  ASSERT_EQ(suggest(a, "Ideia da usuária A").status, 201);
  ASSERT_EQ(suggest(b, "Ideia do usuário B").status, 201);

  // Row-level rules filter reads without raising an error: B gets a normal empty list for a
  // product that A has just reviewed, not a refusal.
  Reply b_reviews = rest("GET", "reviews?select=rating,body&product_id=eq.zeze-rera", as_user(b));
  EXPECT_EQ(b_reviews.json(), json::array());
  Reply b_suggestions = rest("GET", "suggestions?select=message&order=created_at.desc&limit=20", as_user(b));
  EXPECT_EQ(b_suggestions.json(), json::parse(R"([{"message":"Ideia do usuário B"}])"));
  EXPECT_EQ(rest("GET", "suggestions?select=message", as_anon()).status, 401);  // anonymous: no access at all

  // B's writes aimed at A's rows touch nothing.
  Reply patch = rest("PATCH", "reviews?id=eq." + id, as_user(b), R"({"body":"sabotagem sabotagem"})");
  EXPECT_EQ(patch.status, 204);
  EXPECT_EQ(patch.header("content-range"), "*/0");
  EXPECT_EQ(rest("DELETE", "reviews?id=eq." + id, as_user(b)).header("content-range"), "*/0");
  Reply mine = rest("GET", "reviews?select=body&id=eq." + id, as_user(a));
  EXPECT_EQ(mine.json()[0]["body"], "Funciona muito bem aqui.");

  // Nor can B write a row in A's name, or approve a review.
  json forged = review_body(1);
  forged["user_id"] = a.id;
  EXPECT_EQ(save_review(b, forged).status, 403);
  json approve = review_body(5);
  approve["status"] = "aprovada";
  Reply self_approve = save_review(a, approve);
  EXPECT_EQ(self_approve.status, 403);
  EXPECT_EQ(self_approve.json()["code"], "42501");
  // The filter decodes to "Ideia do usuário B", B's own row, with %C3%A1 as the UTF-8 form of á.
  // The row is visible and B's to read, so the 403 is about setting the status and not about whose
  // row it is.
  EXPECT_EQ(rest("PATCH", "suggestions?message=eq.Ideia%20do%20usu%C3%A1rio%20B", as_user(b),
                 R"({"status":"feita"})").status, 403);
}

TEST(Community, OthersSeeApprovedReviewsOnlyAndAnEditGoesBackToModeration) {
  User a = sign_up("moderada");
  // A product of its own keeps the public list and the statistics down to this one review. Other
  // tests write theirs for the fixed product in review_body.
  std::string product = new_product();
  json body = review_body(4);
  body["product_id"] = product;
  Reply saved = save_review(a, body);
  ASSERT_EQ(saved.status, 201) << saved.body;
  std::string id = std::to_string(saved.json()[0]["id"].get<long long>());
  // Runs the query afresh on each call and as an anonymous visitor, so the same lambda shows the
  // public view before approval, after it and after the edit.
  auto published = [&] {
    return rest("GET", "reviews_public?select=id,rating,title,body,display_name,reply,created_at&product_id=eq." +
                           product + "&order=created_at.desc&limit=50", as_anon()).json();
  };
  EXPECT_EQ(published(), json::array());
  // Without an approved review the statistics have no row for the product at all, rather than a
  // row with a total of zero.
  EXPECT_EQ(rest("GET", "review_stats?select=total,average&product_id=eq." + product, as_anon()).json(), json::array());

  // Approval goes through the service role, since the author may not set this status.
  Reply approve = rest("PATCH", "reviews?id=eq." + id, as_service(), R"({"status":"aprovada","reply":"Valeu!"})");
  ASSERT_EQ(approve.status, 204) << approve.body;
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0]["reply"], "Valeu!");
  // Both sides are parsed before they are compared, so 4.00 counts as a number and its written
  // decimals don't matter.
  EXPECT_EQ(rest("GET", "review_stats?select=total,average&product_id=eq." + product, as_anon()).json(),
            json::parse(R"([{"total":1,"average":4.00}])"));
  // The view has no such column, so asking for it is an error in the query (400) and not a
  // question of permission.
  EXPECT_EQ(rest("GET", "reviews_public?select=user_id", as_anon()).status, 400);  // authors stay hidden

  // The same user and product lead the save back to the existing row. The body carries no status,
  // so the return to "pendente" is the database's doing, and it takes the review out of the public
  // view at once.
  body["rating"] = 2;
  Reply edited = save_review(a, body);
  ASSERT_EQ(edited.status, 201);
  EXPECT_EQ(edited.json().size(), 1u);  // the same row, updated
  EXPECT_EQ(edited.json()[0]["id"], saved.json()[0]["id"]);
  EXPECT_EQ(edited.json()[0]["status"], "pendente");
  EXPECT_EQ(published(), json::array());
}

// Counts through the whole quota of ten: the remaining number is 10 before the first suggestion
// and 0 after the tenth. The refused eleventh doesn't push it below zero.
TEST(Community, TheEleventhSuggestionOfADayIsRefusedByTheTrigger) {
  User u = sign_up("limite");
  Reply left = rest("POST", "rpc/suggestions_left_today", as_user(u), "{}");
  EXPECT_EQ(left.status, 200);
  // The procedure returns a bare number, so the whole reply body is the text 10, with no object or
  // array around it.
  EXPECT_EQ(left.body, "10");
  // ASSERT rather than EXPECT, because the eleventh is only the eleventh if all ten before it were
  // stored.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(suggest(u, "Sugestão número " + std::to_string(i)).status, 201) << i;
  Reply eleventh = suggest(u, "Sugestão número 11");
  EXPECT_EQ(eleventh.status, 400);
  // P0001 is the code PostgreSQL gives to an exception raised by a function, which sets this
  // refusal apart from a failed check constraint (23514).
  EXPECT_EQ(eleventh.json()["code"], "P0001");
  EXPECT_EQ(eleventh.json()["message"], "limite de 10 sugestões por dia");
  EXPECT_EQ(rest("POST", "rpc/suggestions_left_today", as_user(u), "{}").body, "0");
  // Somebody else still may.
  EXPECT_EQ(suggest(sign_up("limite2"), "Outra pessoa, outra cota").status, 201);
}

TEST(Community, RefusedChecksAnswerWithPostgresMessages) {
  User u = sign_up("checks");
  // Ratings 6 and 0 try both ends of the allowed range, and the texts are too short for their
  // columns. As every one of these writes fails, the user still has no review when the duplicate
  // check below stores the first.
  struct Case {
    Reply reply;
    std::string constraint;
  } cases[] = {
      {save_review(u, review_body(6)), "reviews_rating_check"},
      {save_review(u, review_body(0)), "reviews_rating_check"},
      {save_review(u, review_body(5, "curto")), "reviews_body_check"},
      {suggest(u, "abc"), "suggestions_message_check"},
      {rest("POST", "suggestions", as_user(u), R"({"kind":"reclamacao","message":"tipo que não existe"})"),
       "suggestions_kind_check"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, 400) << c.reply.body;
    auto j = c.reply.json();
    EXPECT_EQ(j["code"], "23514") << c.reply.body;
    // A search instead of a full comparison: PostgreSQL's message also names the table, and only
    // the constraint's name differs from case to case.
    EXPECT_NE(j["message"].get<std::string>().find("violates check constraint \"" + c.constraint + "\""),
              std::string::npos)
        << c.reply.body;
    EXPECT_TRUE(j.contains("details") && j.contains("hint"));
  }
  // A second review without the conflict target is a duplicate, in PostgreSQL's words.
  ASSERT_EQ(save_review(u, review_body(4)).status, 201);
  // Without on_conflict and merge-duplicates the same pair of user and product is a plain insert,
  // so it hits the unique constraint that save_review normally resolves into an update.
  Reply dup = rest("POST", "reviews", as_user(u), review_body(3).dump());
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json()["code"], "23505");
  EXPECT_EQ(dup.json()["message"], "duplicate key value violates unique constraint \"reviews_user_product_key\"");
}

TEST(Rest, MalformedQueriesAndInjectionAttemptsAreRefusedCleanly) {
  User u = sign_up("injecao");
  // One stored row makes the later checks meaningful: a filter whose value escaped into the SQL as
  // "or true" would return it, whereas an empty table would hide the difference.
  ASSERT_EQ(suggest(u, "Uma sugestão qualquer").status, 201);
  // The codes show where each query stops. PGRST100 means it could not be parsed, PGRST205 that no
  // such table is exposed, 42703 that PostgreSQL knows no such column, and 22P02 that a value
  // doesn't fit the column's type. For instance message%22%2Cuser_id%2C%22x decodes to
  // message",user_id,"x and must end as an unknown column, not as a closed quote followed by more
  // columns.
  struct Case {
    std::string path;
    long status;
    std::string code;
  } cases[] = {
      {"suggestions?select=nao_existe", 400, "42703"},
      {"suggestions?nao_existe=eq.1", 400, "42703"},
      {"suggestions?order=nao_existe.desc", 400, "42703"},
      {"suggestions?select=message%22%2Cuser_id%2C%22x", 400, "42703"},
      {"suggestions?select=(select%20pg_sleep(1))", 400, "PGRST100"},
      {"suggestions;drop%20table%20suggestions", 404, "PGRST205"},
      {"suggestions%22%20where%201=1;--", 404, "PGRST205"},
      {"pg_catalog.pg_authid", 404, "PGRST205"},
      {"auth.users", 404, "PGRST205"},
      {"suggestions?id=eq.abc", 400, "22P02"},
      {"suggestions?id=gt", 400, "PGRST100"},
      {"suggestions?id=between.1.2", 400, "PGRST100"},
      {"suggestions?limit=1;select", 400, "PGRST100"},
      {"suggestions?order=id%3Bdelete", 400, "42703"},
  };
  for (const auto& c : cases) {
    Reply r = rest("GET", c.path, as_user(u));
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.json()["code"], c.code) << c.path << " " << r.body;
  }
  // Values are data, never SQL.
  Reply quoted = rest("GET", "suggestions?select=message&message=eq.x%27%20or%20%271%27=%271", as_user(u));
  EXPECT_EQ(quoted.status, 200);
  EXPECT_EQ(quoted.json(), json::array());
  // The second list entry is the quoted text x') or true--, whose quotes keep its closing bracket
  // from ending the list. The single result comes from the first entry, ideia.
  Reply in_list = rest("GET", "suggestions?select=message&kind=in.(ideia,%22x%27)%20or%20true--%22)", as_user(u));
  EXPECT_EQ(in_list.status, 200);
  EXPECT_EQ(in_list.json().size(), 1u);
  Reply weird = suggest(u, "'); DELETE FROM suggestions; --");
  EXPECT_EQ(weird.status, 201);
  // Ascending by creation time puts the odd message second, after the one stored at the start.
  // That both rows are there also shows that the DELETE in its text never ran.
  Reply back = rest("GET", "suggestions?select=message&order=created_at.asc", as_user(u));
  ASSERT_EQ(back.json().size(), 2u);
  EXPECT_EQ(back.json()[1]["message"], "'); DELETE FROM suggestions; --");
  // Unknown procedure.
  Reply fn = rest("POST", "rpc/nao_existe", as_user(u), "{}");
  EXPECT_EQ(fn.status, 404);
  EXPECT_EQ(fn.json()["code"], "PGRST202");
}

TEST(Rest, ReadsSupportObjectRepliesCountsAndOffsets) {
  User u = sign_up("leituras");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(suggest(u, "Leitura " + std::to_string(i)).status, 201);
  auto h = as_user(u);
  h.push_back("Prefer: count=exact");
  // Descending order is 2, 1, 0. Offset 1 skips "Leitura 2" and limit 2 takes the other two, so
  // the range counts rows from zero as 1-2. The total of 3 after the slash comes from count=exact
  // and ignores the limit.
  Reply r = send({"GET", env().url + "/rest/v1/suggestions?select=message&order=message.desc&limit=2&offset=1", h});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), json::parse(R"([{"message":"Leitura 1"},{"message":"Leitura 0"}])"));
  EXPECT_EQ(r.header("content-range"), "1-2/3");
  auto one = as_user(u);
  // This media type asks for a bare object in place of an array, which is possible only if exactly
  // one row matches. The filtered query has one; the unfiltered one has three and gets 406.
  one.push_back("Accept: application/vnd.pgrst.object+json");
  EXPECT_EQ(send({"GET", env().url + "/rest/v1/suggestions?select=message&message=eq.Leitura%202", one}).json(),
            json::parse(R"({"message":"Leitura 2"})"));
  EXPECT_EQ(send({"GET", env().url + "/rest/v1/suggestions?select=message", one}).status, 406);
  // A null can't be matched with eq, so is.null and not.is.null are tried as a pair: no suggestion
  // here has a note, hence all three rows and then none.
  EXPECT_EQ(rest("GET", "suggestions?select=message&admin_note=is.null", as_user(u)).json().size(), 3u);
  EXPECT_EQ(rest("GET", "suggestions?select=message&admin_note=not.is.null", as_user(u)).json(), json::array());
  EXPECT_EQ(rest("GET", "suggestions?select=message&message=in.(Leitura%200,Leitura%202)&order=message", as_user(u)).json(),
            json::parse(R"([{"message":"Leitura 0"},{"message":"Leitura 2"}])"));
  EXPECT_EQ(rest("GET", "products_public?select=id,name,tagline,coming_soon,kind,bundle_id&order=sort", as_anon()).status,
            200);
}

// An empty array is a valid body and not an error: both forms of reply answer 201, one with a
// count of zero and the other with an empty list. The reads at the end confirm that no row with
// default values slipped in.
TEST(Rest, AnEmptyListOfRowsWritesNothing) {
  User u = sign_up("vazia");
  Reply minimal = rest("POST", "suggestions", as_user(u), "[]", "return=minimal");
  EXPECT_EQ(minimal.status, 201) << minimal.body;
  EXPECT_EQ(minimal.header("content-range"), "*/0");
  Reply shown = rest("POST", "reviews?on_conflict=user_id,product_id", as_user(u), "[]",
                     "resolution=merge-duplicates,return=representation");
  EXPECT_EQ(shown.status, 201) << shown.body;
  EXPECT_EQ(shown.json(), json::array());
  EXPECT_EQ(rest("GET", "suggestions?select=id", as_user(u)).json(), json::array());
  EXPECT_EQ(rest("GET", "reviews?select=id", as_user(u)).json(), json::array());
}

// ---------------------------------------------------------------------------
TEST(Community, AReviewOfAProductTheCatalogueDoesNotShowIsRefusedLikeAnyRefusedWrite) {
  User u = sign_up("sem-produto");
  // Two products that differ in visibility. The hidden one exists in the database, so together
  // with an invented id the cases cover both a product that is absent and one that is merely not
  // shown.
  std::string shown = new_product(), hidden = new_product(false);
  // The shape of other refused writes: here a review that approves itself.
  json approving = review_body(5);
  approving["product_id"] = shown;
  approving["status"] = "aprovada";
  // This reply becomes the yardstick for the cases below. It is refused, so it stores nothing, and
  // the valid save after it still creates the user's first review of the product.
  Reply refused_write = save_review(u, approving);
  ASSERT_EQ(refused_write.status, 403) << refused_write.body;

  json mine = review_body(5);
  mine["product_id"] = shown;
  Reply saved = save_review(u, mine);
  ASSERT_EQ(saved.status, 201) << saved.body;
  std::string id = std::to_string(saved.json()[0]["id"].get<long long>());

  // The lambdas are called on the spot, so each entry holds the finished reply. All three must
  // look like the policy refusal above, so a caller can't tell from the answer whether a hidden
  // product exists.
  struct Case {
    std::string what;
    Reply reply;
  } cases[] = {
      {"a new review of a product that does not exist",
       [&] { json b = review_body(4); b["product_id"] = "nao-existe-" + shown; return save_review(u, b); }()},
      {"a new review of a hidden product",
       [&] { json b = review_body(4); b["product_id"] = hidden; return save_review(u, b); }()},
      {"a review moved onto a product that does not exist",
       rest("PATCH", "reviews?id=eq." + id, as_user(u), json{{"product_id", "nao-existe-" + shown}}.dump())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, refused_write.status) << c.what << ": " << c.reply.body;
    json j = c.reply.json(), like = refused_write.json();
    EXPECT_EQ(j["code"], like["code"]) << c.what;
    EXPECT_EQ(j["message"], "new row violates row-level security policy for table \"reviews\"") << c.what;
    // Compares the names of the fields and not their values. The json type keeps its keys sorted,
    // so the two lists can be compared directly, whatever order the replies used.
    std::vector<std::string> keys, want;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    for (auto& [k, v] : like.items()) want.push_back(k);
    EXPECT_EQ(keys, want) << c.what;
  }
  // The refused move must leave the review where it was, on the visible product.
  EXPECT_EQ(rest("GET", "reviews?select=product_id&id=eq." + id, as_user(u)).json()[0]["product_id"], shown);
  // Read with the service role: for the user, an empty list might only mean that the row is out of
  // sight.
  EXPECT_EQ(rest("GET", "reviews?select=id&product_id=eq." + hidden, as_service()).json(), json::array());
}

// Server operations and packages

TEST(Packages, PublishedFilesAreListedWithDigestsAndAnswerAPlainGet) {
  fs::path dir = fs::temp_directory_path() / ("vrn-pkg-" + vrn::gw::random_token(6));
  // Each run gets its own directory with a random name, so tests running side by side don't
  // overwrite each other's source files.
  fs::create_directories(dir);
  std::string product = "pacote-" + vrn::gw::to_lower_ascii(vrn::gw::random_token(5));
  // The token may contain underscores; they are replaced after the lower-casing, so the finished
  // id holds neither capitals nor underscores.
  std::replace(product.begin(), product.end(), '_', 'x');
  std::string payload(70000, '\0');
  // Fills the file with bytes of every value, zero included: 0, 7, 14 and so on, wrapping at 256,
  // so index 37 gives 259 and is stored as 3. A transfer that stopped at a zero byte or treated
  // the content as text would change it.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::ofstream(dir / "plugin.zip", std::ios::binary) << payload;
  std::ofstream(dir / "VERSION") << "1.4.2\n";
  // Runs the gateway program's publish command through the shell and returns its result, zero for
  // success. The paths are in single quotes because they come from the environment; both files are
  // passed, and the release lists them in that order.
  auto publish = [&](const std::string& version) {
    std::string cmd = "'" + env().var("VRN_BACKEND_GATEWAY") + "' publish --config '" +
                      env().var("VRN_BACKEND_GATEWAY_CONFIG") + "' " + product + " " + version + " windows '" +
                      (dir / "plugin.zip").string() + "' '" + (dir / "VERSION").string() + "' > /dev/null";
    return std::system(cmd.c_str());
  };
  ASSERT_EQ(publish("1.4.2"), 0);
  // The version is part of the path under which the files are kept, so a value that climbs out of
  // its folder must make the command fail.
  EXPECT_NE(publish("../x"), 0);

  User u = sign_up("pacotes");
  Reply d = post_json(env().url + "/functions/v1/api/download", {{"product", product}, {"platform", "windows"}},
                      as_user(u));
  ASSERT_EQ(d.status, 200) << d.body;
  auto rel = d.json();
  EXPECT_EQ(rel["version"], "1.4.2");
  ASSERT_EQ(rel["files"].size(), 2u);
  EXPECT_EQ(rel["files"][0]["name"], "plugin.zip");
  EXPECT_EQ(rel["files"][0]["size"], payload.size());
  EXPECT_EQ(rel["files"][0]["sha256"], vrn::gw::sha256_hex(payload));
  // The address carries its own permission in its token, so it has to work without an API key or a
  // sign-in.
  Reply file = get(rel["files"][0]["url"].get<std::string>());  // no headers at all
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, payload);
  EXPECT_EQ(get(rel["files"][1]["url"].get<std::string>()).body, "1.4.2\n");
  // A link for one file does not open another.
  std::string other = rel["files"][0]["url"].get<std::string>();
  // Swaps only the file name, ten characters long, and leaves the token as it is. The other file
  // does exist in the release, so the 400 comes from a token that was made for a different path.
  other.replace(other.find("plugin.zip"), 10, "VERSION");
  EXPECT_EQ(get(other).status, 400);

  // A second release of the same product, after which the product list must name the newer one as
  // the latest.
  ASSERT_EQ(publish("1.5.0"), 0);
  Reply me = post_json(env().url + "/functions/v1/api/me", json::object(), as_user(u));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["email"], u.email);
  bool found = false;
  // Kept in a named variable so that the products array belongs to an object that lives as long as
  // the loop. A range-for over part of a temporary could be left with a dangling reference.
  json me_body = me.json();
  for (const auto& p : me_body["products"])
    if (p["id"] == product) {
      found = true;
      EXPECT_EQ(p["latest_version"], "1.5.0");
    }
  EXPECT_TRUE(found) << me.body;

  EXPECT_EQ(post_json(env().url + "/functions/v1/api/download", {{"product", product}}, as_anon()).status, 401);
  Reply missing = post_json(env().url + "/functions/v1/api/download",
                            {{"product", "nao-existe"}, {"platform", "windows"}}, as_user(u));
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.json()["message"].get<std::string>().empty());
  fs::remove_all(dir);
}

// Hides a published product and shows it again, trying the same user link in each state. The link
// is obtained while the product is visible, so its later refusal can only come from a check made
// when the file is fetched.
TEST(Packages, AHiddenProductsFilesAreServedToTheStaffOnly) {
  fs::path dir = fs::temp_directory_path() / ("vrn-pkg-" + vrn::gw::random_token(6));
  fs::create_directories(dir);
  std::string product = new_product();
  std::string payload = "conteudo do pacote " + product;
  std::ofstream(dir / "plugin.zip", std::ios::binary) << payload;
  std::string cmd = "'" + env().var("VRN_BACKEND_GATEWAY") + "' publish --config '" +
                    env().var("VRN_BACKEND_GATEWAY_CONFIG") + "' " + product + " 2.0.0 windows '" +
                    (dir / "plugin.zip").string() + "' > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The source files can go as soon as the command has finished: what is served below is the
  // gateway's own copy.
  fs::remove_all(dir);
  User u = sign_up("escondido");
  auto download = [&](const std::vector<std::string>& who) {
    return post_json(env().url + "/functions/v1/api/download", {{"product", product}, {"platform", "windows"}}, who);
  };
  // Asks again on every call, so it reflects the visibility of that moment. It returns false both
  // for an empty list and for one that names other products only.
  auto listed = [&] {
    json me = post_json(env().url + "/functions/v1/api/me", json::object(), as_user(u)).json();
    for (const auto& p : me["products"])
      if (p["id"] == product) return true;
    return false;
  };
  // ASSERT_EQ returns from the function it stands in, here the lambda, which must therefore return
  // void. A failure is recorded, but it doesn't end the surrounding test.
  auto set_visible = [&](bool v) {
    ASSERT_EQ(rest("PATCH", "products?id=eq." + product, as_service(), json{{"visible", v}}.dump()).status, 204);
  };
  Reply before = download(as_user(u));
  ASSERT_EQ(before.status, 200) << before.body;
  std::string user_link = before.json()["files"][0]["url"];
  ASSERT_EQ(get(user_link).body, payload);
  ASSERT_TRUE(listed());

  set_visible(false);
  EXPECT_FALSE(listed());
  Reply refused = download(as_user(u));
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_EQ(get(user_link).status, 404) << "a link handed out before the hiding still served the file";

  // The staff fetch the release and its files, through the operation and through a signed link.
  Reply staff = download(as_service());
  ASSERT_EQ(staff.status, 200) << staff.body;
  std::string staff_link = staff.json()["files"][0]["url"];
  EXPECT_EQ(get(staff_link).body, payload);
  // The path spells out how packages are stored: product, platform, version, then file name.
  // Signing it directly must lead to the same bytes as the link that the download operation hands
  // out.
  Reply signed_by_staff = post_json(env().url + "/storage/v1/object/sign/packages/" + product + "/windows/2.0.0/plugin.zip",
                                    {{"expiresIn", 60}}, as_service());
  ASSERT_EQ(signed_by_staff.status, 200) << signed_by_staff.body;
  EXPECT_EQ(get(env().url + "/storage/v1" + signed_by_staff.json()["signedURL"].get<std::string>()).body, payload);
  // A staff link's token is no staff key.
  std::string token = staff_link.substr(staff_link.find("token=") + 6);
  EXPECT_EQ(rest("GET", "products?select=id", {"apikey: " + env().anon, "Authorization: Bearer " + token}).status, 401);

  set_visible(true);  // shown again: the user's link serves again until it expires
  EXPECT_EQ(get(user_link).body, payload);
}

// ---------------------------------------------------------------------------
// Storage

namespace {
// The user and the path are separate so that a test can upload as one person into another's
// folder. With upsert an existing object is replaced; without it the service answers 409.
Reply upload(const User& u, const std::string& path, const std::string& data, bool upsert = true) {
  auto h = as_user(u);
  h.push_back("Content-Type: video/mp4");
  if (upsert) h.push_back("x-upsert: true");
  return send({"POST", env().url + "/storage/v1/object/orlumen/" + path, h, data, true});
}
// Asks for a link that is valid for the given number of seconds. The signedURL in the reply is
// relative, so callers put the gateway address and /storage/v1 in front of it.
Reply sign(const User& u, const std::string& path, int seconds) {
  return post_json(env().url + "/storage/v1/object/sign/orlumen/" + path, {{"expiresIn", seconds}}, as_user(u));
}
}  // namespace

TEST(Storage, OwnerPathsAreEnforcedByTheService) {
  User a = sign_up("dono"), b = sign_up("intruso");
  // The first part of the path is the owner's id, and the write rules go by it: A may write below
  // this folder and B may not.
  std::string path = a.id + "/videos/clip.mp4";
  Reply up = upload(a, path, "conteudo-do-video");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json()["Key"], "orlumen/" + path);
  // The object exists by now, so an upload without upsert is a conflict even for its owner, and
  // the content stays as it was until the next line replaces it.
  EXPECT_EQ(upload(a, path, "de novo", false).status, 409);
  EXPECT_EQ(upload(a, path, "versao-2").status, 200);

  Reply intrude = upload(b, a.id + "/videos/clip.mp4", "sobrescrito");
  EXPECT_EQ(intrude.status, 403) << intrude.body;
  EXPECT_EQ(upload(b, a.id + "/models/novo.glb", "x").status, 403);
  Reply del = send({"DELETE", env().url + "/storage/v1/object/orlumen/" + path, as_user(b)});
  // For a delete, B gets "not found" and not "forbidden", unlike the uploads above.
  EXPECT_EQ(del.status, 404);
  auto bulk_h = as_user(b);
  bulk_h.push_back("Content-Type: application/json");
  // The bulk form answers with the list of what it removed. For B that list is empty, and the
  // request isn't treated as an error.
  Reply bulk = send({"DELETE", env().url + "/storage/v1/object/orlumen", bulk_h,
                     json{{"prefixes", {path}}}.dump(), true});
  EXPECT_EQ(bulk.json(), json::array());

  // Reading (and so signing) other players' files is allowed; the bytes are A's latest.
  Reply s = sign(b, path, 60);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(get(env().url + "/storage/v1" + s.json()["signedURL"].get<std::string>()).body, "versao-2");

  // These paths start with A's own id, so the ownership rule alone would let them through. They
  // are refused for their form: one contains a parent step and the other an empty part.
  for (const std::string bad : {a.id + "/../" + b.id + "/x.mp4", a.id + "//x.mp4"})
    EXPECT_EQ(upload(a, bad, "x").status, 400) << bad;

  Reply gone = send({"DELETE", env().url + "/storage/v1/object/orlumen/" + path, as_user(a)});
  EXPECT_EQ(gone.status, 200);
  // The row has to go with the object: once it is deleted, even its owner can't have a link signed
  // for it.
  EXPECT_EQ(sign(a, path, 60).status, 404);
}

TEST(Storage, SignedAddressesServeRangesWithCorsAndStopWhenExpired) {
  User a = sign_up("links");
  std::string path = a.id + "/videos/range.mp4";
  // Sixteen bytes, each at a known position. Ranges count from zero and include both ends, so 2-5
  // is "2345", -3 is the last three bytes "def", and 99- begins past the end and gives 416 with
  // the real size.
  ASSERT_EQ(upload(a, path, "0123456789abcdef").status, 200);
  Reply s = sign(a, path, 600);
  ASSERT_EQ(s.status, 200);
  std::string url = env().url + "/storage/v1" + s.json()["signedURL"].get<std::string>();

  Reply part = get(url, {"Range: bytes=2-5", "Origin: http://example.test"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.header("content-range"), "bytes 2-5/16");
  EXPECT_EQ(part.header("access-control-allow-origin"), "*");
  EXPECT_EQ(part.header("content-type"), "video/mp4");
  EXPECT_EQ(get(url, {"Range: bytes=-3"}).body, "def");
  Reply beyond = get(url, {"Range: bytes=99-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */16");

  // A browser sends this question before the real request and adds no API key to it, so it must be
  // answered without one.
  Reply pre = send({"OPTIONS", url, {"Origin: http://example.test", "Access-Control-Request-Method: GET",
                                     "Access-Control-Request-Headers: range"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_NE(pre.header("access-control-allow-methods").find("GET"), std::string::npos);

  // A link of one second stops working once its second is over.
  Reply brief = sign(a, path, 1);
  ASSERT_EQ(brief.status, 200);
  std::string brief_url = env().url + "/storage/v1" + brief.json()["signedURL"].get<std::string>();
  Reply late = get(brief_url);
  // Polls every 100 milliseconds until the link stops serving. The 60 seconds only keep the test
  // from running on if it never does; a fixed sleep would either waste time or be too short on a
  // slow machine.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       late.status == 200 && std::chrono::steady_clock::now() < until; late = get(brief_url))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.json()["message"], "jwt expired");
  std::string tampered = url.substr(0, url.size() - 2) + (url.back() == 'A' ? "BB" : "AA");
  EXPECT_EQ(get(tampered).status, 400);
}

TEST(Storage, APublicBucketIsReadWithASingleDatabaseConnection) {
  // The read of a public object must give back the connection that checked the bucket
  // before it takes one for the object's row: otherwise as many readers as connections
  // wait on each other for good.
  std::string bucket = "publico-" + vrn::gw::to_lower_ascii(vrn::gw::random_token(6));
  std::replace(bucket.begin(), bucket.end(), '_', 'x');
  const auto& e = env();
  // The bucket is written straight into the database, as the service role. The parameter is used
  // twice, so the id and the name are the same.
  vrn::gw::Conn db(db_conninfo());
  db.exec("SET ROLE service_role");
  db.exec("INSERT INTO storage.buckets (id, name, public) VALUES ($1, $1, true)", {bucket});
  auto h = as_service();
  h.push_back("Content-Type: text/plain");
  ASSERT_EQ(send({"POST", e.url + "/storage/v1/object/" + bucket + "/aberto.txt", h, "para todos", true}).status, 200);

  ExtraGateway one({"db_pool=1"});
  // The read runs in a thread of its own so that the test can give up waiting. A direct call would
  // hang along with the gateway.
  auto answer = std::async(std::launch::async, [&] {
    return get(one.url + "/storage/v1/object/public/" + bucket + "/aberto.txt", key_only());
  });
  bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // This has to come before the ASSERT. The future from std::async waits for its thread when it is
  // destroyed, so leaving the test with the request still stuck would block forever; killing the
  // gateway breaks the connection and lets the thread finish.
  if (!answered) kill(one.pid, SIGKILL);  // a gateway stuck that way cannot stop on its own
  ASSERT_TRUE(answered) << "the public read never answered";
  Reply r = answer.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "para todos");

  // The object is removed before the bucket that contains it, so the bucket's row is deleted only
  // once it is empty.
  send({"DELETE", e.url + "/storage/v1/object/" + bucket + "/aberto.txt", as_service()});
  db.exec("DELETE FROM storage.buckets WHERE id = $1", {bucket});
}

TEST(Storage, NamesTheDiskCannotHoldAreRefusedWithoutShowingTheStorageFolder) {
  User a = sign_up("nomes");
  // Prepares two clashes on disk: "cena" exists as a file, and "pasta" exists as a folder because
  // it holds another file.
  ASSERT_EQ(upload(a, a.id + "/cena", "arquivo").status, 200);
  ASSERT_EQ(upload(a, a.id + "/pasta/cena", "arquivo").status, 200);
  // The first name needs a file to act as a folder, the second needs a folder to act as a file,
  // and the third is 300 characters long where common file systems stop at 255 bytes. Each is
  // valid as an address and fails only when it reaches the disk.
  for (const std::string name : {a.id + "/cena/dentro", a.id + "/pasta", a.id + "/" + std::string(300, 'x')}) {
    Reply r = upload(a, name, "outro");
    EXPECT_EQ(r.status, 400) << name << " " << r.body;
    EXPECT_EQ(r.json()["error"], "InvalidKey") << r.body;
    EXPECT_EQ(r.body.find(env().var("VRN_BACKEND_STATE_DIR")), std::string::npos) << r.body;
    EXPECT_EQ(sign(a, name, 60).status, 404) << name;  // no row left behind
  }
  // The failed upload to "pasta" must not have replaced the folder or touched the file inside it.
  EXPECT_EQ(get(env().url + "/storage/v1/object/authenticated/orlumen/" + a.id + "/pasta/cena", as_user(a)).body,
            "arquivo");
}

// ---------------------------------------------------------------------------
// Hostile bodies

TEST(Hostile, DeeplyNestedBodiesAreRefusedAndTheServiceKeepsAnswering) {
  User u = sign_up("aninhado");
  // The brackets are balanced, so this is correct JSON and only its depth of 100000 is at issue. A
  // parser that calls itself for every level could run out of stack and take the whole process
  // down.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string email = unique_email("aninhado");
  // Each service reports errors in its own form, so a case also names the field that holds the
  // code: "error_code" for accounts, "code" for table requests.
  struct Case {
    std::string method, path, body, code_key, code;
    std::vector<std::string> who;
  } cases[] = {
      {"POST", "/auth/v1/signup",
       R"({"email":")" + email + R"(","password":"segredo-123","data":{"a":)" + deep + "}}", "error_code", "bad_json",
       key_only()},
      {"PUT", "/auth/v1/user", R"({"data":{"a":)" + deep + "}}", "error_code", "bad_json", as_user(u)},
      {"POST", "/rest/v1/suggestions", R"({"kind":"ideia","source":"launcher","message":)" + deep + "}", "code",
       "PGRST102", as_user(u)},
      {"PATCH", "/rest/v1/suggestions?id=eq.0", R"({"message":)" + deep + "}", "code", "PGRST102", as_user(u)},
  };
  for (auto& c : cases) {
    c.who.push_back("Content-Type: application/json");
    Reply r = send({c.method, env().url + c.path, c.who, c.body, true});
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path;
    EXPECT_EQ(r.json()[c.code_key], c.code) << c.path << " " << r.body.substr(0, 200);
    // Asked after every body, so a crash is pinned to the request that caused it. It is an ASSERT
    // because the remaining cases mean nothing once the service is gone.
    ASSERT_EQ(get(env().url + "/auth/v1/health", key_only()).status, 200) << "after " << c.method << " " << c.path;
  }
  // Ordinary nesting still goes through.
  std::string some = std::string(40, '[') + "1" + std::string(40, ']');
  // Forty levels are accepted, which shows that the refusals above come from a depth limit and not
  // from a ban on nested arrays. dump() writes no blanks, so the stored value can be compared with
  // the text that was sent.
  Reply fine = send({"PUT", env().url + "/auth/v1/user", as_user(u), R"({"data":{"a":)" + some + "}}", true});
  EXPECT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(fine.json()["user_metadata"]["a"].dump(), some);
}

TEST(Hostile, MalformedTokensAreRefusedAsTokensByEveryService) {
  auto b64 = [](const std::string& s) { return vrn::gw::base64url_encode(s); };
  // Claims that would grant the service role for a very long time, so nothing in this part gives a
  // reason for refusal.
  std::string claims = b64(R"({"role":"service_role","exp":9999999999})");
  // Puts a genuine HMAC-SHA256 signature, made with the real secret, over whatever header it is
  // given. The signature therefore fits, and only the header's content can make the token invalid.
  auto signed_with = [&](const std::string& header) {
    std::string input = b64(header) + "." + claims;
    return input + "." + b64(vrn::gw::hmac_sha256(env().secret, input));
  };
  // The headers go from no algorithm and a different one to "alg" as a number, "alg" as a list, a
  // header that is an array, and one that isn't JSON. The odd types matter because code that
  // expects a string there may throw, and that must still end as a refused token and not as a
  // server error.
  const std::string tokens[] = {
      b64(R"({"alg":"none","typ":"JWT"})") + "." + claims + ".",
      signed_with(R"({"alg":"HS512","typ":"JWT"})"),
      signed_with(R"({"alg":1,"typ":"JWT"})"),
      signed_with(R"({"alg":["HS256"]})"),
      signed_with(R"(["alg","HS256"])"),
      b64("not json") + "." + claims + ".AAAA",
  };
  User u = sign_up("tokens");
  std::string object = u.id + "/videos/token.mp4";
  // The object really exists, so the storage check below can't get its error from a missing file.
  ASSERT_EQ(upload(u, object, "bytes").status, 200);
  for (const auto& t : tokens) {
    std::vector<std::string> who = {"apikey: " + env().anon, "Authorization: Bearer " + t};
    Reply r = rest("GET", "suggestions", who);
    EXPECT_EQ(r.status, 401) << t << " " << r.body;
    EXPECT_EQ(r.json()["code"], "PGRST301") << r.body;
    // Even a refusal needs this header, or a browser would keep the error from the page that made
    // the request.
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    Reply a = get(env().url + "/auth/v1/user", who);
    EXPECT_EQ(a.status, 401) << t << " " << a.body;
    EXPECT_EQ(a.json()["error_code"], "bad_jwt") << a.body;
    // Here the token goes in the address and no header is sent, which is how signed links are
    // used. Storage answers with 400 where the other two services answer with 401.
    Reply s = get(env().url + "/storage/v1/object/sign/orlumen/" + object + "?token=" + t);
    EXPECT_EQ(s.status, 400) << t << " " << s.body;
    EXPECT_EQ(s.json()["error"], "InvalidJWT") << s.body;
  }
}

// The token in these links is invalid on purpose. A failed verification still redirects, with its
// result after the "#", so the choice of address can be tested without a mail.
TEST(Hostile, AMailLinkRedirectsOnlyToAnAddressItCanWriteIntoTheReply) {
  ExtraGateway site({"site_url=http://site.test"});
  // The first address lies on the configured site and is kept. The second is on another host and
  // gives way to the site's own address. The third decodes to a line break followed by a cookie
  // header, and falls back in the same way.
  struct Case {
    std::string redirect, location_prefix;
  } cases[] = {
      {"http%3A%2F%2Fsite.test%2Fconta", "http://site.test/conta#"},
      {"http%3A%2F%2Fevil.test%2F", "http://site.test#"},
      // A line break cannot go into a header: the reply fell back to no address at all.
      {"http%3A%2F%2Fsite.test%2F%0D%0ASet-Cookie%3A%20x%3D1", "http://site.test#"},
  };
  for (const auto& c : cases) {
    Reply r = get(site.url + "/auth/v1/verify?type=signup&token=nao-vale&redirect_to=" + c.redirect);
    EXPECT_EQ(r.status, 303) << c.redirect;
    // rfind with position 0 looks only at the start of the text, so this asks whether the address
    // begins with the prefix. What follows the "#" is left open.
    EXPECT_EQ(r.header("location").rfind(c.location_prefix, 0), 0u) << c.redirect << " -> " << r.header("location");
    EXPECT_EQ(r.header("set-cookie"), "");
  }
}
