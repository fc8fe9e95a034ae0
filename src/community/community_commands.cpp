// The community commands: the public catalogue, reviews with their statistics
// and the user's own review, and the user's suggestions.
#include "community/community_commands.h"

#include "account/text.h"
#include "main/command.h"

namespace vrn {
namespace community {

using account::fresh_session;
using account::rest_request;
using account::session_path;
using account::trim_unicode;
using account::char_count;

namespace {
// Queries answer with an array of rows even where one row is wanted. Gives the first row, or null
// for an empty array or a reply that is no array.
OJson first_or_null(const OJson& rows) {
  if (rows.is_array() && !rows.empty()) return rows[0];
  return nullptr;
}
}  // namespace

// Keeps a product id from altering the query it is pasted into: "a&b" becomes "a%26b", so the "&"
// cannot start another parameter. Works on bytes, so "é" becomes "%C3%A9".
std::string encode_product(const std::string& product) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes above 0x7F; a
  // negative char would index outside the hex table.
  for (unsigned char c : product) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Passes no session path, so the catalogue is asked for without the user's session.
Expected<OJson, std::string> products(const Backend& b) {
  return rest_request(b, std::nullopt, "GET", "products_public?select=id,name,tagline,coming_soon,kind,bundle_id&order=sort",
                      std::nullopt, std::nullopt);
}

// Makes three requests one after the other and joins them into one object. A failure of the list
// or of the statistics is returned as the whole answer; only the user's own review may fail
// without ending the call.
Expected<OJson, std::string> reviews(const Backend& b, const std::string& product) {
  using R = Expected<OJson, std::string>;
  // Encoded once here, since all three queries place the id in their address.
  std::string p = encode_product(product);
  auto list = rest_request(
      b, std::nullopt, "GET",
      "reviews_public?select=id,rating,title,body,display_name,reply,created_at&product_id=eq." + p +
          "&order=created_at.desc&limit=50",
      std::nullopt, std::nullopt);
  if (!list) return list;
  auto stats = rest_request(b, std::nullopt, "GET", "review_stats?select=total,average&product_id=eq." + p,
                            std::nullopt, std::nullopt);
  if (!stats) return stats;
  // The own review is optional: signed out, or any failure, gives null.
  auto mine = rest_request(b, session_path(), "GET",
                           "reviews?select=rating,title,body,display_name,status,reply,updated_at&product_id=eq." + p,
                           std::nullopt, std::nullopt);
  // An ordered object keeps members in the order they are assigned, so the answer reads list,
  // mine, stats.
  OJson out;
  out["list"] = std::move(list.value());
  out["mine"] = mine ? first_or_null(mine.value()) : OJson(nullptr);
  // A product without a statistics row gives null here, not an error.
  out["stats"] = first_or_null(stats.value());
  return R::ok(std::move(out));
}

// Checks the rating, then the body, then the name, and reports only the first problem, before any
// request is made. The title may be left empty.
Expected<OJson, std::string> save_review(const Backend& b, const std::string& product, int64_t rating,
                                         const std::string& title, const std::string& body,
                                         const std::string& name) {
  using R = Expected<OJson, std::string>;
  if (rating < 1 || rating > 5) return R::fail("Escolha de 1 a 5 estrelas.");
  // Trimming comes before counting, so spaces at the ends cannot make up the minimum: "  bom  "
  // counts as 3 characters and is refused.
  std::string tbody = trim_unicode(body);
  if (char_count(tbody) < 10) return R::fail("Escreva pelo menos 10 caracteres.");
  std::string tname = trim_unicode(name);
  if (char_count(tname) < 2) return R::fail("Diga como seu nome deve aparecer.");
  std::string ttitle = trim_unicode(title);
  OJson review;
  review["body"] = tbody;
  review["display_name"] = tname;
  // The raw id goes in here: this is a JSON value, not part of an address, so encode_product would
  // change it.
  review["product_id"] = product;
  // The range check above leaves 1 to 5, so the cast cannot wrap a negative number.
  review["rating"] = static_cast<uint64_t>(rating);
  review["source"] = "launcher";
  // A title that is blank after trimming is stored as null, not as an empty string.
  review["title"] = ttitle.empty() ? OJson(nullptr) : OJson(ttitle);
  // on_conflict together with merge-duplicates turns the insert into an update when the user
  // already has a review of this product. return=representation asks for the stored row, which is
  // unwrapped below.
  auto r = rest_request(b, session_path(), "POST", "reviews?on_conflict=user_id,product_id",
                        std::string("resolution=merge-duplicates,return=representation"), review);
  if (!r) return r;
  return R::ok(first_or_null(r.value()));
}

// Sends one suggestion and answers with a fixed thank-you text; nothing from the server's reply is
// passed on when it succeeds.
Expected<std::string, std::string> suggest(const Backend& b, const std::string& kind, const std::string& message) {
  using R = Expected<std::string, std::string>;
  std::string tmsg = trim_unicode(message);
  if (char_count(tmsg) < 5) return R::fail("Escreva um pouco mais (mínimo 5 caracteres).");
  // An unknown kind is not refused but filed as "ideia".
  std::string k = (kind == "ideia" || kind == "bug" || kind == "plugin" || kind == "outro") ? kind : "ideia";
  OJson s;
  s["kind"] = k;
  s["message"] = tmsg;
  s["source"] = "launcher";
  // return=minimal asks the server not to send the row back, as only success or failure matters
  // here.
  auto r = rest_request(b, session_path(), "POST", "suggestions", std::string("return=minimal"), s);
  if (!r) return R::fail(r.error());
  return R::ok("Sugestão enviada. Valeu! Você acompanha a resposta aqui mesmo.");
}

// Reads with the user's session, newest first and at most 20 rows.
Expected<OJson, std::string> my_suggestions(const Backend& b) {
  return rest_request(b, session_path(), "GET",
                      "suggestions?select=kind,message,status,admin_note,created_at&order=created_at.desc&limit=20",
                      std::nullopt, std::nullopt);
}

}  // namespace community

namespace {
// Turns a command body's result into the dispatcher's form: the value as it is, or the error text.
Outcome answer(const account::Expected<account::OJson, std::string>& r) {
  return r ? Outcome::value(r.value()) : Outcome::error(r.error());
}
}  // namespace

// Builds the table that ties command names to the functions above. The names read through Args
// must match those declared in the same entry. require_backend() is called inside each lambda, so
// it runs at every call and not while the table is built.
std::vector<CommandDef> community_commands() {
  using namespace community;
  using account::require_backend;
  std::vector<CommandDef> t;
  t.push_back({"community_products", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext&) { return answer(products(require_backend())); }});
  t.push_back({"community_reviews", Mode::Async, Work::Pool, {{"product", ArgType::String}},
               [](const Args& a, CallContext&) { return answer(reviews(require_backend(), a.str("product"))); }});
  t.push_back({"community_save_review", Mode::Async, Work::Pool,
               {{"product", ArgType::String},
                {"rating", ArgType::Int},
                {"title", ArgType::String},
                {"body", ArgType::String},
                {"name", ArgType::String}},
               [](const Args& a, CallContext&) {
                 return answer(save_review(require_backend(), a.str("product"), a.i64("rating"), a.str("title"),
                                           a.str("body"), a.str("name")));
               }});
  t.push_back({"community_suggest", Mode::Async, Work::Pool,
               {{"kind", ArgType::String}, {"message", ArgType::String}},
               [](const Args& a, CallContext&) {
                 // suggest() yields a plain string, which answer() does not take, so it is wrapped
                 // in Json here.
                 auto r = suggest(require_backend(), a.str("kind"), a.str("message"));
                 return r ? Outcome::value(Json(r.value())) : Outcome::error(r.error());
               }});
  t.push_back({"community_my_suggestions", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext&) { return answer(my_suggestions(require_backend())); }});
  return t;
}

}  // namespace vrn
