// Loading the device configuration of a large site: 64 channels of four
// Modbus devices each, 20,000 tags in all, from the configuration file and
// four templates, then binding the tags to their blocks. The database takes
// a site once per process, so the load is one timed iteration. Target: well
// under a second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "meter/modbus_channel.h"
#include "platform/log.h"
#include "platform/root.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int kChannels = 64;
constexpr int kDevicesPerChannel = 4;
constexpr int kTemplates = 4;
// Per device: 76 points, "Online" and "ChannelLock": 20,480 tags.
constexpr int kPoints = 76;

void write(const std::filesystem::path &p, const std::string &text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A Modbus template: a poll block of 100 registers every 64 points (two
// blocks), the points three quarters read, one quarter write.
std::string modbus_template(int variant) {
  std::string reads, writes;
  for (int i = 0; i < kPoints; ++i) {
    std::string p = "{\"tag\":\"P" + std::to_string(variant) + "_" + std::to_string(i) +
                    "\",\"name\":\"point\",\"type\":\"float\",\"scale\":0.1,\"history\":\"change\"," +
                    "\"prot\":[3,\"" + std::to_string(i) + "\",\"int\",\"AB\"" + (i % 4 ? ",0,0,0]}" : "]}");
    std::string &to = i % 4 ? reads : writes;
    to += (to.empty() ? "" : ",") + p;
  }
  return "{\"info\":{\"protocol\":[\"modbus_tcp\"],\"model\":\"M\",\"vendor\":\"V\",\"adapter\":\"pcs\"},"
         "\"poll_list\":[{\"scan_rate\":1000,\"prot\":[3,\"0\",64]},{\"scan_rate\":1000,\"prot\":[3,\"64\",64]}],"
         "\"read_reg\":[" + reads + "],\"write_reg\":[" + writes + "]," +
         "\"adapter\":[{\"function\":\"set_power\",\"tagname\":\"P" + std::to_string(variant) + "_0\"}]}";
}

std::string site_config() {
  std::string devs;
  for (int c = 0; c < kChannels; ++c) {
    for (int d = 0; d < kDevicesPerChannel; ++d) {
      const int n = c * kDevicesPerChannel + d;
      devs += (devs.empty() ? "" : ",");
      devs += "{\"no\":\"PCS" + std::to_string(n) + "\",\"name\":\"pcs\",\"channel\":\"127.0.0." + std::to_string(c + 1) +
              ":502\",\"protocol\":\"modbus_tcp\",\"addr\":\"" + std::to_string(d + 1) + "\",\"template\":\"t" +
              std::to_string(n % kTemplates) + ".json\",\"user_def\":\"frame_timeout=1000;\"}";
    }
  }
  return "{\"dev_class\":[{\"type\":\"PCS\",\"devs\":[" + devs + "]}]}";
}

}  // namespace

static void BM_LoadLargeSite(benchmark::State &state) {
  char tmpl[] = "/tmp/vb_site_bench_XXXXXX";
  const char *dir = mkdtemp(tmpl);
  if (dir == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  setenv("VANTOR_ROOT", dir, 1);
  g_proto_log_level = LOG_ERR;
  brelox_loglevel_set(LOG_ERR, 0);
  for (int t = 0; t < kTemplates; ++t)
    write(std::string(dir) + "/app/template/t" + std::to_string(t) + ".json", modbus_template(t));
  write(std::string(dir) + "/app/config/device_config.json", site_config());
  meter_register_channel_functions();  // the Modbus family, as the start-up registers it
  vantor_bridge_t *var = vb::tagdb::make_root();
  const std::string path = vb_path("/app/config/device_config.json");
  for (auto _ : state) {
    load_device_cfg(var, path.c_str(), 1);
    vantor_bridge_later_handle();
  }
  state.counters["channels"] = static_cast<double>(var->channels.size());
  state.counters["tags"] = static_cast<double>(var->tag_map_hash.size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadLargeSite)->Iterations(1)->Unit(benchmark::kMillisecond);
