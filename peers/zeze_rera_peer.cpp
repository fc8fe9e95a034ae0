// Plays the Zeze Rera plug-ins in their hosts.
//
// After Effects side (roles main and worker): the plug-in loaded in one After
// Effects process. It keeps its instance and status files and a log in the
// Zeze Rera folder, serves the pipe "OVL.ZezeRera.v1.<pid>" in the LLEND
// framing and answers "list_comps" and "render" to the launcher, and "attach"
// and "frame" to the OFX side in DaVinci Resolve. Its status counts the
// Resolve connections and the frames it delivered to them as they happen.
// Scenarios let tests make it misbehave the ways a real plug-in can.
//
// Resolve side (role resolve): a DaVinci Resolve whose OFX plug-in, while
// loaded, keeps one connection to the main After Effects instance (found
// through the instance files, connecting again when After Effects comes back)
// and asks it for 24 frames a second, as during playback.
//
//   zeze-rera-peer [--role main|worker] [--project NAME] [--comps FILE]
//                  [--render-ms LIST] [--scenario LIST] [--requests FILE]
//                  [--davinci N] [--frames N] [--idle-cache TEXT]
//                  [--last-error TEXT] [--last-error-ms-ago N] [--no-pipe]
//                  [--exit-with-parent] [--plugin FILE]
//   zeze-rera-peer --role resolve [--ofx FILE] [--exit-with-parent]
//
// --plugin FILE     plays an After Effects that loads the plug-in only when
//                   FILE (its installed ZezeRera.aex) exists at start; without
//                   it, a bare After Effects: "ready", no files, no pipe
// --ofx FILE        the Resolve loads its OFX plug-in only when FILE (the
//                   installed ZezeRera.ofx) exists at start; without it, a
//                   bare Resolve
// --davinci N       Resolve connections counted besides the real ones
// --frames N        frames counted as delivered before this start
//
// --comps FILE      the body of every list_comps reply, sent as it is
// --render-ms LIST  comma-separated render times, used in turn; "-" leaves
//                   the key out
// --scenario LIST   comma-separated: delay=MS, busy=MS, close-early,
//                   split-terminator, bytes-after, oversized, invalid-utf8,
//                   refuse-list=TEXT, refuse-list-bare, refuse-render=CODE:TEXT,
//                   refuse-render-bare, render-size=WxH
// --requests FILE   every request received is appended there (raw bytes)
//
// Prints "ready <pid>" on standard output once it serves.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

const std::string kEnd("\x1FLLEND\x1F", 7);
std::atomic<bool> g_stop{false};

struct Options {
  std::string role = "main";
  std::string project = "Projeto Demo.aep";
  std::string comps_file;
  std::string plugin_file;
  std::vector<std::string> render_ms;
  std::map<std::string, std::string> scenario;
  std::string requests_file;
  std::string ofx_file;
  std::string davinci = "0";
  std::string frames = "0";
  std::string idle_cache = "";
  std::string last_error;
  std::string last_error_ms_ago = "";
  bool pipe = true;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

std::string escape(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '%')
      out += "%25";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

std::map<std::string, std::string> parse(const std::string& text) {
  std::map<std::string, std::string> m;
  for (auto& line : split(text, '\n')) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

fs::path zeze_dir() {
  return vrn::platform::known_folder(vrn::platform::KnownFolder::LocalAppData) / "Ombrevale" / "ZezeRera";
}

// The sibling is kept out of the listed folder: the launcher reads every
// entry of "instances" and "status", and a second copy there would count
// twice.
void write_atomic(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  const fs::path tmp =
      p.parent_path().parent_path() / ("." + p.parent_path().filename().string() + "-" + p.filename().string() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, p);
}

std::string stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

fs::path g_log;
void log_line(const std::string& text) {
  if (g_log.empty()) return;
  std::ofstream out(g_log, std::ios::binary | std::ios::app);
  out << stamp() << " [t" << gettid() << "] " << text << "\n";
}

std::string demo_comps() {
  struct C {
    int id;
    const char* name;
    int w, h;
    const char* fps;
    int frames;
  };
  const C comps[] = {
      {12, "Abertura", 1920, 1080, "29.97002997002997", 300},
      {7, "Lower third", 1920, 1080, "25", 125},
      {31, "Créditos finais", 3840, 2160, "23.976023976023978", 240},
      {4, "alpha matte", 1280, 720, "30", 90},
  };
  std::string out = "ok=1\ncomps=" + std::to_string(std::size(comps)) + "\n";
  for (size_t i = 0; i < std::size(comps); ++i) {
    std::string p = "c" + std::to_string(i) + ".";
    out += p + "id=" + std::to_string(comps[i].id) + "\n";
    out += p + "name=" + escape(comps[i].name) + "\n";
    out += p + "width=" + std::to_string(comps[i].w) + "\n";
    out += p + "height=" + std::to_string(comps[i].h) + "\n";
    out += p + "fps=" + comps[i].fps + "\n";
    out += p + "frames=" + std::to_string(comps[i].frames) + "\n";
  }
  return out;
}

// Starts `fn` on a thread that leaves SIGTERM and SIGINT to the main thread,
// whose accept they must interrupt.
template <typename Fn>
std::thread quiet_thread(Fn fn) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  std::thread t(std::move(fn));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

bool send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += size_t(n);
  }
  return true;
}

class Peer {
 public:
  explicit Peer(Options o) : o_(std::move(o)) {}

  std::string reply_for(const std::map<std::string, std::string>& req) {
    const std::string op = req.count("op") ? req.at("op") : "";
    if (op == "list_comps") {
      if (o_.scenario.count("refuse-list")) return "ok=0\nerror=" + escape(o_.scenario["refuse-list"]) + "\n";
      if (o_.scenario.count("refuse-list-bare")) return "ok=0\n";
      if (!o_.comps_file.empty()) {
        std::ifstream in(o_.comps_file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
      }
      return demo_comps();
    }
    if (op == "render") {
      if (o_.scenario.count("refuse-render")) {
        auto v = o_.scenario["refuse-render"];
        auto colon = v.find(':');
        return "ok=0\ncode=" + escape(v.substr(0, colon)) + "\nerror=" +
               escape(colon == std::string::npos ? "" : v.substr(colon + 1)) + "\n";
      }
      if (o_.scenario.count("refuse-render-bare")) return "ok=0\n";
      std::string out = "ok=1\n";
      std::string ms;
      if (!o_.render_ms.empty()) {
        ms = o_.render_ms[render_count_ % o_.render_ms.size()];
      } else {
        // Demo timings: a first visit costs a render, a repeat comes from cache.
        std::string key = req.count("item") ? req.at("item") + ":" + req.at("frame") : "";
        if (seen_.count(key)) {
          ms = "0.4";
        } else {
          seen_[key] = true;
          std::normal_distribution<double> d(28.0, 6.0);
          double v = std::max(3.0, d(rng_));
          std::this_thread::sleep_for(std::chrono::microseconds(int64_t(v * 1000)));
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.3f", v);
          ms = buf;
        }
      }
      ++render_count_;
      if (ms != "-") out += "render_ms=" + ms + "\n";
      std::string size = o_.scenario.count("render-size") ? o_.scenario["render-size"] : "1920x1080";
      auto x = size.find('x');
      out += "width=" + size.substr(0, x) + "\nheight=" + (x == std::string::npos ? "" : size.substr(x + 1)) + "\n";
      return out;
    }
    return "ok=0\ncode=unknown_op\nerror=" + escape("operação desconhecida: " + op) + "\n";
  }

  // The OFX side's requests: "attach" makes the connection a Resolve
  // connection until it closes, "frame" delivers one frame on it. Nothing
  // when the request is not one of them.
  std::optional<std::string> ofx_reply(const std::map<std::string, std::string>& req, std::string& resolve_pid) {
    const std::string op = req.count("op") ? req.at("op") : "";
    if (op == "attach") {
      if (resolve_pid.empty()) {
        resolve_pid = req.count("pid") && !req.at("pid").empty() ? req.at("pid") : "?";
        ++connections_;
        log_line("DaVinci Resolve conectado (pid " + resolve_pid + ")");
        write_status();
      }
      return "ok=1\nproject_name=" + escape(o_.project) + "\n";
    }
    if (op == "frame") {
      if (resolve_pid.empty()) return "ok=0\ncode=not_attached\nerror=" + escape("conexão sem attach") + "\n";
      ++served_;
      return "ok=1\nframe=" + (req.count("frame") ? req.at("frame") : std::string("0")) + "\nwidth=1920\nheight=1080\n";
    }
    return std::nullopt;
  }

  // Answers requests on one connection until the client goes away. Each
  // connection has a thread of its own, so a composition list is answered
  // while a speed test holds its connection, and a Resolve keeps its own.
  void serve_connection(int fd) {
    std::string resolve_pid;  // set once the connection attached as DaVinci Resolve
    struct Detach {
      Peer* peer;
      std::string& pid;
      ~Detach() {
        if (pid.empty()) return;
        --peer->connections_;
        log_line("DaVinci Resolve desconectado (pid " + pid + ")");
        peer->write_status();
      }
    } detach{this, resolve_pid};
    std::string buf;
    char piece[65536];
    while (!g_stop) {
      ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n <= 0) return;
      buf.append(piece, size_t(n));
      size_t end;
      while ((end = buf.find(kEnd)) != std::string::npos) {
        std::string request = buf.substr(0, end);
        buf.erase(0, end + kEnd.size());
        auto req = parse(request);
        if (auto reply = ofx_reply(req, resolve_pid)) {
          if (!send_all(fd, *reply + kEnd)) return;
          continue;
        }
        if (!o_.requests_file.empty()) {
          std::lock_guard lock(mu_);
          std::ofstream out(o_.requests_file, std::ios::binary | std::ios::app);
          out << request << kEnd;
        }
        log_line("pedido " + (req.count("op") ? req["op"] : std::string("?")) + " de " +
                 (req.count("client") ? req["client"] : std::string("?")));
        if (o_.scenario.count("delay"))
          std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(o_.scenario["delay"].c_str())));
        if (o_.scenario.count("close-early")) return;
        if (o_.scenario.count("oversized")) {
          std::string chunk(1 << 20, 'x');
          for (int i = 0; i < 6; ++i)
            if (!send_all(fd, chunk)) return;
          // Hold on until the client gives up.
          while (!g_stop && ::recv(fd, piece, sizeof piece, 0) > 0) {
          }
          return;
        }
        std::string body;
        {
          std::lock_guard lock(mu_);
          body = reply_for(req);
        }
        if (o_.scenario.count("invalid-utf8")) body += "bad=a\xFF\xFEz\n";
        if (o_.scenario.count("split-terminator")) {
          // The reply and three terminator bytes, a pause, then the rest.
          if (!send_all(fd, body + kEnd.substr(0, 3))) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          if (!send_all(fd, kEnd.substr(3))) return;
        } else if (o_.scenario.count("bytes-after")) {
          if (!send_all(fd, body + kEnd + "late=1\n")) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          if (!send_all(fd, kEnd)) return;
        } else {
          if (!send_all(fd, body + kEnd)) return;
        }
      }
    }
  }

  int run() {
    const int64_t pid = vrn::platform::current_pid();
    const fs::path dir = zeze_dir();
    const std::string stem = (o_.role == "worker" ? "worker-" : "ae-") + std::to_string(pid);
    g_log = dir / "logs" / (o_.role == "worker" ? "ae-worker-" + std::to_string(pid) + ".log" : stem + ".log");
    fs::create_directories(dir / "logs");
    log_line(o_.role == "worker" ? "[worker] cópia em segundo plano pronta" : "AEGP loaded, Zeze Rera pronto");

    int listener = -1;
    std::string sock;
    if (o_.pipe && o_.role != "worker") {
      sock = vrn::platform::pipe_socket_path("OVL.ZezeRera.v1." + std::to_string(pid)).string();
      fs::create_directories(fs::path(sock).parent_path());
      ::unlink(sock.c_str());
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (sock.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "socket path too long: %s\n", sock.c_str());
        return 2;
      }
      std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 0) != 0) {
        std::perror("listen");
        return 2;
      }
    }
    int filler = -1;
    if (listener >= 0 && o_.scenario.count("busy")) {
      // Fill the one pending slot so every other client is told "busy".
      filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
      if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::perror("filler");
    }

    std::string inst = "pid=" + std::to_string(pid) + "\n";
    if (o_.role == "worker") inst += "role=worker\n";
    inst += "project_name=" + escape(o_.project) + "\n";
    write_atomic(dir / "instances" / (stem + ".txt"), inst);
    std::thread ticker;
    if (o_.role != "worker") {
      status_file_ = dir / "status" / (stem + ".txt");
      write_status();
      // Frames go out many times a second; the file follows once a second.
      ticker = quiet_thread([this] {
        uint64_t written = 0;
        std::unique_lock lock(tick_mu_);
        while (!tick_stop_) {
          tick_cv_.wait_for(lock, std::chrono::seconds(1));
          if (served_ != written) {
            written = served_;
            write_status();
          }
        }
      });
    }

    std::printf("ready %lld\n", static_cast<long long>(pid));
    std::fflush(stdout);

    auto busy_until = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(o_.scenario.count("busy") ? std::atoll(o_.scenario["busy"].c_str()) : 0);
    while (!g_stop) {
      if (filler >= 0 && std::chrono::steady_clock::now() >= busy_until) {
        int f = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (f >= 0) ::close(f);
        ::close(filler);
        filler = -1;
      }
      if (listener < 0 || filler >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        break;
      }
      quiet_thread([this, fd] {
        serve_connection(fd);
        ::close(fd);
      }).detach();
    }
    if (ticker.joinable()) {
      {
        std::lock_guard lock(tick_mu_);
        tick_stop_ = true;
      }
      tick_cv_.notify_all();
      ticker.join();
    }
    std::error_code ec;
    fs::remove(dir / "instances" / (stem + ".txt"), ec);
    {
      // Connection threads still running must not write the file back.
      std::lock_guard lock(status_mu_);
      if (!status_file_.empty()) fs::remove(status_file_, ec);
      status_file_.clear();
    }
    if (!sock.empty()) ::unlink(sock.c_str());
    log_line("Zeze Rera encerrado");
    return 0;
  }

  // The status file as it stands now. The launcher reads its values as they
  // are (nothing is decoded), so they are written unescaped.
  void write_status() {
    std::lock_guard lock(status_mu_);
    if (status_file_.empty()) return;
    const int connections = connections_;
    const uint64_t served = served_;
    std::string davinci = connections == 0 ? o_.davinci : std::to_string(std::atoll(o_.davinci.c_str()) + connections);
    std::string frames = served == 0 ? o_.frames : std::to_string(std::strtoull(o_.frames.c_str(), nullptr, 10) + served);
    std::string st = "pid=" + std::to_string(vrn::platform::current_pid()) + "\ndavinci_connections=" + davinci +
                     "\nframes_served=" + frames + "\nidle_cache=" + o_.idle_cache + "\n";
    if (!o_.last_error.empty())
      st += "last_error=" + o_.last_error + "\nlast_error_ms_ago=" + o_.last_error_ms_ago + "\n";
    write_atomic(status_file_, st);
  }

 private:
  Options o_;
  std::atomic<int> connections_{0};  // attached DaVinci Resolve connections
  std::atomic<uint64_t> served_{0};  // frames delivered to them
  std::mutex status_mu_;             // the status file and its name
  fs::path status_file_;             // empty: none (a worker, or after the end)
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  bool tick_stop_ = false;
  size_t render_count_ = 0;
  std::map<std::string, bool> seen_;
  std::mt19937 rng_{42};
  std::mutex mu_;  // the reply state above and the requests file
};

void on_signal(int) { g_stop = true; }

// A host without the Zeze Rera: it runs, says so, and waits to be closed.
int bare_host() {
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, &before);  // no stop lost between the test and the wait
  std::printf("ready %lld\n", static_cast<long long>(vrn::platform::current_pid()));
  std::fflush(stdout);
  while (!g_stop) sigsuspend(&before);
  return 0;
}

// The process ids of the running After Effects instances the user works in,
// from the instance files (one left by an ended process may name a reused id,
// so the caller tries each).
std::vector<int64_t> main_instances() {
  std::vector<int64_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(zeze_dir() / "instances", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto kv = parse(ss.str());
    const std::string pid = kv.count("pid") ? kv["pid"] : "";
    if (kv.count("role") && kv["role"] == "worker") continue;
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const int64_t n = std::atoll(pid.c_str());
    if (n > 0 && vrn::platform::pid_alive(n)) out.push_back(n);
  }
  return out;
}

// One framed request and its reply; nothing when the connection failed.
std::optional<std::map<std::string, std::string>> exchange(vrn::platform::PipeStream& pipe, const std::string& request) {
  if (pipe.write_all(request + kEnd)) return std::nullopt;
  std::string buf;
  char piece[4096];
  size_t end;
  while ((end = buf.find(kEnd)) == std::string::npos) {
    auto n = pipe.read_some(piece, sizeof piece, nullptr);
    if (!n || *n == 0) return std::nullopt;
    buf.append(piece, *n);
  }
  return parse(buf.substr(0, end));
}

// DaVinci Resolve with the OFX side of the Zeze Rera loaded: attached to the
// main After Effects instance whenever one runs, playing frames from it.
int run_resolve(const Options& o) {
  if (o.ofx_file.empty() || !fs::exists(o.ofx_file)) return bare_host();
  const int64_t pid = vrn::platform::current_pid();
  g_log = zeze_dir() / "logs" / ("ofx-" + std::to_string(pid) + ".log");
  std::error_code ec;
  fs::create_directories(g_log.parent_path(), ec);
  log_line("OFX carregado, Zeze Rera pronto");
  std::printf("ready %lld\n", static_cast<long long>(pid));
  std::fflush(stdout);
  const auto frame_time = std::chrono::microseconds(1000000 / 24);
  while (!g_stop) {
    int64_t ae = 0;
    vrn::platform::PipeOpen open;
    std::optional<std::map<std::string, std::string>> reply;
    for (int64_t candidate : main_instances()) {
      open = vrn::platform::open_pipe("OVL.ZezeRera.v1." + std::to_string(candidate), candidate);
      if (open.stream) reply = exchange(*open.stream, "op=attach\nclient=ofx\npid=" + std::to_string(pid) + "\n");
      if (reply && (*reply)["ok"] == "1") {
        ae = candidate;
        break;
      }
    }
    if (!ae) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    log_line("conectado ao After Effects (pid " + std::to_string(ae) + ")");
    auto next = std::chrono::steady_clock::now();
    for (uint64_t frame = 0; !g_stop; ++frame) {
      // A machine that stalled catches up by a second at most.
      next = std::max(next + frame_time, std::chrono::steady_clock::now() - std::chrono::seconds(1));
      std::this_thread::sleep_until(next);
      reply = exchange(*open.stream, "op=frame\nclient=ofx\nframe=" + std::to_string(frame) + "\n");
      if (!reply || (*reply)["ok"] != "1") break;
    }
    if (!g_stop) log_line("After Effects desconectado");
  }
  log_line("OFX encerrado");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--role") o.role = next();
    else if (a == "--project") o.project = next();
    else if (a == "--comps") o.comps_file = next();
    else if (a == "--render-ms") o.render_ms = split(next(), ',');
    else if (a == "--requests") o.requests_file = next();
    else if (a == "--davinci") o.davinci = next();
    else if (a == "--frames") o.frames = next();
    else if (a == "--idle-cache") o.idle_cache = next();
    else if (a == "--last-error") o.last_error = next();
    else if (a == "--last-error-ms-ago") o.last_error_ms_ago = next();
    else if (a == "--no-pipe") o.pipe = false;
    else if (a == "--plugin") o.plugin_file = next();
    else if (a == "--ofx") o.ofx_file = next();
    else if (a == "--exit-with-parent") {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() == 1) return 0;
    }
    else if (a == "--scenario") {
      for (auto& s : split(next(), ',')) {
        auto eq = s.find('=');
        o.scenario[s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 1);
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: accept and recv wake up
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (o.role == "resolve") return run_resolve(o);
  // After Effects without the plug-in: nothing of the Zeze Rera shows until it
  // is installed and After Effects is opened again.
  if (!o.plugin_file.empty() && !fs::exists(o.plugin_file)) return bare_host();
  // Connection threads may still wait on their clients: the peer is never
  // destroyed, and the process leaves without running destructors under them.
  const int rc = (new Peer(std::move(o)))->run();
  std::fflush(nullptr);
  ::_exit(rc);
}
