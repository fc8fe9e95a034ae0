// Build-time tool: turns every file of the front end folder into the
// embedded asset table. Part files are not served on their own; the three
// entry files pull them in through their include markers. Contents are
// brotli-compressed and stored once however many paths share them.
//
//   vrn_assetgen <ui folder> <out .cpp> <out .bin> [<folder>=<prefix>]...
//
// Each extra folder (an app built elsewhere) is served under /<prefix>/.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "vrn_assetgen: " << msg << "\n";
  std::exit(1);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool part_name_ok(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Replaces each `<open>parts/NAME.<ext><close>` with that part's contents.
std::string expand(const std::string& text, const fs::path& parts, const std::string& open,
                   const std::string& close, const std::string& ext, const std::string& who) {
  std::string out;
  size_t pos = 0;
  const std::string lead = open + "parts/";
  for (;;) {
    size_t at = text.find(lead, pos);
    if (at == std::string::npos) break;
    size_t end = text.find(close, at + lead.size());
    if (end == std::string::npos) die(who + ": unterminated include marker");
    std::string file = text.substr(at + lead.size(), end - at - lead.size());
    if (file.size() <= ext.size() + 1 || file.compare(file.size() - ext.size() - 1, std::string::npos, "." + ext) != 0)
      die(who + ": include of '" + file + "' must name a ." + ext + " part");
    std::string name = file.substr(0, file.size() - ext.size() - 1);
    if (!part_name_ok(name)) die(who + ": bad part name '" + name + "'");
    fs::path src = parts / file;
    if (!fs::is_regular_file(src)) die(who + ": missing part " + src.string());
    out.append(text, pos, at - pos);
    out += slurp(src);
    pos = end + close.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string content_type(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},    {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"map", "application/json"},           {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},   {"svg", "image/svg+xml"},
      {"png", "image/png"},                  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                {"webp", "image/webp"},
      {"gif", "image/gif"},                  {"ico", "image/x-icon"},
      {"avif", "image/avif"},                {"woff2", "font/woff2"},
      {"woff", "font/woff"},                 {"ttf", "font/ttf"},
      {"otf", "font/otf"},                   {"glb", "model/gltf-binary"},
      {"gltf", "model/gltf+json"},           {"bin", "application/octet-stream"},
      {"wasm", "application/wasm"},          {"mp4", "video/mp4"},
      {"webm", "video/webm"},                {"hdr", "application/octet-stream"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "application/octet-stream";
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string compress(const std::string& raw) {
  size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
  if (cap == 0) cap = raw.size() + 1024;
  std::string out(cap, '\0');
  size_t size = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli failed");
  out.resize(size);
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: vrn_assetgen <ui folder> <out.cpp> <out.bin> [<folder>=<prefix>]...");
  const fs::path root = fs::absolute(argv[1]);
  const fs::path parts = root / "parts";

  std::vector<std::string> paths;
  std::map<std::string, fs::path> source;  // served path -> file
  auto scan = [&](const fs::path& dir, const std::string& prefix, bool skip_parts) {
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      fs::path rel = fs::relative(it->path(), dir);
      if (skip_parts && it->is_directory() && rel == "parts") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      std::string name = rel.filename().string();
      if (name.empty() || name[0] == '.') continue;  // editor and system droppings
      std::string served = prefix + "/" + rel.generic_string();
      if (source.count(served)) die("two files for " + served);
      source[served] = it->path();
      paths.push_back(served);
    }
  };
  scan(root, "", true);
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.rfind('=');
    if (eq == std::string::npos || eq + 1 == arg.size()) die("bad extra folder: " + arg);
    fs::path dir = arg.substr(0, eq);
    if (!fs::is_directory(dir)) die("missing folder " + dir.string());
    scan(dir, "/" + arg.substr(eq + 1), false);
  }
  std::sort(paths.begin(), paths.end());

  struct Entry {
    std::string path, type;
    size_t blob;
  };
  struct Blob {
    size_t offset, size, raw_size;
  };
  std::map<std::string, size_t> by_content;  // raw contents -> blob index
  std::vector<Blob> blobs;
  std::vector<Entry> entries;
  std::string packed;

  for (const auto& p : paths) {
    std::string raw = slurp(source.at(p));
    if (p == "/index.html") raw = expand(raw, parts, "<!--#include ", "-->", "html", p);
    if (p == "/app.js") raw = expand(raw, parts, "//#include ", "\n", "js", p);
    if (p == "/styles.css") raw = expand(raw, parts, "/*#include ", "*/", "css", p);
    auto found = by_content.find(raw);
    size_t index;
    if (found != by_content.end()) {
      index = found->second;
    } else {
      std::string z = compress(raw);
      index = blobs.size();
      blobs.push_back({packed.size(), z.size(), raw.size()});
      packed += z;
      by_content.emplace(std::move(raw), index);
    }
    entries.push_back({p, content_type(p), index});
  }

  {
    std::ofstream bin(argv[3], std::ios::binary | std::ios::trunc);
    bin.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    if (!bin) die("cannot write " + std::string(argv[3]));
  }

  std::string incpath = c_string(fs::absolute(argv[3]).string());
  incpath = incpath.substr(1, incpath.size() - 2);
  std::ostringstream fin;
  fin << "// Generated from the front end folder by vrn_assetgen; do not edit.\n"
      << "#include \"shell/assets.h\"\n\n"
      << "asm(\".section .rodata\\n\"\n"
      << "    \".balign 16\\n\"\n"
      << "    \".global vrn_asset_blob\\n\"\n"
      << "    \"vrn_asset_blob:\\n\"\n"
      << "    \".incbin \\\"" << incpath << "\\\"\\n\"\n"
      << "    \".byte 0\\n\"\n"
      << "    \".previous\\n\");\n\n"
      << "extern \"C\" const unsigned char vrn_asset_blob[];\n\n"
      << "namespace vrn::shell {\n\n"
      << "namespace {\n"
      << "const AssetBlob kBlobs[] = {\n";
  for (const auto& b : blobs)
    fin << "    {vrn_asset_blob + " << b.offset << ", " << b.size << ", " << b.raw_size << "},\n";
  if (blobs.empty()) fin << "    {nullptr, 0, 0},\n";
  fin << "};\n"
      << "const AssetEntry kEntries[] = {\n";
  for (const auto& e : entries)
    fin << "    {" << c_string(e.path) << ", " << c_string(e.type) << ", &kBlobs[" << e.blob << "]},\n";
  if (entries.empty()) fin << "    {\"\", \"\", nullptr},\n";
  fin << "};\n"
      << "}  // namespace\n\n"
      << "std::span<const AssetEntry> asset_entries() { return {kEntries, " << entries.size() << "}; }\n\n"
      << "}  // namespace vrn::shell\n";
  std::ofstream o(argv[2], std::ios::trunc);
  o << fin.str();
  if (!o) die("cannot write " + std::string(argv[2]));
  std::cout << "vrn_assetgen: " << entries.size() << " paths, " << blobs.size() << " distinct contents\n";
  return 0;
}
