// Building one station MQTT PeriodReport (_report_AllDev_data_print, what
// the report tick of "n_mqtt_loop" sends to every logged-in channel) of 64
// devices of 3,072 realdata points each, every device due, on a tag
// database built in memory. An iteration is one whole build: the walk of
// the tag database, the class and device match of every device, a tag
// index lookup and a value read per point, the rounding of the floats to
// two decimals, the JSON tree and its compact text, and freeing the text.
//
// The site: one channel of 64 "PCS" devices ("PCS1" .. "PCS64"), each with
// 3,072 read-only tags, floats of scale 0.1 and integers by turns, holding
// values with more than two decimals, plus its "Online" system tag; the map
// holds one class "PCS" with those 64 devices and every read-only tag as a
// realdata point, in tag order (the generator's limits: 64 devices of a
// class, 3,072 points of a kind).
//
// Counters: devices, the device objects of a report; bytes, the length of
// its text.
//
// Left out: the map file (the map is built in memory, as the loader would
// leave it), the mirrored devices of group members (none), the AlarmReport
// built in the same tick, the LZ4 compression and the publishing. The
// program log's threshold is LOG_ERR and the protocol log's LOG_WARNING, so
// no per-tag line is formatted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "north/north_mqtt.h"
#include "platform/log.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int kDevices = MQT_NORTH_DEV_MAX;  // 64
constexpr int kTags = MQT_NORTH_TAG_MAX;     // 3072

struct ReportSite {
  std::unique_ptr<mqt_north_var_t> var = std::make_unique<mqt_north_var_t>();

  ReportSite() {
    vb::tagdb::clear_root_for_test();
    vantor_bridge_t *root = vb::tagdb::make_root();
    channel_t *chan = vb::tagdb::add_channel(root, "tcp1", PROTOCOL_TYPE_MODBUS_TCP);
    std::snprintf(var->cab_id, sizeof var->cab_id, "%s", "CAB01");
    std::snprintf(var->cab_station_name, sizeof var->cab_station_name, "%s", "Station A");
    auto cls = std::make_unique<mqt_north_class_t>();
    cls->class_type = "PCS";
    cls->has_class_type = true;
    std::snprintf(cls->name, sizeof cls->name, "%s", "PCS");
    for (int d = 0; d < kDevices; ++d) {
      const std::string no = "PCS" + std::to_string(d + 1);
      device_t *dev = vb::tagdb::add_device(chan, no.c_str(), "PCS");
      auto md = std::make_unique<mqt_north_dev_t>();
      std::snprintf(md->no, sizeof md->no, "%s", no.c_str());
      std::snprintf(md->disp_name, sizeof md->disp_name, "%s", no.c_str());
      md->realdata_tags.reserve(kTags);
      for (int t = 0; t < kTags; ++t) {
        const bool is_float = t % 2 == 0;
        const std::string name = "Value" + std::to_string(t + 1);
        tag_t *tag = vb::tagdb::add_tag(dev, name.c_str(), is_float ? TYPE_TAG_FLOAT : TYPE_TAG_INT);
        tag->property = PROPERTY_REALDATA;
        tag->scale = is_float ? 0.1 : 1.0;
        if (is_float)
          tag->read_cache.set_float(1000.0 / (t + 3) + d);
        else
          tag->read_cache.set_int(t * 7 + d);
        mqt_north_tag_t &mt = md->realdata_tags.emplace_back();
        std::snprintf(mt.name, sizeof mt.name, "%s", name.c_str());
        mt.data_type = is_float ? 1 : 0;
        mt.property = 0;
      }
      vb::tagdb::add_tag(dev, "Online", TYPE_TAG_INT, vb::tagdb::tag_list::sys)->property = PROPERTY_SYSTEM;
      cls->mqt_north_dev.push_back(std::move(md));
    }
    var->mqt_north_class.push_back(std::move(cls));
    var->num = 1;
  }
};

void BM_PeriodReport(benchmark::State &state) {
  static ReportSite site;
  const int ems_level = g_ems_log_level, proto_level = g_proto_log_level;
  g_ems_log_level = LOG_ERR;
  g_proto_log_level = LOG_WARNING;
  int devices = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto &d : site.var->mqt_north_class[0]->mqt_north_dev) d->last_ts = 0;  // every device due
    int count = 0;
    char *text = _report_AllDev_data_print(site.var.get(), &count, 1);
    benchmark::DoNotOptimize(text);
    devices = count;
    bytes = text != nullptr ? std::strlen(text) : 0;
    std::free(text);
  }
  g_ems_log_level = ems_level;
  g_proto_log_level = proto_level;
  state.counters["devices"] = devices;
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["points_per_s"] =
      benchmark::Counter(static_cast<double>(kDevices) * kTags, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PeriodReport)->Unit(benchmark::kMillisecond);

}  // namespace
