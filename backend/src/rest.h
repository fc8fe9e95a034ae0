// PostgREST-style query strings: parsed into plain records, then into SQL
// whose identifiers come from the catalogue and whose values are parameters.
#pragma once

#include "catalog.h"
#include "db.h"
#include "http.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vrn::gw {

struct SelectItem {
  std::string alias;   // empty: the column's own name
  std::string column;  // "*" for every column
};

struct Filter {
  std::string column;
  bool negate = false;
  std::string op;  // eq neq gt gte lt lte like ilike match imatch is in
  std::vector<std::string> values;
};

struct OrderItem {
  std::string column;
  bool desc = false;
  int nulls = 0;  // 0 default, 1 first, 2 last
};

struct RestQuery {
  std::vector<SelectItem> select;  // empty means "*"
  std::vector<Filter> filters;
  std::vector<OrderItem> order;
  std::optional<long long> limit, offset;
  std::vector<std::string> on_conflict;
  std::vector<std::string> columns;
};

// Throws HttpError (400, PGRST100) for text that does not parse.
RestQuery parse_rest_query(const std::vector<std::pair<std::string, std::string>>& args);

struct Prefer {
  std::string ret = "";         // representation, minimal, headers-only or empty
  std::string resolution = "";  // merge-duplicates, ignore-duplicates or empty
  bool count_exact = false;
  bool missing_default = false;
};
Prefer parse_prefer(const std::string& header);

// Builds "WHERE ..." (or "") for the filters; columns are checked with check().
// Appends the values to params. qualifier is prefixed to each column ("" or "_t.").
std::string build_where(const std::vector<Filter>& filters, const std::string& qualifier,
                        const std::function<void(const std::string&)>& check, std::vector<Param>& params);
std::string build_order(const std::vector<OrderItem>& order, const std::string& qualifier,
                        const std::function<void(const std::string&)>& check);
std::string build_select(const std::vector<SelectItem>& select, const std::string& qualifier,
                         const std::function<void(const std::string&)>& check);

}  // namespace vrn::gw
