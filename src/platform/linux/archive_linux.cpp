// Zip extraction with libarchive, checked entry by entry before writing.
#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <deque>
#include <map>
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

// Follows links the way the system will once the archive is unpacked, to
// tell whether a link's target stays inside the folder. The links the
// archive makes count where it makes them (they replace whatever is there);
// elsewhere the links already in the folder count too. A way that leaves the
// folder, names an absolute place, or goes round more links than the system
// follows is refused: "x -> ." with "y -> x/x/.." climbs out although no
// single step looks like it.
class LinkWalk {
 public:
  LinkWalk(const fs::path& dest, const std::map<std::string, std::string>& links,
           const std::set<std::string>& entries)
      : dest_(dest), links_(links), entries_(entries) {}

  // The link at `where` (archive components) pointing to `target`.
  bool stays_inside(const std::vector<std::string>& where, std::string_view target) {
    key_.clear();
    marks_.clear();
    todo_.clear();
    if (!push_target(target)) return false;
    todo_.insert(todo_.begin(), where.begin(), where.end() - 1);
    int hops = 0;
    size_t steps = 0;
    while (!todo_.empty()) {
      if (++steps > kMaxSteps) return false;
      std::string c = std::move(todo_.front());
      todo_.pop_front();
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (marks_.empty()) return false;  // above the folder
        key_.resize(marks_.back().size);
        marks_.pop_back();
        continue;
      }
      const bool parent_on_disk = marks_.empty() || marks_.back().on_disk;
      marks_.push_back({key_.size(), false});
      if (!key_.empty()) key_ += '/';
      key_ += c;
      std::optional<std::string> next;
      if (auto l = links_.find(key_); l != links_.end()) {
        next = l->second;
      } else if (parent_on_disk) {
        struct stat st;
        const bool made_here = entries_.count(key_) > 0;
        if (lstat((dest_ / key_).c_str(), &st) == 0) {
          if (S_ISLNK(st.st_mode) && !made_here) {
            next = read_link(dest_ / key_);
            if (!next) return false;
          } else {
            // A link the archive replaces leaves nothing on disk beneath it.
            marks_.back().on_disk = S_ISDIR(st.st_mode);
          }
        }
      }
      if (next) {
        if (++hops > kMaxHops) return false;
        key_.resize(marks_.back().size);
        marks_.pop_back();
        if (!push_target(*next)) return false;
      }
    }
    return true;
  }

 private:
  static constexpr int kMaxHops = 40;  // as the kernel
  static constexpr size_t kMaxSteps = 4096;

  // Puts the components of a link's target before what is left to walk.
  bool push_target(std::string_view target) {
    if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
    if (target.size() >= 2 && target[1] == ':') return false;
    std::vector<std::string> parts(1);
    for (char c : target) {
      if (c == '/' || c == '\\') parts.emplace_back();
      else parts.back() += c;
    }
    todo_.insert(todo_.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    return true;
  }

  static std::optional<std::string> read_link(const fs::path& p) {
    std::error_code ec;
    fs::path t = fs::read_symlink(p, ec);
    if (ec) return std::nullopt;
    return t.string();
  }

  struct Mark {
    size_t size;   // length of key_ before this component
    bool on_disk;  // a real folder already on disk
  };
  const fs::path& dest_;
  const std::map<std::string, std::string>& links_;
  const std::set<std::string>& entries_;
  std::string key_;  // the components walked so far, joined
  std::vector<Mark> marks_;
  std::deque<std::string> todo_;
};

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
    std::map<std::string, std::string> link_targets;  // the last one at a place wins
    std::set<std::string> made;                       // everything else the archive makes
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
        made.insert(join(*parts, parts->size()));
      } else if (type == AE_IFLNK) {
        const char* t = archive_entry_symlink(e);
        links.push_back({*parts, t ? t : ""});
        link_targets[join(*parts, parts->size())] = links.back().target;
      } else if (type == AE_IFREG || type == AE_IFDIR) {
        made.insert(join(*parts, parts->size()));
      } else {
        return "entrada insegura no arquivo: " + name;
      }
      archive_read_data_skip(r.get());
    }
    if (rc != ARCHIVE_EOF) return err_of(r.get());
    LinkWalk walk(dest, link_targets, made);
    for (const auto& l : links)
      if (!walk.stays_inside(l.where, l.target))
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
