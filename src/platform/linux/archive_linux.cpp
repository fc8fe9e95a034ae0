// Zip extraction with libarchive, checked entry by entry before writing.
#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <set>
#include <vector>

#include "platform/archive.h"
#include "platform/platform.h"

namespace vrn::platform {

namespace {

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;
using Writer = std::unique_ptr<archive, WriteCloser>;

std::string err_of(archive* a, const char* fallback = "arquivo corrompido") {
  const char* s = archive_error_string(a);
  return s ? s : fallback;
}

Reader open_zip(const fs::path& path, std::string* error) {
  Reader r(archive_read_new());
  archive_read_support_format_zip(r.get());
  if (archive_read_open_filename(r.get(), path.c_str(), 1 << 20) != ARCHIVE_OK) {
    *error = err_of(r.get(), "arquivo ilegível");
    return nullptr;
  }
  return r;
}

const char* entry_path(archive_entry* e) {
  const char* p = archive_entry_pathname_utf8(e);
  return p ? p : archive_entry_pathname(e);
}

// Splits an entry path into components ("\" counts as a separator too, as
// zips made on Windows may use it). None when it is absolute, names a drive
// or steps up with "..".
std::optional<std::vector<std::string>> safe_components(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.front() == '\\') return std::nullopt;
  if (p.size() >= 2 && p[1] == ':') return std::nullopt;
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&]() -> bool {
    if (cur == "..") return false;
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
    return true;
  };
  for (char c : p) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      cur += c;
    }
  }
  if (!flush()) return std::nullopt;
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += '/';
    s += parts[i];
  }
  return s;
}

// A link at `where` pointing to `target` stays inside the folder, also when
// read through the other links of the archive (a ".." right after a link
// would step out of wherever that link leads, so it is refused).
bool link_stays_inside(const std::vector<std::string>& where, std::string_view target,
                       const std::set<std::string>& links) {
  if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
  if (target.size() >= 2 && target[1] == ':') return false;
  std::vector<std::string> stack(where.begin(), where.end() - 1);
  std::string cur;
  auto step = [&]() -> bool {
    if (cur == "..") {
      if (stack.empty() || links.count(join(stack, stack.size()))) return false;
      stack.pop_back();
    } else if (!cur.empty() && cur != ".") {
      stack.push_back(cur);
    }
    cur.clear();
    return true;
  };
  for (char c : target) {
    if (c == '/' || c == '\\') {
      if (!step()) return false;
    } else {
      cur += c;
    }
  }
  return step();
}

}  // namespace

std::optional<std::string> extract_zip(const fs::path& archive_path, const fs::path& dest_in) {
  std::error_code ec;
  // Links in the destination's own path are resolved first: the secure
  // writer refuses to write through any link.
  fs::path dest = fs::canonical(dest_in, ec);
  if (ec) return os_error_text(ec.value());

  std::string error;
  // Pass 1: every entry is checked before anything is written.
  {
    Reader r = open_zip(archive_path, &error);
    if (!r) return error;
    struct Link {
      std::vector<std::string> where;
      std::string target;
    };
    std::vector<Link> links;
    std::set<std::string> link_paths;
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      const char* raw = entry_path(e);
      std::string name = raw ? raw : "";
      auto parts = safe_components(name);
      if (!parts) return "entrada insegura no arquivo: " + name;
      if (parts->empty()) {  // "./": the folder itself
        archive_read_data_skip(r.get());
        continue;
      }
      auto type = archive_entry_filetype(e);
      if (const char* hl = archive_entry_hardlink(e)) {
        auto target = safe_components(hl);
        if (!target || target->empty()) return "entrada insegura no arquivo: " + name;
      } else if (type == AE_IFLNK) {
        const char* t = archive_entry_symlink(e);
        links.push_back({*parts, t ? t : ""});
        link_paths.insert(join(*parts, parts->size()));
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        return "entrada insegura no arquivo: " + name;
      }
      archive_read_data_skip(r.get());
    }
    if (rc != ARCHIVE_EOF) return err_of(r.get());
    for (const auto& l : links)
      if (!link_stays_inside(l.where, l.target, link_paths))
        return "entrada insegura no arquivo: " + join(l.where, l.where.size()) + " -> " + l.target;
  }

  // Pass 2: write, never through a link.
  Reader r = open_zip(archive_path, &error);
  if (!r) return error;
  Writer w(archive_write_disk_new());
  archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(w.get());
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const char* raw = entry_path(e);
    auto parts = safe_components(raw ? raw : "");
    if (!parts) return std::string("entrada insegura no arquivo");
    if (parts->empty()) continue;  // the folder itself
    archive_entry_set_pathname_utf8(e, (dest / join(*parts, parts->size())).c_str());
    if (const char* hl = archive_entry_hardlink(e)) {
      auto target = safe_components(hl);
      if (!target || target->empty()) return std::string("entrada insegura no arquivo");
      archive_entry_set_hardlink_utf8(e, (dest / join(*target, target->size())).c_str());
    }
    // Permissions come from the archive, minus anything special.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(w.get(), e) < ARCHIVE_WARN) return err_of(w.get());
    if (archive_entry_size(e) > 0 || archive_entry_size_is_set(e) == 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      int drc;
      while ((drc = archive_read_data_block(r.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(w.get(), buf, size, offset) < ARCHIVE_WARN)
          return err_of(w.get());
      }
      if (drc != ARCHIVE_EOF) return err_of(r.get());
    }
    if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN) return err_of(w.get());
  }
  if (rc != ARCHIVE_EOF) return err_of(r.get());
  if (archive_write_close(w.get()) != ARCHIVE_OK) return err_of(w.get());
  return std::nullopt;
}

}  // namespace vrn::platform
