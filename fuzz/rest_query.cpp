// The REST query string (first line, "&"-separated, split at the first "=" as
// the HTTP layer hands the pairs over, already decoded) and the "Prefer"
// header (second line). Malformed text is a 400 with PGRST100, never any
// other failure; what reads becomes SQL in which every outside text is either
// a quoted identifier or a parameter, so it can change nothing else.
#include <set>

#include "fuzz.h"
#include "http.h"
#include "rest.h"

namespace gw = vrn::gw;

namespace {

// Reads the built SQL: only the words, signs and placeholders the builder
// itself writes, identifiers in double quotes.
bool only_builder_text(const std::string& sql, size_t params) {
  static const std::set<std::string> words = {"WHERE", "AND",  "NOT",   "IS",  "NULL", "TRUE",  "FALSE",
                                              "UNKNOWN", "IN", "LIKE",  "ILIKE", "false", "ORDER", "BY",
                                              "ASC",   "DESC", "NULLS", "FIRST", "LAST", "AS",    "_t"};
  static const char* const signs[] = {"<>", ">=", "<=", "~*", "=", ">", "<", "~", "*", "(", ")", ",", "."};
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == ' ') {
      ++i;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= sql.size()) return false;
        if (sql[i] == '"') {
          if (i + 1 < sql.size() && sql[i + 1] == '"') ++i;
          else break;
        }
      }
      ++i;
    } else if (c == '$') {
      size_t j = i + 1, n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + (sql[j++] - '0');
      if (j == i + 1 || n == 0 || n > params) return false;
      i = j;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
      size_t j = i;
      while (j < sql.size() && ((sql[j] >= 'A' && sql[j] <= 'Z') || (sql[j] >= 'a' && sql[j] <= 'z') || sql[j] == '_'))
        ++j;
      if (!words.count(sql.substr(i, j - i))) return false;
      i = j;
    } else {
      bool known = false;
      for (const char* s : signs) {
        std::string_view sv(s);
        if (std::string_view(sql).substr(i, sv.size()) == sv) {
          i += sv.size();
          known = true;
          break;
        }
      }
      if (!known) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lines = vrn::fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), "\n", 2);
  std::vector<std::pair<std::string, std::string>> args;
  if (!lines[0].empty())
    for (auto pair : vrn::fuzz::split(lines[0], "&", 64)) {
      auto kv = vrn::fuzz::split(pair, "=", 2);
      args.emplace_back(std::string(kv[0]), kv.size() > 1 ? std::string(kv[1]) : std::string());
    }
  if (lines.size() > 1) (void)gw::parse_prefer(std::string(lines[1]));

  gw::RestQuery q;
  try {
    q = gw::parse_rest_query(args);
  } catch (const gw::HttpError& e) {
    FUZZ_CHECK(e.status == 400 && e.body.is_object() && e.body.value("code", "") == "PGRST100" &&
               e.body.contains("message") && e.body.at("message").is_string());
    return 0;
  }
  if (q.limit) FUZZ_CHECK(*q.limit >= 0);
  if (q.offset) FUZZ_CHECK(*q.offset >= 0);

  std::vector<std::string> checked;
  auto check = [&](const std::string& c) { checked.push_back(c); };
  std::vector<gw::Param> params;
  std::string sql = gw::build_select(q.select, "_t.", check) + gw::build_where(q.filters, "_t.", check, params) +
                    gw::build_order(q.order, "_t.", check);
  FUZZ_CHECK(only_builder_text(sql, params.size()));
  // Every column the SQL names went through the caller's check.
  size_t named = q.filters.size() + q.order.size();
  for (const auto& s : q.select) named += s.column != "*";
  FUZZ_CHECK(checked.size() == named);
  // Each filter value is one parameter, as given ("*" standing for "%" in patterns).
  size_t values = 0;
  for (const auto& f : q.filters) {
    if (f.op == "is") continue;
    for (const auto& v : f.values) {
      FUZZ_CHECK(values < params.size() && params[values] && *params[values] == v);
      ++values;
    }
  }
  FUZZ_CHECK(values == params.size());
  return 0;
}
