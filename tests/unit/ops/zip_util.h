/*
 * Writes the listed entries to a zip through libarchive, in the order given and with paths and
 * link targets passed on unchanged.
 */
#pragma once
// Builds zip files entry by entry, including the unsafe kinds a hostile
// package might hold.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vrn::test {

// One entry of the zip. A link target wins over dir, and dir over file content; data is written
// only for plain files.
struct ZipEntry {
  std::string path;
  std::string data;                // file content
  std::string link;                // symlink target when not empty
  bool dir = false;
};

inline void make_zip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries) {
  std::filesystem::create_directories(out.parent_path());
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, out.c_str());
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    if (!e.link.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
      archive_entry_set_perm(en, 0777);
    } else if (e.dir) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, 0644);
      // The size goes into the entry before its header is written, as the content follows only
      // afterwards.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, en);
    if (e.link.empty() && !e.dir) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing writes the zip's central directory, which readers use to list the entries; freeing
  // then releases the writer.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace vrn::test
