// One full data report of a cloud-link client ("Telemetry" of the "EMS"
// device, then "SubTelemetry" of every field device) on the site of
// bench/scale_site.py: 60 Modbus TCP channels of a PCS, a BMS, a meter and
// a PV inverter each, 72 points and the two system tags a device (17,760
// tags), loaded through the device configuration as the start-up loads it.
// An "EMS" device of 2,300 read-only points (integers and doubles by turns,
// a few read-write ones and "ControlMode") stands in for the one the
// start-up builds, so the site holds about 20,000 tags.
//
// An iteration is what the cycle does for one full report: both texts
// built (the walk of every device and tag, the selection by property, the
// members formatted, the cell arrays of the BMS, the north control members
// from "/app/config/north/mqtt_north_cfg.json", the envelope) and each
// compressed into its LZ4 block. Target: under 50 ms of one core.
//
// Counters: text_bytes and lz4_bytes of the two messages together, tags of
// the site.
//
// Left out: the MQTT publish itself (no broker), the devices of slave EMS
// members (none), the standard status members (the cloud client
// "mqtt_ovra2" writes none). The program log's threshold stays at
// LOG_WARNING, so the texts are not formatted into the log.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/ovra2_client.h"
#include "cloud/ovra2_reports.h"
#include "common/lz4_text.h"
#include "meter/modbus_channel.h"
#include "opcua_bench_util.h"
#include "platform/log.h"
#include "platform/root.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int kChannels = 60;
constexpr int kEmsPoints = 2300;
const std::string kScaleSite = std::string(VB_SOURCE_DIR) + "/bench/scale_site.py";

// Values with more than two decimals, as measurements hold them.
void fill(tag_t *t, std::size_t i) {
  if (t->data_type == TYPE_TAG_FLOAT)
    t->read_cache.set_float(1000.0 / static_cast<double>(i % 97 + 3) - 7.123);
  else
    t->read_cache.set_int(static_cast<int64_t>(i * 37 % 65536));
}

struct ReportSite {
  ReportSite() {
    try {
      dir = std::make_unique<vb_bench::ScratchDir>("vb_cloud_report_bench");
      vb_bench::generate_scale_site(kScaleSite, *dir, kChannels);
      g_proto_log_level = LOG_ERR;
      brelox_loglevel_set(LOG_ERR, 0);
      meter_register_channel_functions();
      var = vb::tagdb::make_root();
      channel_t *ems_chan = vb::tagdb::add_channel(var, "EMS", PROTOCOL_TYPE_EMS);
      device_t *ems = vb::tagdb::add_device(ems_chan, "EMS", "EMS");
      for (int i = 0; i < kEmsPoints; ++i) {
        const std::string name = "EmsPoint" + std::to_string(i);
        vb::tagdb::add_tag(ems, name.c_str(), i % 2 == 0 ? TYPE_TAG_FLOAT : TYPE_TAG_INT);
      }
      for (const char *name : {"ControlMode", "OnOff", "SetPower"})
        vb::tagdb::add_tag(ems, name, TYPE_TAG_INT, vb::tagdb::tag_list::rw);
      vb::tagdb::add_tag(ems, "Online", TYPE_TAG_INT, vb::tagdb::tag_list::sys)->point_type = PROPERTY_SYSTEM;
      if (load_device_cfg(var, vb_path("/app/config/device_config.json").c_str(), 1) != 0)
        throw std::runtime_error("the generated device configuration did not load");
      vantor_bridge_later_handle();
      std::filesystem::create_directories(vb_path("/app/config/north"));
      vb_bench::write_text(vb_path("/app/config/north/mqtt_north_cfg.json"),
                           R"({"north_control":1,"standard":[{"index":0,"name":"IEC104"},)"
                           R"({"index":1,"name":"Modbus TCP"}]})");
      std::size_t n = 0;
      for (std::size_t c = 0; c < var->channels.size(); ++c)
        for (std::size_t d = 0; d < var->channels[c]->devs.size(); ++d) {
          device_t *dev = var->channels[c]->devs[d];
          for (std::size_t i = 0; i < dev->ro_tags.size(); ++i) fill(dev->ro_tags[i], n++);
          for (std::size_t i = 0; i < dev->rw_tags.size(); ++i) fill(dev->rw_tags[i], n++);
          for (std::size_t i = 0; i < dev->sys_info_tags.size(); ++i) fill(dev->sys_info_tags[i], n++);
        }
      tags = var->tag_map_hash.size();
      client.station_id = "mqtt_ovra2";
      std::snprintf(client.topic_sn, sizeof client.topic_sn, "%s", "SN0000000000000001");
      client.ovra2_status = OVRA2_HEARTBEAT;
    } catch (const std::exception &e) {
      error = e.what();
    }
  }

  std::unique_ptr<vb_bench::ScratchDir> dir;
  vantor_bridge_t *var = nullptr;
  mqtt_ovra2_client_s client;
  std::size_t tags = 0;
  std::string error;
};

void BM_FullReport(benchmark::State &state) {
  static ReportSite site;
  if (!site.error.empty()) {
    state.SkipWithError(site.error.c_str());
    return;
  }
  std::size_t text_bytes = 0, lz4_bytes = 0;
  for (auto _ : state) {
    std::string ems, ems_topic, devs, devs_topic;
    package_ems_data_by_type(&site.client, "LcPost", OVRA2_TAG_TYPE_R, 0, &ems, &ems_topic);
    package_dev_data_by_type_and_name(&site.client, "LcPost", nullptr, 0, OVRA2_TAG_TYPE_R, 0, &devs, &devs_topic);
    const std::vector<char> a = vb::lz4_compress_text(ems.c_str(), static_cast<int>(ems.size()));
    const std::vector<char> b = vb::lz4_compress_text(devs.c_str(), static_cast<int>(devs.size()));
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    text_bytes = ems.size() + devs.size();
    lz4_bytes = a.size() + b.size();
  }
  state.counters["text_bytes"] = static_cast<double>(text_bytes);
  state.counters["lz4_bytes"] = static_cast<double>(lz4_bytes);
  state.counters["tags"] = static_cast<double>(site.tags);
}
BENCHMARK(BM_FullReport)->Unit(benchmark::kMillisecond);

}  // namespace
