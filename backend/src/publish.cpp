// Publishing a tool package: the release row, one row per file with its
// digest and size computed here, and the files copied into the store.
#include "db.h"
#include "gateway.h"
#include "storage_util.h"
#include "util.h"

#include <filesystem>
#include <iostream>
#include <regex>
#include <set>

namespace vrn::gw {

using nlohmann::json;
namespace fs = std::filesystem;

int publish_package(const Config& cfg, const std::string& product, const std::string& version,
                    const std::string& platform, const std::vector<std::string>& files) {
  static const std::regex product_re("^[a-z0-9][a-z0-9-]{0,63}$");
  static const std::regex version_re("^[A-Za-z0-9][A-Za-z0-9.-]{0,63}$");
  static const std::regex platform_re("^[a-z0-9][a-z0-9_-]{0,31}$");
  if (!std::regex_match(product, product_re)) {
    std::cerr << "invalid product slug: " << product << "\n";
    return 2;
  }
  if (!std::regex_match(version, version_re) || version.find("..") != std::string::npos) {
    std::cerr << "invalid version (letters, digits, '.' and '-'): " << version << "\n";
    return 2;
  }
  if (!std::regex_match(platform, platform_re)) {
    std::cerr << "invalid platform: " << platform << "\n";
    return 2;
  }
  struct Item {
    std::string path, name, sha256, object;
    std::uint64_t size = 0;
  };
  std::vector<Item> items;
  std::set<std::string> names;
  for (const auto& f : files) {
    Item it;
    it.path = f;
    it.name = fs::path(f).filename().string();
    if (it.name.empty() || it.name.find_first_of("/\\:") != std::string::npos ||
        it.name.find("..") != std::string::npos || !valid_object_name(it.name)) {
      std::cerr << "invalid file name: " << it.name << "\n";
      return 2;
    }
    if (!names.insert(it.name).second) {
      std::cerr << "file name given twice: " << it.name << "\n";
      return 2;
    }
    std::error_code ec;
    if (!fs::is_regular_file(f, ec)) {
      std::cerr << "not a file: " << f << "\n";
      return 2;
    }
    auto digest = sha256_file(f, it.size);
    if (!digest) {
      std::cerr << "cannot read " << f << "\n";
      return 1;
    }
    it.sha256 = *digest;
    it.object = product + "/" + platform + "/" + version + "/" + it.name;
    items.push_back(std::move(it));
  }

  fs::path store = fs::path(cfg.storage_dir);
  fs::path tmpdir = store / ".tmp";
  fs::create_directories(tmpdir);
  std::vector<std::pair<fs::path, fs::path>> moves;  // staged copy -> final place
  std::vector<std::string> stale;
  try {
    for (const auto& it : items) {
      fs::path tmp = tmpdir / random_token(12);
      fs::copy_file(it.path, tmp, fs::copy_options::overwrite_existing);
      moves.emplace_back(tmp, store / "packages" / it.object);
    }
    Conn c(cfg.db);
    Tx tx(c, "service_role", R"({"role":"service_role"})");
    tx.exec("INSERT INTO public.products (id, name) VALUES ($1, $1) ON CONFLICT (id) DO NOTHING", {product});
    tx.exec("INSERT INTO vrn.package_releases (product_id, platform, version) VALUES ($1, $2, $3) "
            "ON CONFLICT (product_id, platform, version) DO UPDATE SET published_at = now()",
            {product, platform, version});
    auto old = tx.exec("DELETE FROM vrn.package_files WHERE product_id = $1 AND platform = $2 AND version = $3 "
                       "RETURNING object_name",
                       {product, platform, version});
    std::set<std::string> fresh;
    for (const auto& it : items) fresh.insert(it.object);
    for (int i = 0; i < old.rows(); ++i)
      if (!fresh.count(old.get(i, 0))) stale.push_back(old.get(i, 0));
    int position = 0;
    for (const auto& it : items) {
      tx.exec("INSERT INTO vrn.package_files (product_id, platform, version, position, name, object_name, sha256, size) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
              {product, platform, version, std::to_string(position++), it.name, it.object, it.sha256,
               std::to_string(it.size)});
      json meta = {{"eTag", "\"" + it.sha256.substr(0, 32) + "\""}, {"size", it.size},
                   {"mimetype", "application/octet-stream"}, {"cacheControl", "3600"},
                   {"lastModified", iso8601_utc(unix_now())}, {"contentLength", it.size},
                   {"httpStatusCode", 200}, {"sha256", it.sha256}};
      tx.exec("INSERT INTO storage.objects (bucket_id, name, owner, metadata) VALUES ('packages', $1, NULL, $2::jsonb) "
              "ON CONFLICT (bucket_id, name) DO UPDATE SET metadata = EXCLUDED.metadata, updated_at = now()",
              {it.object, meta.dump()});
    }
    for (const auto& s : stale)
      tx.exec("DELETE FROM storage.objects WHERE bucket_id = 'packages' AND name = $1", {s});
    for (const auto& [from, to] : moves) {
      fs::create_directories(to.parent_path());
      fs::rename(from, to);
    }
    moves.clear();
    tx.commit();
  } catch (const std::exception& e) {
    for (const auto& mv : moves) {
      std::error_code ec;
      fs::remove(mv.first, ec);
    }
    std::cerr << "publish failed: " << e.what() << "\n";
    return 1;
  }
  for (const auto& s : stale) {
    std::error_code ec;
    fs::remove(store / "packages" / s, ec);
  }
  json out = {{"product", product}, {"platform", platform}, {"version", version}, {"files", json::array()}};
  for (const auto& it : items) out["files"].push_back({{"name", it.name}, {"sha256", it.sha256}, {"size", it.size}});
  std::cout << out.dump() << std::endl;
  return 0;
}

}  // namespace vrn::gw
