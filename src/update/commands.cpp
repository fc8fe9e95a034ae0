// The self-update's two commands.
#include <atomic>

#include "update/updater.h"

namespace vrn::update {

namespace {

constexpr const char* kProgressEvent = "launcher-update-progress";

Outcome check_command(const Options& opts) {
  std::string err;
  auto updater = Updater::setup(opts, &err);
  if (!updater) return Outcome::error(err);
  auto found = updater->check();
  if (!found.ok) return Outcome::error("não consegui verificar atualizações: " + found.error);
  if (!found.release) return Outcome::null();
  OJson offer;
  offer["version"] = found.release->version;
  offer["current"] = found.release->current;
  offer["notes"] = found.release->notes;
  return Outcome::value(offer);
}

Outcome install_command(const Options& opts, CallContext& ctx) {
  std::string err;
  auto updater = Updater::setup(opts, &err);
  if (!updater) return Outcome::error(err);
  auto found = updater->check();
  if (!found.ok) return Outcome::error(found.error);
  if (!found.release) return Outcome::error("O Varnotto já está na versão mais nova.");

  // A render writing while the launcher is replaced would be cut off anyway;
  // it is stopped before the download so a failed download leaves no doubt.
  if (opts.stop_render) opts.stop_render();

  std::atomic<uint64_t> received{0};
  auto on_chunk = [&](uint64_t len, uint64_t announced) {
    const uint64_t now = received.fetch_add(len) + len;
    ctx.events.emit(kProgressEvent, to_json_text(OJson::array({now, announced})));
  };
  std::vector<uint8_t> file;
  if (auto e = updater->download(*found.release, on_chunk, file)) return Outcome::error("a atualização falhou: " + *e);
  ctx.events.emit(kProgressEvent, to_json_text(OJson::array({"instalando", 0})));
  if (auto e = updater->verify(*found.release, file)) return Outcome::error("a atualização falhou: " + *e);
  if (auto e = updater->install(file)) return Outcome::error("a atualização falhou: " + *e);
  // Only reached when the exit hook lets the process live (tests).
  return Outcome::null();
}

}  // namespace

std::vector<CommandDef> make_commands(Options options) {
  auto shared = std::make_shared<const Options>(std::move(options));
  return {
      {"launcher_update_check", Mode::Async, Work::Handler, {},
       [shared](const Args&, CallContext&) { return check_command(*shared); }},
      {"launcher_update_install", Mode::Async, Work::Runtime, {},
       [shared](const Args&, CallContext& ctx) { return install_command(*shared, ctx); }},
  };
}

}  // namespace vrn::update

namespace vrn {

std::vector<CommandDef> update_commands() { return update::make_commands(update::default_options()); }

// Stand-in until the effect kit defines the real one; its definition wins.
__attribute__((weak)) void fx_cancel_render() {}

}  // namespace vrn
