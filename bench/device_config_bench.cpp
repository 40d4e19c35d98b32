// Loading the device configuration of a large site, then starting its
// channels. bench/scale_site.py generates the site: 60 Modbus TCP channels
// of four devices each (a PCS, a BMS, a meter and a PV inverter on units
// 1..4, one template per kind with 72 points in two 64-register blocks),
// 17,760 tags with the two system tags of every device.
// - BM_LoadSite: "/app/config/device_config.json" and its four templates
//   into channels, devices and tags (load_device_cfg), then the tags bound
//   to their blocks (vantor_bridge_later_handle). The database takes a
//   site once per process, so the load is one timed iteration. Target:
//   well under a second.
// - BM_ChannelsOnline: the same site served by `scale_site.py serve` on
//   loopback; the time from starting every channel thread
//   (vb::tagdb::start_channel_thread; "start_ms" alone) until every device
//   is online (dev_is_online; at most 20 s, "online" counts them), then
//   vantor_bridge_stop.
// Left out: the "EMS" device (about 2,300 more tags) and the rest of the
// daemon's start-up, which site_scale_bench measures as a whole; nothing
// writes to the devices.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "meter/modbus_channel.h"
#include "opcua_bench_util.h"
#include "platform/log.h"
#include "platform/root.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/tagdb.h"

namespace {

using vb_bench::Clock;

constexpr int kChannels = 60;
constexpr double kOnlineTimeoutS = 20;
const std::string kScaleSite = std::string(VB_SOURCE_DIR) + "/bench/scale_site.py";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The generated site, generated once for the process and loaded once.
struct LoadedSite {
  LoadedSite() {
    try {
      dir = std::make_unique<vb_bench::ScratchDir>("vb_site_bench");
      vb_bench::generate_scale_site(kScaleSite, *dir, kChannels);
      g_proto_log_level = LOG_ERR;
      brelox_loglevel_set(LOG_ERR, 0);
      meter_register_channel_functions();  // the Modbus family, as the start-up registers it
      var = vb::tagdb::make_root();
    } catch (const std::exception &e) {
      error = e.what();
    }
  }

  void load() {
    if (loaded) return;
    loaded = true;
    load_device_cfg(var, vb_path("/app/config/device_config.json").c_str(), 1);
    vantor_bridge_later_handle();
  }

  std::vector<device_t *> devices() const {
    std::vector<device_t *> out;
    for (std::size_t c = 0; c < var->channels.size(); ++c)
      for (std::size_t d = 0; d < var->channels[c]->devs.size(); ++d) out.push_back(var->channels[c]->devs[d]);
    return out;
  }

  void count(benchmark::State &state) const {
    state.counters["channels"] = static_cast<double>(var->channels.size());
    state.counters["devices"] = static_cast<double>(devices().size());
    state.counters["tags"] = static_cast<double>(var->tag_map_hash.size());
  }

  std::unique_ptr<vb_bench::ScratchDir> dir;
  vantor_bridge_t *var = nullptr;
  bool loaded = false;
  std::string error;
};

LoadedSite &loaded_site() {
  static LoadedSite site;
  return site;
}

void BM_LoadSite(benchmark::State &state) {
  LoadedSite &site = loaded_site();
  if (!site.error.empty()) {
    state.SkipWithError(site.error.c_str());
    return;
  }
  for (auto _ : state) site.load();
  site.count(state);
}
BENCHMARK(BM_LoadSite)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChannelsOnline(benchmark::State &state) {
  LoadedSite &site = loaded_site();
  if (!site.error.empty()) {
    state.SkipWithError(site.error.c_str());
    return;
  }
  site.load();
  vb_bench::ErrorLog log;
  vb_bench::Child sim({vb_bench::kPython, kScaleSite, "serve", site.dir->path, "--exit-on-stdin-eof"}, log.fd);
  try {
    vb_bench::wait_ready(sim, "scale_site.py serve", log, 20);
  } catch (const std::runtime_error &) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  const std::vector<device_t *> devices = site.devices();
  std::size_t online = 0;
  double start_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::size_t c = 0; c < site.var->channels.size(); ++c) vb::tagdb::start_channel_thread(site.var->channels[c]);
    start_s = seconds_since(start);
    const auto deadline = vb_bench::after(kOnlineTimeoutS);
    for (;;) {
      online = 0;
      for (device_t *dev : devices) online += dev_is_online(dev) == 1 ? 1 : 0;
      if (online == devices.size() || Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.SetIterationTime(seconds_since(start));
  }
  vantor_bridge_stop(site.var);
  site.count(state);
  state.counters["start_ms"] = 1000 * start_s;
  state.counters["online"] = static_cast<double>(online);
  if (online != devices.size()) state.SetLabel("not every device came online");
}
BENCHMARK(BM_ChannelsOnline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
