// What the REST service may name: tables, views and functions of the public
// schema with their columns and arguments, read from PostgreSQL's catalogue.
#pragma once

#include "db.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vrn::gw {

struct Column {
  std::string name, type;
};

struct Relation {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primary_key;
  const Column* column(const std::string& n) const;
};

struct FuncArg {
  std::string name, type;
  bool has_default = false;
};

struct Function {
  std::string name;
  std::vector<FuncArg> args;         // input arguments in order
  std::vector<Column> out;           // result columns when the result is a row type
  bool returns_set = false;
  bool returns_row = false;          // composite or table result
  bool returns_void = false;
  char volatility = 'v';
};

struct Schema {
  std::map<std::string, Relation> relations;
  std::multimap<std::string, Function> functions;
};

class Catalog {
 public:
  std::shared_ptr<const Schema> get(Pool& pool);
  // Reads the catalogue again unless it was read less than a second ago. While one request
  // reads it (or waits for a connection to read it on), the others that want it read again
  // wait for that reading; nobody else waits: the lock is never held while waiting.
  std::shared_ptr<const Schema> refresh(Pool& pool);
  bool fresh();  // read less than a second ago

 private:
  static std::shared_ptr<const Schema> load(Conn& c);
  std::mutex mu_;
  std::condition_variable loaded_;
  bool loading_ = false;
  std::shared_ptr<const Schema> current_;
  std::chrono::steady_clock::time_point loaded_at_{};
};

}  // namespace vrn::gw
