// Build-time tool: turns the front end folder into the embedded asset table.
// The three entry files name the area files they are made of, in order:
// index.html their markup, app.js their scripts, styles.css their styles;
// each include line is replaced by the file it names. Area files are not
// served on their own, except a script index.html loads by address (the
// theme, before the first paint). The folders the page reads by address
// (assets/, fonts/) are served as they are. The build stops when an area
// file is left out or a script would run twice. Contents are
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
#include <set>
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

bool name_ok(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Folders whose files the page asks for by address.
bool is_static_folder(const std::string& name) { return name == "assets" || name == "fonts"; }

// How often each area file ("<area>/<name>.<ext>") is used by the entries.
using Uses = std::map<std::string, int>;

// Checks an area file's path as an include or a script address names it.
void check_area_path(const std::string& file, const std::string& ext, const std::string& who) {
  auto slash = file.find('/');
  const std::string dot_ext = "." + ext;
  if (slash == std::string::npos || file.find('/', slash + 1) != std::string::npos ||
      file.size() <= slash + 1 + dot_ext.size() ||
      file.compare(file.size() - dot_ext.size(), std::string::npos, dot_ext) != 0)
    die(who + ": '" + file + "' must name a ." + ext + " file as <area>/<name>." + ext);
  std::string area = file.substr(0, slash);
  std::string name = file.substr(slash + 1, file.size() - slash - 1 - dot_ext.size());
  if (!name_ok(area) || !name_ok(name) || is_static_folder(area)) die(who + ": bad area file '" + file + "'");
}

// Replaces each `<open><area>/<name>.<ext><close>` with that file's contents.
// Scripts are joined into one, so each is made to end its last line.
std::string expand(const std::string& text, const fs::path& root, const std::string& open, const std::string& close,
                   const std::string& ext, const std::string& who, Uses& uses) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(open, pos);
    if (at == std::string::npos) break;
    size_t end = text.find(close, at + open.size());
    if (end == std::string::npos) die(who + ": unterminated include marker");
    std::string file = text.substr(at + open.size(), end - at - open.size());
    check_area_path(file, ext, who);
    fs::path src = root / file;
    if (!fs::is_regular_file(src)) die(who + ": missing " + src.string());
    out.append(text, pos, at - pos);
    std::string body = slurp(src);
    if (ext == "js" && !body.empty() && body.back() != '\n') body += '\n';
    out += body;
    ++uses[file];
    pos = end + close.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The area scripts index.html loads by address: `<script src="<area>/<name>.js">`.
std::vector<std::string> script_addresses(const std::string& html) {
  std::vector<std::string> found;
  const std::string lead = "<script src=\"";
  for (size_t at = html.find(lead); at != std::string::npos; at = html.find(lead, at + 1)) {
    size_t end = html.find('"', at + lead.size());
    if (end == std::string::npos) die("/index.html: unterminated script address");
    std::string src = html.substr(at + lead.size(), end - at - lead.size());
    if (src.find('/') != std::string::npos) found.push_back(src);
  }
  return found;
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

  std::vector<std::string> paths;
  std::map<std::string, fs::path> source;  // served path -> file
  std::set<std::string> area_files;        // "<area>/<name>.<ext>", served only through the entries
  auto serve = [&](const std::string& served, const fs::path& file) {
    if (source.count(served)) die("two files for " + served);
    source[served] = file;
    paths.push_back(served);
  };
  auto scan = [&](const fs::path& dir, const std::string& prefix, bool areas) {
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      fs::path rel = fs::relative(it->path(), dir);
      std::string name = rel.filename().string();
      if (name.empty() || name[0] == '.') {  // editor and system droppings
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      std::string first = rel.begin()->string();
      if (areas && rel.has_parent_path() && !is_static_folder(first))
        area_files.insert(rel.generic_string());
      else
        serve(prefix + "/" + rel.generic_string(), it->path());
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

  // The entries, made whole; every area file must be used by them.
  Uses uses;
  std::map<std::string, std::string> made;  // entry path -> expanded text
  struct Kind {
    const char *path, *open, *close, *ext;
  };
  for (const Kind& k : {Kind{"/index.html", "<!--#include ", "-->", "html"}, Kind{"/app.js", "//#include ", "\n", "js"},
                        Kind{"/styles.css", "/*#include ", "*/", "css"}}) {
    if (!source.count(k.path)) continue;
    made[k.path] = expand(slurp(source.at(k.path)), root, k.open, k.close, k.ext, k.path, uses);
  }
  if (source.count("/index.html")) {
    for (const auto& src : script_addresses(slurp(source.at("/index.html")))) {
      check_area_path(src, "js", "/index.html");
      if (!area_files.count(src)) die("/index.html: missing script " + src);
      ++uses[src];
      serve("/" + src, root / src);
    }
  }
  for (const auto& file : area_files) {
    int n = uses.count(file) ? uses.at(file) : 0;
    std::string ext = fs::path(file).extension().string();
    if (ext == ".js" && n != 1)
      die(n == 0 ? file + " is never loaded: list it in app.js" : file + " is loaded " + std::to_string(n) + " times");
    if ((ext == ".html" || ext == ".css") && n == 0)
      die(file + " is never used: include it from " + (ext == ".html" ? "index.html" : "styles.css"));
    if (ext != ".js" && ext != ".html" && ext != ".css") die(file + " is not a page file: move it to assets/");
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
    std::string raw = made.count(p) ? made.at(p) : slurp(source.at(p));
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
