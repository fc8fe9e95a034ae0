// The zip check and unpacking of downloaded packages. An input starting with
// "PK" is a zip as it is; any other input lists entries one a line, and the
// run makes the zip from them:
//   f <name> <content>   a file
//   d <name>             a folder
//   l <name> <target>    a link
// Whatever the archive holds, unpacking may change nothing outside the
// destination, and every link left inside must lead inside.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <system_error>

#include "fuzz.h"
#include "platform/archive.h"

namespace fs = std::filesystem;

namespace {

bool make_zip(std::string_view listing, const fs::path& out) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (auto line : vrn::fuzz::split(listing, "\n", 64)) {
    if (line.size() < 3 || line[1] != ' ') continue;
    auto fields = vrn::fuzz::split(line.substr(2), " ", 2);
    std::string name(fields[0]);
    std::string rest(fields.size() > 1 ? fields[1] : std::string_view());
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (line[0]) {
      case 'f':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(rest.size()));
        break;
      case 'd':
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        rest.clear();
        break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, rest.c_str());
        rest.clear();
        break;
      default:
        archive_entry_free(e);
        continue;
    }
    if (archive_write_header(a, e) < ARCHIVE_WARN) ok = false;
    else if (!rest.empty()) archive_write_data(a, rest.data(), rest.size());
    archive_entry_free(e);
    if (!ok) break;
  }
  archive_write_close(a);
  archive_write_free(a);
  return ok;
}

struct Seen {
  std::string kind;  // "f:<content>", "d", "l:<target>"
  ino_t inode = 0;
};

// Everything under `top` but the folder `skip`, by path, without following links.
std::map<fs::path, Seen> snapshot(const fs::path& top, const fs::path& skip) {
  std::map<fs::path, Seen> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    Seen s;
    s.inode = st.st_ino;
    if (S_ISLNK(st.st_mode)) {
      s.kind = "l:" + fs::read_symlink(p, ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      s.kind = "d";
    } else {
      std::string body(static_cast<size_t>(st.st_size), '\0');
      if (FILE* f = std::fopen(p.c_str(), "rb")) {
        body.resize(std::fread(body.data(), 1, body.size(), f));
        std::fclose(f);
      }
      s.kind = "f:" + body;
    }
    out[p] = s;
  }
  return out;
}

bool inside(const fs::path& p, const fs::path& root) {
  fs::path rel = p.lexically_normal().lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Deep enough that a climb out of the destination stays in the scratch folder.
  const fs::path top = vrn::fuzz::scratch() / "zip";
  const fs::path dest = top / "a/b/c/d/outer/dest";
  std::error_code ec;
  fs::remove_all(top, ec);
  fs::create_directories(dest);
  vrn::fuzz::write_bytes(top / "a/b/c/d/outer/keep.txt", "keep");
  vrn::fuzz::write_bytes(top / "a/keep.txt", "keep");
  const fs::path zip = vrn::fuzz::scratch() / "input.zip";
  if (input.starts_with("PK")) vrn::fuzz::write_bytes(zip, input);
  else if (!make_zip(input, zip)) return 0;

  auto before = snapshot(top, dest);
  auto error = vrn::platform::extract_zip(zip, dest);
  if (error) FUZZ_CHECK(!error->empty());

  // Nothing outside the destination changed.
  auto after = snapshot(top, dest);
  FUZZ_CHECK(after.size() == before.size());
  for (const auto& [p, s] : before) {
    auto it = after.find(p);
    FUZZ_CHECK(it != after.end() && it->second.kind == s.kind && it->second.inode == s.inode);
  }
  // Inside it, links lead inside, and no file is one from outside.
  std::set<ino_t> outside_inodes;
  for (const auto& [p, s] : before) outside_inodes.insert(s.inode);
  const fs::path real_dest = fs::canonical(dest);
  for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
    FUZZ_CHECK(!outside_inodes.count(st.st_ino));
    if (S_ISLNK(st.st_mode)) {
      fs::path resolved = fs::weakly_canonical(it->path(), ec);
      // A loop of links resolves to nothing and leads nowhere.
      if (!ec) FUZZ_CHECK(inside(resolved, real_dest) || resolved == real_dest);
    } else {
      FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    }
  }
  return 0;
}
