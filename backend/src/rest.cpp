/*
 * Turns a REST request into a single SQL statement and runs it in a transaction under the caller's
 * role. The query string is first parsed into plain records; builders then make SQL text from
 * them, checking column names against the catalogue and appending values to a shared parameter
 * list. Placeholders are numbered by that list's length, so a fragment is valid only with the list
 * it was built on. Reads, and writes asked for their rows, come back as one JSON text with a
 * count, which is shaped into the reply. Refusals leave as a thrown HttpError.
 */
#include "rest.h"

#include "gateway.h"
#include "util.h"

#include <set>

namespace vrn::gw {

using nlohmann::json;

namespace {

// Empty details are sent as JSON null, so the four keys are present either way.
HttpError parse_error(const std::string& message, const std::string& details = "") {
  return HttpError{400, json{{"code", "PGRST100"},
                             {"details", details.empty() ? json(nullptr) : json(details)},
                             {"hint", nullptr},
                             {"message", message}}};
}

// A search from the end that is limited to position 0 can match only at the start, so the rest of
// s is not scanned.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

long long parse_count(const std::string& key, const std::string& v) {
  // Twelve digits at most, so 999999999999 is the largest value and stoll cannot overflow. "-1",
  // "+5" and an empty value are refused.
  if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos)
    throw parse_error("\"failed to parse " + key + " parameter (" + v + ")\"",
                      "expecting a non-negative whole number");
  return std::stoll(v);
}

std::vector<SelectItem> parse_select(const std::string& v) {
  std::vector<SelectItem> out;
  if (v.find_first_of("()") != std::string::npos)
    throw parse_error("\"failed to parse select parameter (" + v + ")\"", "embedded resources are not available here");
  for (auto item : split(v, ',')) {
    item = trim(item);
    if (item.empty()) throw parse_error("\"failed to parse select parameter (" + v + ")\"", "empty column name");
    // Tested before the alias is split off: "a::int" would otherwise be read as alias a for a
    // column named ":int".
    if (item.find("::") != std::string::npos || item.find("->") != std::string::npos)
      throw parse_error("\"failed to parse select parameter (" + v + ")\"", "casts and JSON paths are not available here");
    SelectItem s;
    // "total:price" selects the column price under the name total. A star cannot carry an alias,
    // so "x:*" is refused.
    auto colon = item.find(':');
    if (colon != std::string::npos) {
      s.alias = trim(item.substr(0, colon));
      s.column = trim(item.substr(colon + 1));
      if (s.alias.empty() || s.column.empty() || s.column == "*")
        throw parse_error("\"failed to parse select parameter (" + v + ")\"", "bad alias");
    } else {
      s.column = item;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<OrderItem> parse_order(const std::string& v) {
  std::vector<OrderItem> out;
  for (auto term : split(v, ',')) {
    // "price.desc.nullslast" gives the column price and two modifiers. Modifiers may come in
    // either order, and a later one overrides an earlier one of its kind.
    auto parts = split(trim(term), '.');
    OrderItem o;
    o.column = parts[0];
    if (o.column.empty()) throw parse_error("\"failed to parse order (" + v + ")\"", "empty column name");
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const auto& p = parts[i];
      if (p == "asc") o.desc = false;
      else if (p == "desc") o.desc = true;
      else if (p == "nullsfirst") o.nulls = 1;
      else if (p == "nullslast") o.nulls = 2;
      else throw parse_error("\"failed to parse order (" + v + ")\"", "unexpected \"" + p + "\"");
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> parse_list(const std::string& key, const std::string& raw) {
  // (a,"b,c",d) with double quotes and backslash escapes inside quotes
  if (raw.size() < 2 || raw.front() != '(' || raw.back() != ')')
    throw parse_error("\"failed to parse filter (in." + raw + ")\"", "expecting a list in parentheses for " + key);
  std::string inner = raw.substr(1, raw.size() - 2);
  std::vector<std::string> out;
  // "()" is a list without values, which build_where turns into a condition that is false; a list
  // holding one empty string is written ("").
  if (trim(inner).empty()) return out;
  std::string cur;
  bool quoted = false, was_quoted = false;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (quoted) {
      // A backslash takes the next character as it is, so a quote can be part of a value. Commas
      // and parentheses inside quotes also land in the value here.
      if (c == '\\' && i + 1 < inner.size()) cur.push_back(inner[++i]);
      else if (c == '"') quoted = false;
      else cur.push_back(c);
    } else if (c == '"') {
      quoted = true;
      was_quoted = true;
    } else if (c == ',') {
      // Quoted items keep their spaces and bare ones are trimmed: ( a ," b ") gives "a" and " b ".
      out.push_back(was_quoted ? cur : trim(cur));
      cur.clear();
      was_quoted = false;
    } else {
      cur.push_back(c);
    }
  }
  if (quoted) throw parse_error("\"failed to parse filter (in." + raw + ")\"", "unterminated quote");
  // The last item has no comma behind it and is added here, so a trailing comma yields one more,
  // empty, item.
  out.push_back(was_quoted ? cur : trim(cur));
  return out;
}

Filter parse_filter(const std::string& key, const std::string& value) {
  static const std::set<std::string> ops = {"eq", "neq", "gt", "gte", "lt", "lte", "like",
                                            "ilike", "match", "imatch", "is", "in"};
  Filter f;
  f.column = key;
  std::string rest = value;
  // "not.eq.5" becomes a negated "eq.5". One prefix is taken off, so "not.not.eq.5" fails below as
  // an unknown operator.
  if (starts_with(rest, "not.")) {
    f.negate = true;
    rest = rest.substr(4);
  }
  // Only the first dot separates, so "eq.1.5" is the operator eq with the value 1.5. An operator
  // added to this set also needs its SQL in build_where, whose lookup throws for names it lacks.
  auto dot = rest.find('.');
  if (dot == std::string::npos || !ops.count(rest.substr(0, dot)))
    throw parse_error("\"failed to parse filter (" + value + ")\"",
                      "unknown operator; expecting eq, neq, gt, gte, lt, lte, like, ilike, match, imatch, is or in");
  f.op = rest.substr(0, dot);
  std::string arg = rest.substr(dot + 1);
  if (f.op == "in") {
    f.values = parse_list(key, arg);
  } else if (f.op == "is") {
    // Lower-cased and held to these four words because build_where writes them as SQL keywords,
    // not as a parameter.
    std::string a = to_lower_ascii(arg);
    if (a != "null" && a != "true" && a != "false" && a != "unknown")
      throw parse_error("\"failed to parse filter (" + value + ")\"", "is. takes null, true, false or unknown");
    f.values.push_back(a);
  } else {
    // A star is the wildcard in both LIKE forms: "like.ab*" searches for ab%. The regular
    // expression operators keep their stars.
    if (f.op == "like" || f.op == "ilike")
      for (auto& c : arg)
        if (c == '*') c = '%';
    f.values.push_back(arg);
  }
  return f;
}

}  // namespace

RestQuery parse_rest_query(const std::vector<std::pair<std::string, std::string>>& args) {
  RestQuery q;
  // A name that is not reserved is a filter on the column of that name. Filters add up, so
  // age=gte.18&age=lt.65 gives a range, while a repeated select, order, limit or offset keeps its
  // last value.
  for (const auto& [k, v] : args) {
    if (k == "select") q.select = parse_select(v);
    else if (k == "order") q.order = parse_order(v);
    else if (k == "limit") q.limit = parse_count("limit", v);
    else if (k == "offset") q.offset = parse_count("offset", v);
    else if (k == "on_conflict") {
      for (auto c : split(v, ',')) {
        c = trim(c);
        if (c.empty()) throw parse_error("\"failed to parse on_conflict (" + v + ")\"");
        q.on_conflict.push_back(c);
      }
    } else if (k == "columns") {
      for (auto c : split(v, ',')) {
        c = trim(c);
        // One pair of enclosing double quotes is dropped, since the names are quoted again when
        // the SQL is built.
        if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
        if (c.empty()) throw parse_error("\"failed to parse columns (" + v + ")\"");
        q.columns.push_back(c);
      }
    } else if (k.empty()) {
      throw parse_error("\"failed to parse query\"", "empty parameter name");
    } else {
      q.filters.push_back(parse_filter(k, v));
    }
  }
  return q;
}

Prefer parse_prefer(const std::string& header) {
  Prefer p;
  // Preferences not listed here are skipped without an error, and of two in the same group the
  // later one wins. The planned and estimated counts are answered with an exact one.
  for (auto part : split(header, ',')) {
    part = trim(part);
    if (part == "return=representation") p.ret = "representation";
    else if (part == "return=minimal") p.ret = "minimal";
    else if (part == "return=headers-only") p.ret = "headers-only";
    else if (part == "resolution=merge-duplicates") p.resolution = "merge-duplicates";
    else if (part == "resolution=ignore-duplicates") p.resolution = "ignore-duplicates";
    else if (part == "count=exact" || part == "count=planned" || part == "count=estimated") p.count_exact = true;
    else if (part == "missing=default") p.missing_default = true;
  }
  return p;
}

// Joins the filters with AND, or returns an empty string when there are none. Values are appended
// to params, which may already hold some: with one there, the first filter's value becomes $2.
std::string build_where(const std::vector<Filter>& filters, const std::string& qualifier,
                        const std::function<void(const std::string&)>& check, std::vector<Param>& params) {
  std::string out;
  for (const auto& f : filters) {
    check(f.column);
    std::string col = qualifier + quote_ident(f.column);
    auto param = [&](const std::string& v) {
      params.emplace_back(v);
      std::string placeholder = "$";
      placeholder += std::to_string(params.size());
      return placeholder;
    };
    std::string e;
    if (f.op == "is") {
      e = col + " IS " + (f.values[0] == "null" ? "NULL" : f.values[0] == "true" ? "TRUE"
                          : f.values[0] == "false" ? "FALSE" : "UNKNOWN");
    } else if (f.op == "in") {
      // PostgreSQL does not accept an empty IN (), so an empty list is written as false; negated,
      // it matches every row.
      if (f.values.empty()) {
        e = "false";
      } else {
        e = col + " IN (";
        for (std::size_t i = 0; i < f.values.size(); ++i) e += (i ? ", " : "") + param(f.values[i]);
        e += ")";
      }
    } else {
      static const std::map<std::string, std::string> sql_ops = {
          {"eq", "="},       {"neq", "<>"},       {"gt", ">"},     {"gte", ">="},    {"lt", "<"},
          {"lte", "<="},     {"like", "LIKE"},    {"ilike", "ILIKE"}, {"match", "~"}, {"imatch", "~*"}};
      e = col + " " + sql_ops.at(f.op) + " " + param(f.values[0]);
    }
    // NOT of NULL is still NULL, so a row whose column is NULL matches neither eq.5 nor not.eq.5.
    if (f.negate) e = "NOT (" + e + ")";
    out += (out.empty() ? " WHERE " : " AND ") + e;
  }
  return out;
}

std::string build_order(const std::vector<OrderItem>& order, const std::string& qualifier,
                        const std::function<void(const std::string&)>& check) {
  std::string out;
  for (const auto& o : order) {
    check(o.column);
    out += (out.empty() ? " ORDER BY " : ", ") + qualifier + quote_ident(o.column) + (o.desc ? " DESC" : " ASC");
    if (o.nulls == 1) out += " NULLS FIRST";
    if (o.nulls == 2) out += " NULLS LAST";
  }
  return out;
}

std::string build_select(const std::vector<SelectItem>& select, const std::string& qualifier,
                         const std::function<void(const std::string&)>& check) {
  // The qualifier comes with its own dot, such as "_f.", or is empty, so it can be put in front of
  // a star or a name alike.
  if (select.empty()) return qualifier + "*";
  std::string out;
  for (const auto& s : select) {
    if (!out.empty()) out += ", ";
    if (s.column == "*") {
      out += qualifier + "*";
      continue;
    }
    check(s.column);
    out += qualifier + quote_ident(s.column);
    if (!s.alias.empty()) out += " AS " + quote_ident(s.alias);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The handler

namespace {

// Single codes must be tested before the class they belong to: 25006 before 25, 53400 before 53,
// P0001 before P0. Whatever matches nothing, such as a violated check (23514), is the client's
// error and gives 400.
int status_for_sqlstate(const std::string& code, bool authenticated) {
  auto p = [&](const char* prefix) { return starts_with(code, prefix); };
  if (p("08")) return 503;
  if (p("09")) return 500;
  if (p("0L") || p("0P")) return 403;
  if (code == "23503" || code == "23505") return 409;
  if (code == "25006") return 405;
  if (p("25")) return 500;
  if (p("28")) return 403;
  if (p("2D") || p("38") || p("39") || p("3B") || p("40")) return 500;
  if (code == "53400") return 500;
  if (p("53")) return 503;
  if (p("54") || p("55") || p("57") || p("58") || p("F0") || p("HV") || p("XX")) return 500;
  if (code == "P0001") return 400;
  if (p("P0")) return 500;
  if (code == "42883" || code == "42P01") return 404;
  // Missing privileges give 401 to the anonymous role, which may still sign in, and 403 to any
  // other role.
  if (code == "42501") return authenticated ? 403 : 401;
  return 400;
}

HttpError rest_error(const DbError& e, const Caller& c) {
  // An unreachable database is sorted out first; the SQLSTATE table is only for errors outside
  // that case.
  if (e.unavailable()) return database_unavailable(Style::rest, e);
  return HttpError{status_for_sqlstate(e.sqlstate, c.role != "anon"), e.body()};
}

HttpError unknown_column(const std::string& rel, const std::string& col) {
  return HttpError{400, json{{"code", "42703"}, {"details", nullptr}, {"hint", nullptr},
                             {"message", "column " + rel + "." + col + " does not exist"}}};
}

// Numbers its placeholders after those already in params: behind two filter values the limit is $3
// and the offset $4. The values are sent as text, and the casts fix their type.
std::string limit_clause(const RestQuery& q, std::vector<Param>& params) {
  std::string out;
  if (q.limit) {
    params.emplace_back(std::to_string(*q.limit));
    out += " LIMIT $" + std::to_string(params.size()) + "::bigint";
  }
  if (q.offset) {
    params.emplace_back(std::to_string(*q.offset));
    out += " OFFSET $" + std::to_string(params.size()) + "::bigint";
  }
  return out;
}

bool wants_object(const Request& req) {
  return req.header("accept").find("application/vnd.pgrst.object+json") != std::string::npos;
}

// The aggregated rows as the reply: an array, or one object when asked for.
Response rows_reply(int status, const Result& r, const Request& req, long long offset, bool with_range,
                    std::optional<long long> total) {
  // The first column is the JSON text and the second the number of rows in it, so n is counted
  // after limit and offset.
  std::string body = r.rows() ? r.get(0, 0) : "[]";
  long long n = r.rows() ? std::stoll(r.get(0, 1)) : 0;
  if (wants_object(req)) {
    if (n != 1)
      throw HttpError{406, json{{"code", "PGRST116"},
                                {"details", "The result contains " + std::to_string(n) + " rows"},
                                {"hint", nullptr},
                                {"message", "JSON object requested, multiple (or no) rows returned"}}};
    // With exactly one row, cutting the array's brackets leaves the object: [{"a":1}] becomes
    // {"a":1}.
    body = body.substr(1, body.size() - 2);
  }
  Response resp = Response::raw_json(status, std::move(body));
  // Relies on raw_json putting the content type first among the headers.
  if (wants_object(req)) resp.headers[0].second = "application/vnd.pgrst.object+json; charset=utf-8";
  if (with_range) {
    std::string t = total ? std::to_string(*total) : "*";
    // Offset 20 with 5 rows of 97 gives "20-24/97". Without rows the range is a star, and without
    // a total the part after the slash is one.
    resp.with("Content-Range",
              n ? std::to_string(offset) + "-" + std::to_string(offset + n - 1) + "/" + t : "*/" + t);
  }
  return resp;
}

// The catalogue read again for a name it lacks. The connection it is read on is the
// caller's to wait for, in the caller's share: names that do not exist, asked for again and
// again, wait behind the asker's own statements, not before everybody else's.
std::shared_ptr<const Schema> refresh_for(App& app, const Caller& caller) {
  // A catalogue that counts as fresh is used as it stands, without waiting for a share.
  if (app.catalog.fresh()) return app.catalog.get(app.pool);
  Shares::Hold share(app.shares, caller.share, caller.address_share);
  return app.catalog.refresh(app.pool);
}

// The relation, with the snapshot of the catalogue it lives in (a later refresh may drop it).
std::pair<std::shared_ptr<const Schema>, const Relation*> find_relation(App& app, const Caller& caller,
                                                                         const std::string& name) {
  auto schema = app.catalog.get(app.pool);
  auto it = schema->relations.find(name);
  if (it == schema->relations.end()) {
    // One refresh is tried before the 404, so a table created since the last reading can be found
    // without a restart.
    schema = refresh_for(app, caller);
    it = schema->relations.find(name);
    if (it == schema->relations.end())
      throw HttpError{404, json{{"code", "PGRST205"}, {"details", nullptr}, {"hint", nullptr},
                                {"message", "Could not find the table 'public." + name + "' in the schema cache"}}};
  }
  return {schema, &it->second};
}

json parse_body(const Request& req) {
  // A blank body counts as an empty object. A POST without a body thus inserts a row of defaults,
  // and a function can be called without arguments.
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  json j = parse_json_body(req.body);
  if (j.is_discarded())
    throw HttpError{400, json{{"code", "PGRST102"}, {"details", nullptr}, {"hint", nullptr},
                              {"message", "Empty or invalid json"}}};
  return j;
}

// Runs one statement in a transaction as the caller, so row-level security
// decides; PostgreSQL's own error becomes the reply.
Result run_as_caller(App& app, const Caller& caller, bool read_only, const std::string& sql,
                     const std::vector<Param>& params) {
  // The share is taken before a connection, so a caller over its share waits without holding one.
  // Leaving the function undoes this in reverse: the canceller is withdrawn while the lease is
  // still held, and the share is given back last.
  Shares::Hold share(app.shares, caller.share, caller.address_share);
  auto lease = app.pool.acquire();
  Shares::Running running(share, lease->canceller());
  try {
    return lease->exec_in_tx(caller.role, caller.claims_text, read_only, sql, params);
  } catch (const DbError& e) {
    throw rest_error(e, caller);
  }
}

// A write that answers with the rows it wrote, shaped like a read.
std::string returning_rows(const std::string& write_sql, const std::string& select_list) {
  // The write must call its target _t, because RETURNING names it; in an update this keeps the
  // columns of the joined body out. The select list reads from _w and so takes no qualifier.
  return "WITH _w AS (" + write_sql + " RETURNING _t.*) SELECT coalesce(json_agg(_r), '[]')::text, count(*) FROM (SELECT " +
         select_list + " FROM _w) _r";
}

// Names from the query must be columns of the relation.
auto column_check(const Relation& rel) {
  // The check holds a reference to the relation, so it must not outlive the catalogue snapshot the
  // relation belongs to.
  return [&rel](const std::string& c) {
    if (!rel.column(c)) throw unknown_column(rel.name, c);
  };
}

Response do_read(App& app, const Request& req, const Caller& caller, const Relation& rel, const RestQuery& q,
                 const Prefer& pref) {
  auto check = column_check(rel);
  std::vector<Param> params;
  std::string table = "public." + quote_ident(rel.name);
  std::string where = build_where(q.filters, "", check, params);
  std::string sql = "SELECT coalesce(json_agg(_r), '[]')::text, count(*)";
  // The total reuses the same WHERE text and therefore the same placeholders, so each value is
  // sent once. It leaves out limit and offset and arrives as the third column.
  if (pref.count_exact) sql += ", (SELECT count(*) FROM " + table + where + ")";
  std::string inner = "SELECT " + build_select(q.select, "", check) + " FROM " + table + where +
                      build_order(q.order, "", check);
  inner += limit_clause(q, params);
  sql += " FROM (" + inner + ") _r";
  Result r = run_as_caller(app, caller, true, sql, params);
  std::optional<long long> total;
  if (pref.count_exact && r.rows()) total = std::stoll(r.get(0, 2));
  Response resp = rows_reply(200, r, req, q.offset.value_or(0), true, total);
  // A HEAD request runs the full query, so its status and Content-Range match those of a GET; only
  // the text is dropped.
  if (req.method == "HEAD") resp.body.clear();
  return resp;
}

Response write_reply(const Request& req, const Prefer& pref, const Result& r, int status_with_body,
                     int status_without) {
  if (pref.ret == "representation") return rows_reply(status_with_body, r, req, 0, false, std::nullopt);
  Response resp = Response::empty(status_without);
  resp.with("Content-Range", "*/" + std::to_string(r.affected()));
  return resp;
}

Response do_insert(App& app, const Request& req, const Caller& caller, const Relation& rel, const RestQuery& q,
                   const Prefer& pref) {
  auto check = column_check(rel);
  json body = parse_body(req);
  // A single object is handled as an array of one row.
  if (body.is_object()) body = json::array({body});
  if (!body.is_array())
    throw HttpError{400, json{{"code", "PGRST102"}, {"details", nullptr}, {"hint", nullptr},
                              {"message", "All object keys must match"}}};
  if (body.empty()) {
    // No rows to write: nothing is inserted (DEFAULT VALUES would add a row nobody sent).
    if (pref.ret == "representation") return Response::raw_json(201, "[]");
    Response none = Response::empty(201);
    none.with("Content-Range", "*/0");
    return none;
  }
  std::vector<std::string> cols = q.columns;
  // Without a columns parameter the union of all keys is used, in the order first met:
  // [{"a":1},{"b":2}] writes a and b. A row lacking one of them gets NULL there, not the column's
  // default.
  if (cols.empty()) {
    std::set<std::string> seen;
    for (const auto& row : body) {
      if (!row.is_object())
        throw HttpError{400, json{{"code", "PGRST102"}, {"details", nullptr}, {"hint", nullptr},
                                  {"message", "Empty or invalid json"}}};
      for (const auto& [k, v] : row.items())
        if (seen.insert(k).second) cols.push_back(k);
    }
  }
  for (const auto& c : cols) check(c);
  std::string table = "public." + quote_ident(rel.name);
  // The whole body travels as $1, and PostgreSQL converts each field to its column's type.
  std::vector<Param> params{body.dump()};
  std::string collist;
  for (const auto& c : cols) collist += (collist.empty() ? "" : ", ") + quote_ident(c);
  std::string sql = "INSERT INTO " + table + " AS _t ";
  if (cols.empty()) {
    sql += "DEFAULT VALUES";
  } else {
    sql += "(" + collist + ") SELECT " + collist + " FROM json_populate_recordset(NULL::" + table + ", $1::json)";
  }
  if (!pref.resolution.empty()) {
    // Without on_conflict the primary key decides what counts as a duplicate; a relation with
    // neither cannot be merged into.
    std::vector<std::string> target = q.on_conflict.empty() ? rel.primary_key : q.on_conflict;
    if (target.empty())
      throw HttpError{400, json{{"code", "PGRST103"}, {"details", nullptr}, {"hint", nullptr},
                                {"message", "on_conflict is required: " + rel.name + " has no primary key"}}};
    std::string t;
    for (const auto& c : target) {
      check(c);
      t += (t.empty() ? "" : ", ") + quote_ident(c);
    }
    sql += " ON CONFLICT (" + t + ")";
    // DO UPDATE needs at least one assignment, so a row without named columns falls back to doing
    // nothing.
    if (pref.resolution == "ignore-duplicates" || cols.empty()) {
      sql += " DO NOTHING";
    } else {
      std::string set;
      // EXCLUDED is the row that was to be inserted. Only the listed columns are overwritten; the
      // others keep their stored values.
      for (const auto& c : cols) set += (set.empty() ? "" : ", ") + quote_ident(c) + " = EXCLUDED." + quote_ident(c);
      sql += " DO UPDATE SET " + set;
    }
  } else if (!q.on_conflict.empty()) {
    // Without a resolution the names are still checked, but a plain INSERT runs, and a duplicate
    // key is answered with 409.
    for (const auto& c : q.on_conflict) check(c);
  }
  if (pref.ret == "representation") {
    sql = returning_rows(sql, build_select(q.select, "", check));
  }
  // DEFAULT VALUES has no $1, and PostgreSQL refuses a parameter that the statement does not use.
  if (cols.empty()) params.clear();
  Result r = run_as_caller(app, caller, false, sql, params);
  return write_reply(req, pref, r, 201, 201);
}

Response do_update(App& app, const Request& req, const Caller& caller, const Relation& rel, const RestQuery& q,
                   const Prefer& pref) {
  auto check = column_check(rel);
  json body = parse_body(req);
  if (!body.is_object())
    throw HttpError{400, json{{"code", "PGRST102"}, {"details", nullptr}, {"hint", nullptr},
                              {"message", "Empty or invalid json"}}};
  std::vector<std::string> cols;
  for (const auto& [k, v] : body.items()) cols.push_back(k);
  for (const auto& c : cols) check(c);
  // SET needs at least one column, so an empty object is answered here as an update of nothing,
  // without running a statement.
  if (cols.empty()) {
    if (pref.ret == "representation") return Response::raw_json(200, "[]");
    return Response::empty(204);
  }
  std::string table = "public." + quote_ident(rel.name);
  std::vector<Param> params{body.dump()};
  std::string set;
  // _b has every column of the table, with NULL for those the body lacks. Only the body's own keys
  // are assigned, so absent columns stay unchanged while an explicit null is stored.
  for (const auto& c : cols) set += (set.empty() ? "" : ", ") + quote_ident(c) + " = _b." + quote_ident(c);
  // The body is $1, so filter values start at $2. The "_t." qualifier is needed because _b has
  // columns of the same names.
  std::string sql = "UPDATE " + table + " AS _t SET " + set + " FROM (SELECT * FROM json_populate_record(NULL::" +
                    table + ", $1::json)) _b" + build_where(q.filters, "_t.", check, params);
  if (pref.ret == "representation")
    sql = returning_rows(sql, build_select(q.select, "", check));
  Result r = run_as_caller(app, caller, false, sql, params);
  return write_reply(req, pref, r, 200, 204);
}

Response do_delete(App& app, const Request& req, const Caller& caller, const Relation& rel, const RestQuery& q,
                   const Prefer& pref) {
  auto check = column_check(rel);
  std::vector<Param> params;
  // Without filters there is no WHERE, and the statement covers every row the caller is allowed to
  // delete.
  std::string sql = "DELETE FROM public." + quote_ident(rel.name) + " AS _t" + build_where(q.filters, "_t.", check, params);
  if (pref.ret == "representation")
    sql = returning_rows(sql, build_select(q.select, "", check));
  Result r = run_as_caller(app, caller, false, sql, params);
  return write_reply(req, pref, r, 200, 204);
}

Response do_rpc(App& app, const Request& req, const Caller& caller, const std::string& name) {
  bool is_get = req.method == "GET" || req.method == "HEAD";
  json args = json::object();
  std::vector<std::pair<std::string, std::string>> rest_args;
  auto schema = app.catalog.get(app.pool);
  if (!schema->functions.count(name)) schema = refresh_for(app, caller);
  // Taken after the possible refresh, because the iterators belong to the snapshot that schema now
  // holds. The range covers all overloads of the name.
  auto [lo, hi] = schema->functions.equal_range(name);
  std::set<std::string> arg_names;
  for (auto it = lo; it != hi; ++it)
    for (const auto& a : it->second.args) arg_names.insert(a.name);
  if (is_get) {
    // For f?a=1&limit=5 with an argument a, the arguments are {"a":"1"} and limit goes to the
    // query. The four reserved names go there even when the function has an argument of that name.
    for (const auto& kv : req.query) {
      if (arg_names.count(kv.first) && kv.first != "select" && kv.first != "order" && kv.first != "limit" &&
          kv.first != "offset")
        args[kv.first] = kv.second;
      else
        rest_args.push_back(kv);
    }
  } else {
    args = parse_body(req);
    if (!args.is_object())
      throw HttpError{400, json{{"code", "PGRST102"}, {"details", nullptr}, {"hint", nullptr},
                                {"message", "Empty or invalid json"}}};
    rest_args = req.query;
  }
  const Function* fn = nullptr;
  // Takes the first overload that knows every given key and lacks no argument without a default.
  // With a required and b optional, {"a":1} fits, but {} and {"a":1,"c":2} do not.
  for (auto it = lo; it != hi && !fn; ++it) {
    const Function& f = it->second;
    bool fits = true;
    for (const auto& [k, v] : args.items()) {
      bool known = false;
      for (const auto& a : f.args) known = known || a.name == k;
      fits = fits && known;
    }
    for (const auto& a : f.args) fits = fits && (a.has_default || args.contains(a.name));
    if (fits) fn = &f;
  }
  if (!fn) {
    std::string keys;
    for (const auto& [k, v] : args.items()) keys += (keys.empty() ? "" : ", ") + k;
    throw HttpError{404, json{{"code", "PGRST202"},
                              {"details", "Searched for the function public." + name + " with parameters " + keys},
                              {"hint", nullptr},
                              {"message", "Could not find the function public." + name + "(" + keys +
                                              ") in the schema cache"}}};
  }
  RestQuery q = parse_rest_query(rest_args);
  // Names are checked against the output columns of the chosen overload, not against its
  // arguments.
  auto check = [&](const std::string& c) {
    for (const auto& o : fn->out)
      if (o.name == c) return;
    throw unknown_column(name, c);
  };
  std::vector<Param> params;
  std::string source, call_args;
  std::string defs;
  // Only arguments that were sent are passed, by name, so the function's own defaults fill the
  // others. The types come from the catalogue.
  for (const auto& a : fn->args) {
    if (!args.contains(a.name)) continue;
    defs += (defs.empty() ? "" : ", ") + quote_ident(a.name) + " " + a.type;
    call_args += (call_args.empty() ? "" : ", ") + quote_ident(a.name) + " := _a." + quote_ident(a.name);
  }
  if (!defs.empty()) {
    params.emplace_back(args.dump());
    // The record is a single row, and LATERAL lets the call refer to its columns. With no
    // arguments sent, both this source and the parameter are left out.
    source = "json_to_record($1::json) AS _a(" + defs + ") CROSS JOIN LATERAL ";
  }
  std::string call = source + "public." + quote_ident(name) + "(" + call_args + ") AS _f";
  std::string sql;
  bool as_rows = fn->returns_row || fn->returns_set;
  // The shape of the result picks the statement. Single values carry a constant 1 as their count,
  // so the column layout is the same in all four.
  if (fn->returns_void) {
    sql = "SELECT 'null', 1 FROM " + call;
  } else if (!as_rows) {
    sql = "SELECT coalesce(to_json(_f)::text, 'null'), 1 FROM " + call;
  } else if (!fn->returns_row) {
    // Aggregating _f itself gives plain values such as [1,2], not objects with a key.
    sql = "SELECT coalesce(json_agg(_r._f), '[]')::text, count(*) FROM (SELECT _f FROM " + call +
          limit_clause(q, params) + ") _r";
  } else {
    std::string inner = "SELECT " + build_select(q.select, "_f.", check) + " FROM " + call +
                        build_where(q.filters, "_f.", check, params) + build_order(q.order, "_f.", check);
    inner += limit_clause(q, params);
    sql = "SELECT coalesce(json_agg(_r), '[]')::text, count(*) FROM (" + inner + ") _r";
  }
  // GET and HEAD run read-only, so a function that tries to write fails with 25006, which becomes
  // 405.
  Result r = run_as_caller(app, caller, is_get, sql, params);
  if (fn->returns_void) return Response::empty(204);
  if (!as_rows) return Response::raw_json(200, r.rows() ? r.get(0, 0) : "null");
  if (!fn->returns_set) {
    std::string body = r.rows() ? r.get(0, 0) : "[]";
    // A single row loses the array's brackets; an empty array is just two characters long and
    // becomes null.
    return Response::raw_json(200, body.size() > 2 ? body.substr(1, body.size() - 2) : "null");
  }
  return rows_reply(200, r, req, q.offset.value_or(0), true, std::nullopt);
}

}  // namespace

Response handle_rest(App& app, const Request& req, const std::string& sub) {
  Caller caller = app.caller(req, Style::rest);
  // Both headers may be absent or name public; any other schema is refused before a table or
  // function is looked up.
  for (const char* h : {"accept-profile", "content-profile"}) {
    std::string p = req.header(h);
    if (!p.empty() && p != "public")
      throw HttpError{406, json{{"code", "PGRST106"}, {"details", nullptr},
                                {"hint", "Only the following schemas are exposed: public"},
                                {"message", "Invalid schema: " + p}}};
  }
  if (sub.empty())
    throw HttpError{404, json{{"code", "PGRST125"}, {"details", nullptr}, {"hint", nullptr},
                              {"message", "Invalid path specified in request URL"}}};
  if (starts_with(sub, "rpc/")) {
    std::string name = sub.substr(4);
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST")
      throw HttpError{405, json{{"code", "PGRST101"}, {"details", nullptr}, {"hint", nullptr},
                                {"message", "Only GET, HEAD and POST are allowed for functions"}}};
    return do_rpc(app, req, caller, name);
  }
  // The snapshot has to stay in scope as long as rel is used. The lookup comes before the query is
  // parsed, so an unknown table gives 404 even with a malformed query.
  auto [schema, found] = find_relation(app, caller, sub);
  const Relation& rel = *found;
  RestQuery q = parse_rest_query(req.query);
  Prefer pref = parse_prefer(req.header("prefer"));
  if (req.method == "GET" || req.method == "HEAD") return do_read(app, req, caller, rel, q, pref);
  if (req.method == "POST" || req.method == "PATCH" || req.method == "DELETE") {
    // A failed write throws from here, so the removal of stored files below is reached only after
    // one that succeeded.
    Response r = req.method == "POST"    ? do_insert(app, req, caller, rel, q, pref)
                 : req.method == "PATCH" ? do_update(app, req, caller, rel, q, pref)
                                         : do_delete(app, req, caller, rel, q, pref);
    // The light studio's tables remove stored files with their rows.
    if (starts_with(rel.name, "ol_")) purge_removed_objects(app);
    return r;
  }
  // Methods are judged after the relation is found: a PUT gives 405 for a known table and 404 for
  // an unknown one.
  throw HttpError{405, json{{"code", "PGRST117"}, {"details", nullptr}, {"hint", nullptr},
                            {"message", "Unsupported HTTP method: " + req.method}}};
}

}  // namespace vrn::gw
