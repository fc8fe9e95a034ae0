// Publishing a tool package: the release row, one row per file with its
// digest and size computed here, and the files copied into the store.
#include "db.h"
#include "gateway.h"
#include "storage_util.h"
#include "store.h"
#include "util.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <regex>
#include <set>

namespace vrn::gw {

using nlohmann::json;
namespace fs = std::filesystem;

int publish_package(const Config& cfg, const std::string& product, const std::string& version,
                    const std::string& platform, const std::vector<std::string>& files,
                    const std::function<void(const char*)>& crash_point) {
  static const std::regex product_re("^[a-z0-9][a-z0-9-]{0,63}$");
  static const std::regex version_re("^[A-Za-z0-9][A-Za-z0-9.-]{0,63}$");
  static const std::regex platform_re("^[a-z0-9][a-z0-9_-]{0,31}$");
  if (!std::regex_match(product, product_re)) {
    std::cerr << "invalid product slug: " << product << "\n";
    return 2;
  }
  // Single dots are fine, as in 1.2.3, but "1..2" is refused: the version becomes one segment of
  // the object name built below.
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
    // Within one release the object names differ only in this last segment, so a/tool.zip and
    // b/tool.zip would end up as the same object.
    if (!names.insert(it.name).second) {
      std::cerr << "file name given twice: " << it.name << "\n";
      return 2;
    }
    std::error_code ec;
    if (!fs::is_regular_file(f, ec)) {
      std::cerr << "not a file: " << f << "\n";
      return 2;
    }
    // A file that cannot be read returns 1, like the later failures, while bad arguments return 2.
    auto digest = sha256_file(f, it.size);
    if (!digest) {
      std::cerr << "cannot read " << f << "\n";
      return 1;
    }
    it.sha256 = *digest;
    // Product "tool", platform "linux", version "1.2" and file a.zip give "tool/linux/1.2/a.zip".
    // Publishing the same release again gives the same names, so its objects are replaced rather
    // than added.
    it.object = product + "/" + platform + "/" + version + "/" + it.name;
    items.push_back(std::move(it));
  }

  // The same order as an upload: staged copies, their targets, the rows, then the renames,
  // all under the objects' locks; a crash in between is finished or undone at the next start.
  try {
    HeldFolder store(cfg.storage_dir);
    std::vector<std::unique_ptr<StagedFile>> staged;  // after the folder they lie in, so gone before it
    std::vector<std::string> stale;
    for (const auto& it : items) {
      staged.push_back(std::make_unique<StagedFile>(store));
      std::ifstream in(it.path, std::ios::binary);
      std::vector<char> buf(1 << 20);
      // The last read usually comes up short and fails the stream, but gcount still tells how many
      // bytes arrived, so the tail is written before the loop ends. An empty file writes nothing.
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize n = in.gcount();
        // One write may take fewer bytes than it was given, so the rest is offered again from
        // where it stopped.
        for (std::streamsize done = 0; done < n;) {
          ssize_t w = ::write(staged.back()->fd(), buf.data() + done, static_cast<std::size_t>(n - done));
          if (w <= 0) throw std::runtime_error("cannot write the copy of " + it.path);
          done += w;
        }
      }
      // Reaching the end of the file does not set badbit, so bad() singles out a real read error.
      // The sync comes before any row is written, so a committed row does not name content that
      // was never flushed.
      if (in.bad() || ::fsync(staged.back()->fd()) != 0) throw std::runtime_error("cannot copy " + it.path);
    }
    Conn c(cfg.db);
    std::vector<std::string> names;
    for (const auto& it : items) names.push_back(it.object);
    {
      // Stale files of this release are locked too: they go once the rows are gone.
      Result old_files = c.exec_in_tx("service_role", R"({"role":"service_role"})", true,
                                      "SELECT object_name FROM vrn.package_files WHERE product_id = $1 "
                                      "AND platform = $2 AND version = $3",
                                      {product, platform, version});
      for (int i = 0; i < old_files.rows(); ++i) names.push_back(old_files.get(i, 0));
    }
    // Declared outside the transaction's block, so the locks are held past the commit, through the
    // renames and the removal of stale files.
    ObjectLocks lock(c, "packages", names);
    {
      Tx tx(c, "service_role", R"({"role":"service_role"})");
      tx.exec("INSERT INTO public.products (id, name) VALUES ($1, $1) ON CONFLICT (id) DO NOTHING", {product});
      tx.exec("INSERT INTO vrn.package_releases (product_id, platform, version) VALUES ($1, $2, $3) "
              "ON CONFLICT (product_id, platform, version) DO UPDATE SET published_at = now()",
              {product, platform, version});
      // The file list is replaced as a whole, and the deleted rows tell which objects the release
      // had before.
      auto old = tx.exec("DELETE FROM vrn.package_files WHERE product_id = $1 AND platform = $2 AND version = $3 "
                         "RETURNING object_name",
                         {product, platform, version});
      std::set<std::string> fresh;
      for (const auto& it : items) fresh.insert(it.object);
      // With a and b published before and b and c now, only a is stale; b keeps its object row,
      // which is updated in place.
      for (int i = 0; i < old.rows(); ++i)
        if (!fresh.count(old.get(i, 0))) stale.push_back(old.get(i, 0));
      int position = 0;
      for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& it = items[k];
        // Positions count from 0 in the order the files were given.
        tx.exec("INSERT INTO vrn.package_files (product_id, platform, version, position, name, object_name, sha256, "
                "size) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                {product, platform, version, std::to_string(position++), it.name, it.object, it.sha256,
                 std::to_string(it.size)});
        // The first 32 characters of the digest in double quotes; the same text goes into the
        // row's metadata and into the target record, so the two agree.
        std::string etag = "\"" + it.sha256.substr(0, 32) + "\"";
        json meta = {{"eTag", etag}, {"size", it.size},
                     {"mimetype", "application/octet-stream"}, {"cacheControl", "3600"},
                     {"lastModified", iso8601_utc(unix_now())}, {"contentLength", it.size},
                     {"httpStatusCode", 200}, {"sha256", it.sha256}};
        tx.exec("INSERT INTO storage.objects (bucket_id, name, owner, metadata) VALUES ('packages', $1, NULL, "
                "$2::jsonb) ON CONFLICT (bucket_id, name) DO UPDATE SET metadata = EXCLUDED.metadata, "
                "updated_at = now()",
                {it.object, meta.dump()});
        // Both steps run before the commit, so a failure here throws while the new rows are still
        // uncommitted.
        prepare_place(store, object_file("packages", it.object));
        write_target(store, staged[k]->name(), "packages", it.object, etag);
      }
      for (const auto& s : stale)
        tx.exec("DELETE FROM storage.objects WHERE bucket_id = 'packages' AND name = $1", {s});
      if (crash_point) crash_point("before commit");
      tx.commit();
    }
    if (crash_point) crash_point("after commit");
    try {
      for (std::size_t k = 0; k < items.size(); ++k)
        place(store, staged[k]->name(), object_file("packages", items[k].object));
    } catch (const std::exception&) {
      // The transaction can no longer be undone here, so the staged copies must survive this
      // function. The rethrow still makes the command return 1, although the rows are already
      // visible.
      for (auto& f : staged) f->keep();  // committed: the next start puts them in place
      throw;
    }
    // Removed last: until the commit the old rows still name these files.
    for (const auto& s : stale) store.remove(object_file("packages", s));
  } catch (const std::exception& e) {
    std::cerr << "publish failed: " << e.what() << "\n";
    return 1;
  }
  // The result is one JSON line on standard output; messages about failures go to standard error.
  json out = {{"product", product}, {"platform", platform}, {"version", version}, {"files", json::array()}};
  for (const auto& it : items) out["files"].push_back({{"name", it.name}, {"sha256", it.sha256}, {"size", it.size}});
  std::cout << out.dump() << std::endl;
  return 0;
}

}  // namespace vrn::gw
