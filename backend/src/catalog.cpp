/*
 * Keeps a cached picture of the public schema's relations and functions, built by three catalogue
 * queries and shared as a read-only snapshot. get hands out the cached snapshot whatever its age
 * and goes to refresh only when there is none. refresh lets one thread load while others wait on
 * loaded_. mu_ guards current_, loaded_at_ and loading_, and the queries run without it.
 */
#include "catalog.h"

#include <nlohmann/json.hpp>

namespace vrn::gw {

const Column* Relation::column(const std::string& n) const {
  // The pointer returned points into columns, so it is valid only while this Relation lives and
  // its vector is unchanged.
  for (const auto& c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

std::shared_ptr<const Schema> Catalog::get(Pool& pool) {
  {
    // The inner block ends the lock before refresh, which takes mu_ itself; a std::mutex locked
    // twice by one thread would deadlock.
    std::lock_guard lk(mu_);
    if (current_) return current_;
  }
  return refresh(pool);
}

bool Catalog::fresh() {
  std::lock_guard lk(mu_);
  return current_ && std::chrono::steady_clock::now() - loaded_at_ < std::chrono::seconds(1);
}

std::shared_ptr<const Schema> Catalog::refresh(Pool& pool) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (current_ && std::chrono::steady_clock::now() - loaded_at_ < std::chrono::seconds(1)) return current_;
    if (!loading_) break;
    // Each wake-up goes back to the tests above: after a good load waiters share the new snapshot,
    // after a failed one a single waiter becomes the next loader.
    loaded_.wait(lk);
  }
  loading_ = true;
  lk.unlock();
  std::shared_ptr<const Schema> fresh;
  std::chrono::steady_clock::time_point started;
  try {
    auto lease = pool.acquire();
    // Age counts from before the first query, so a change committed during the load is not hidden
    // for longer than a change just after it.
    started = std::chrono::steady_clock::now();
    fresh = load(*lease);
  } catch (...) {
    lk.lock();
    // Without this reset a failed load would leave every later loader waiting for good. current_
    // keeps the previous snapshot.
    loading_ = false;
    loaded_.notify_all();
    throw;
  }
  lk.lock();
  // Callers still holding the previous snapshot keep it alive through their own shared_ptr.
  current_ = fresh;
  loaded_at_ = started;
  loading_ = false;
  loaded_.notify_all();
  return fresh;
}

std::shared_ptr<const Schema> Catalog::load(Conn& c) {
  auto s = std::make_shared<Schema>();
  auto cols = c.exec(R"SQL(
    SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod)
    FROM pg_class c
    JOIN pg_namespace n ON n.oid = c.relnamespace
    JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
    WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v', 'm', 'p', 'f')
    ORDER BY c.relname, a.attnum)SQL");
  for (int i = 0; i < cols.rows(); ++i) {
    auto& rel = s->relations[cols.get(i, 0)];
    rel.name = cols.get(i, 0);
    rel.columns.push_back({cols.get(i, 1), cols.get(i, 2)});
  }
  // Sorted by position in the index, not in the table: a key declared as (b, a) gives b, then a.
  auto pks = c.exec(R"SQL(
    SELECT c.relname, a.attname
    FROM pg_index i
    JOIN pg_class c ON c.oid = i.indrelid
    JOIN pg_namespace n ON n.oid = c.relnamespace
    JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = ANY (i.indkey)
    WHERE i.indisprimary AND n.nspname = 'public'
    ORDER BY c.relname, array_position(i.indkey::int2[], a.attnum))SQL");
  for (int i = 0; i < pks.rows(); ++i) {
    auto it = s->relations.find(pks.get(i, 0));
    // find rather than operator[], so a table absent from the first result does not appear here
    // without columns.
    if (it != s->relations.end()) it->second.primary_key.push_back(pks.get(i, 1));
  }
  auto fns = c.exec(R"SQL(
    SELECT p.proname,
           coalesce(to_json(p.proargnames), '[]'),
           coalesce(to_json(p.proargmodes), '[]'),
           coalesce((SELECT json_agg(format_type(t, NULL) ORDER BY o)
                     FROM unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) WITH ORDINALITY AS x (t, o)), '[]'),
           p.pronargdefaults, p.proretset, rt.typtype, p.prorettype = 'void'::regtype, p.provolatile,
           coalesce((SELECT json_agg(json_build_array(a.attname, format_type(a.atttypid, a.atttypmod)) ORDER BY a.attnum)
                     FROM pg_attribute a
                     WHERE a.attrelid = rt.typrelid AND a.attnum > 0 AND NOT a.attisdropped), '[]')
    FROM pg_proc p
    JOIN pg_namespace n ON n.oid = p.pronamespace
    JOIN pg_type rt ON rt.oid = p.prorettype
    WHERE n.nspname = 'public' AND p.prokind = 'f' AND rt.typname <> 'trigger')SQL");
  for (int i = 0; i < fns.rows(); ++i) {
    Function f;
    f.name = fns.get(i, 0);
    auto names = nlohmann::json::parse(fns.get(i, 1));
    auto modes = nlohmann::json::parse(fns.get(i, 2));
    auto types = nlohmann::json::parse(fns.get(i, 3));
    int ndefaults = std::stoi(fns.get(i, 4));
    f.returns_set = fns.get(i, 5) == "t";
    std::string typtype = fns.get(i, 6);
    f.returns_void = fns.get(i, 7) == "t";
    f.volatility = fns.get(i, 8).empty() ? 'v' : fns.get(i, 8)[0];
    bool unnamed = false;
    for (std::size_t k = 0; k < types.size(); ++k) {
      // PostgreSQL leaves the modes null when all arguments are inputs; the query turns that into
      // an empty array, read here as "i".
      std::string mode = k < modes.size() ? modes[k].get<std::string>() : "i";
      std::string name = k < names.size() ? names[k].get<std::string>() : "";
      std::string type = types[k].get<std::string>();
      if (mode == "i" || mode == "b") {
        if (name.empty()) unnamed = true;
        f.args.push_back({name, type, false});
      }
      if (mode == "o" || mode == "b" || mode == "t") f.out.push_back({name, type});
    }
    if (unnamed) continue;  // callable only with named arguments
    // Defaults belong to the last inputs: with three arguments and ndefaults 2, indexes 2 and 1
    // are marked.
    for (int k = 0; k < ndefaults && k < static_cast<int>(f.args.size()); ++k)
      f.args[f.args.size() - 1 - static_cast<std::size_t>(k)].has_default = true;
    if (f.out.empty() && typtype == "c") {
      for (const auto& a : nlohmann::json::parse(fns.get(i, 9)))
        f.out.push_back({a[0].get<std::string>(), a[1].get<std::string>()});
    }
    f.returns_row = !f.out.empty();
    // A multimap keeps overloads of one name side by side.
    s->functions.emplace(f.name, std::move(f));
  }
  return s;
}

}  // namespace vrn::gw
