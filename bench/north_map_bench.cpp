// One north map generation run (create_north_cfg, what the System object's
// "generate north map" method calls) on a generated site of 200 devices of
// 1,000 tags each plus the "EMS" device, for Modbus TCP, IEC 104 and
// station MQTT. Each protocol starts from an empty north directory; one
// untimed run writes the map, the device address file and the tag order
// file, and the timed iterations are regenerations with that saved order
// present: the order is read back and every device's points are put back
// to their saved places and addresses, which is the path a commissioning
// engineer takes when regenerating after a change. A run is timed whole:
// the version check of the previous map, reading and indexing the saved
// order, the walk of the tag database, admission and addressing, the
// reorder, the device address file, the export model, the map file and the
// new tag order file (all written under a scratch VANTOR_ROOT on the local
// disk).
//
// The site. Every field device has an "Online" and a "ChannelLock" system
// tag, 8 read-write set-points and 990 read-only tags: 40 alarms (property
// 2, integers), the rest real-time values, floats of scale 0.1 and integers
// of scale 1 by turns; the first real-time tags of a device of a type with
// a built-in sort list take the names of half of that list's rows, so they
// bind sort rows as the devices of real templates do. The devices, one
// channel per kind (no channel near its 256 devices), by north class:
// 10 PCS, 20 BMS, 20 CELL, 10 meters of each of the seven meter kinds
// (GRID, PCS, TRAS_LV, LOAD, PV, DG, OTHERS), 10 DIDO, 10 AIRCOND, 10 TMS,
// 10 PV, 10 DG, 10 FIRE and 20 OTHERS; 17 classes (no class beyond its 64
// devices, PCS within its 32 units). The "EMS" device, on channel "EMS",
// has 300 tags: 250 set-points named after its sort rows, its 8 summary
// rows, 40 tags of its own and the two system tags. A device's saved order
// holds its sort rows and every tag it admits, so the saved orders hold
// about 10,000 entries for each class of 10 devices and about 20,000 for
// BMS, CELL and OTHERS (about 200,000 in all). Only entries with an address
// are used again: in the classes that share one unit (all but PCS, BMS,
// CELL and EMS) a device's section has room for 250 registers and 500 bits
// per Modbus table (300 measurements and 500 remote points in IEC 104), so
// most of such a device's real-time tags get no address and are left out
// (one line per device and kind says so); station MQTT records no addresses at all, so its
// saved order is written but never reapplied.
//
// Counters: map_bytes, the size of the map file a run writes; saved, the
// entries of its tag order file; saved_addressed, those with an address
// (the ones the next run reapplies); err_lines, the error lines of one run
// (counted in an extra untimed run). The program log's threshold is
// LOG_ERR while the benchmark runs (log:3), so the notice and debug lines
// of every device and point are not formatted; the error lines still are.
//
// A run writes its workbook too (bench/north_xlsx_bench.cpp times the
// workbooks alone). Left out: the templates and the device configuration
// (the tag database is built in memory, straight through the tag database
// API, as the north tests do), group members mirrored from slave
// controllers (none), and the OPC UA method call that leads to
// create_north_cfg.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "north/north.h"
#include "north/north_model.h"
#include "north/sort_lists.h"
#include "platform/log.h"
#include "platform/root.h"
#include "tagdb/tagdb.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTagsPerDevice = 1000;
constexpr int kRwTags = 8;
constexpr int kAlarmTags = 40;
constexpr int kRoTags = kTagsPerDevice - 2 - kRwTags;  // 990

// One kind of field device on the site.
struct dev_kind {
  const char *prefix;  // device numbers: prefix1, prefix2, ...
  const char *type;
  const char *child;   // a meter's child type
  int count;
  const mq_north_tag_sort_t *sort;  // the built-in list its type finds, or nullptr
};

const std::vector<dev_kind> &site_kinds() {
  static const std::vector<dev_kind> kinds = {
      {"PCS", "PCS", nullptr, 10, &_pcs_sort},
      {"BMS", "BMS", nullptr, 20, &_bms_sort},
      {"CELL", "CELL", nullptr, 20, &_cell_sort},
      {"GM", "METER", "GRID", 10, &_meter_sort},
      {"PM", "METER", "PCS", 10, &_meter_sort},
      {"TM", "METER", "TRAS_LV", 10, &_meter_sort},
      {"LM", "METER", "LOAD", 10, &_meter_sort},
      {"PVM", "METER", "PV", 10, &_meter_sort},
      {"DGM", "METER", "DG", 10, &_meter_sort},
      {"OM", "METER", "OTHERS", 10, &_meter_sort},
      {"DIDO", "DIDO", nullptr, 10, nullptr},
      {"AC", "AIRCOND", nullptr, 10, &_ac_sort},
      {"TMS", "TMS", nullptr, 10, &_tms_sort},
      {"PV", "PV", nullptr, 10, &_pv_sort},
      {"DG", "DG", nullptr, 10, &_dg_sort},
      {"FIRE", "FIRE", nullptr, 10, &_fire_sort},
      {"OTH", "OTHERS", nullptr, 20, &_other_sort},
  };
  return kinds;
}

tag_t *put_tag(device_t *dev, const std::string &name, int data_type, int property, double scale,
               vb::tagdb::tag_list list) {
  tag_t *t = vb::tagdb::add_tag(dev, name.c_str(), data_type, list);
  if (t == nullptr) return nullptr;
  t->property = property;
  t->scale = scale;
  t->disp_name = t->name;
  return t;
}

void add_system_tags(device_t *dev) {
  put_tag(dev, "Online", TYPE_TAG_INT, PROPERTY_SYSTEM, 1, vb::tagdb::tag_list::sys);
  put_tag(dev, "ChannelLock", TYPE_TAG_INT, PROPERTY_SYSTEM, 1, vb::tagdb::tag_list::sys);
}

void add_field_device(channel_t *chan, const dev_kind &k, int n) {
  const std::string no = std::string(k.prefix) + std::to_string(n);
  device_t *dev = vb::tagdb::add_device(chan, no.c_str(), k.type);
  if (dev == nullptr) return;
  std::snprintf(dev->disp_name, sizeof dev->disp_name, "%s", no.c_str());
  if (k.child != nullptr) dev->dev_child_type = vb::tagdb::keep_text(k.child);

  // Half of the sort rows ("Online" is the system tag's row) by name.
  std::vector<const tag_t *> rows;
  if (k.sort != nullptr)
    for (int r = 0; r < k.sort->size && static_cast<int>(rows.size()) < (k.sort->size + 1) / 2; ++r)
      if (std::string(k.sort->sort_tags[r].name) != "Online") rows.push_back(&k.sort->sort_tags[r]);
  int ro = 0;
  for (const tag_t *row : rows) {
    put_tag(dev, row->name, row->data_type, PROPERTY_REALDATA, row->scale.load(), vb::tagdb::tag_list::ro);
    ++ro;
  }
  for (int a = 0; a < kAlarmTags; ++a, ++ro)
    put_tag(dev, "Alarm" + std::to_string(a + 1), TYPE_TAG_INT, PROPERTY_ALARM, 1, vb::tagdb::tag_list::ro);
  for (int i = 0; ro < kRoTags; ++i, ++ro) {
    const bool is_float = i % 2 == 0;
    put_tag(dev, "Value" + std::to_string(i + 1), is_float ? TYPE_TAG_FLOAT : TYPE_TAG_INT, PROPERTY_REALDATA,
            is_float ? 0.1 : 1.0, vb::tagdb::tag_list::ro);
  }
  add_system_tags(dev);
  for (int w = 0; w < kRwTags; ++w)
    put_tag(dev, "SetPoint" + std::to_string(w + 1), TYPE_TAG_FLOAT, PROPERTY_REALDATA, 0.1,
            vb::tagdb::tag_list::rw);
}

void add_ems_device(vantor_bridge_t *root) {
  channel_t *chan = vb::tagdb::add_channel(root, "EMS", PROTOCOL_TYPE_EMS, "ems");
  device_t *dev = vb::tagdb::add_device(chan, "EMS", "EMS");
  if (dev == nullptr) return;
  std::snprintf(dev->disp_name, sizeof dev->disp_name, "%s", "EMS");
  for (int r = 0; r < 250 && r < _ems_sort.size; ++r) {
    const tag_t &row = _ems_sort.sort_tags[r];
    put_tag(dev, row.name, row.data_type, PROPERTY_REALDATA, row.scale.load(), vb::tagdb::tag_list::rw);
  }
  for (int s = 0; s < _ems_sort.special_list->size; ++s) {
    const tag_t &row = _ems_sort.special_list->sort_tags[s];
    put_tag(dev, row.name, row.data_type, PROPERTY_REALDATA, row.scale.load(), vb::tagdb::tag_list::ro);
  }
  for (int i = 0; i < 40; ++i)
    put_tag(dev, "EmsValue" + std::to_string(i + 1), i % 2 == 0 ? TYPE_TAG_FLOAT : TYPE_TAG_INT,
            i % 10 == 9 ? PROPERTY_ALARM : PROPERTY_REALDATA, i % 2 == 0 ? 0.1 : 1.0, vb::tagdb::tag_list::ro);
  add_system_tags(dev);
}

// The scratch root and the tag database, built once for the process (the
// tag database holds one site), removed at exit.
struct NorthBenchSite {
  std::string root;
  int devices = 0;
  int tags = 0;

  NorthBenchSite() {
    char tmpl[] = "/tmp/north_map_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root = tmpl;
    ::setenv("VANTOR_ROOT", root.c_str(), 1);
    vb::tagdb::clear_root_for_test();
    vantor_bridge_t *var = vb::tagdb::make_root();
    add_ems_device(var);
    for (const dev_kind &k : site_kinds()) {
      channel_t *chan = vb::tagdb::add_channel(var, (std::string("tcp_") + k.prefix).c_str(),
                                               PROTOCOL_TYPE_MODBUS_TCP);
      for (int n = 1; n <= k.count; ++n) add_field_device(chan, k, n);
    }
    for (std::size_t c = 0; c < var->channels.size(); ++c)
      for (std::size_t d = 0; d < var->channels[c]->devs.size(); ++d) {
        const device_t *dev = var->channels[c]->devs[d];
        ++devices;
        tags += static_cast<int>(dev->ro_tags.size() + dev->rw_tags.size() + dev->sys_info_tags.size());
      }
  }
  ~NorthBenchSite() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string north_dir() const { return vb_path(NORTH_DIR); }
  void empty_north_dir() const {
    std::error_code ec;
    fs::remove_all(north_dir(), ec);
  }
};

NorthBenchSite &site() {
  static NorthBenchSite s;
  return s;
}

const char *map_name(int proto) {
  switch (proto) {
    case N_PROTOCOL_TYPE_MQTT: return "mqtt_north_map.json";
    case N_PROTOCOL_TYPE_MODBUS_TCP: return "modbustcp_north_map.json";
    default: return "iec104_north_map.json";
  }
}

const char *proto_label(int proto) {
  switch (proto) {
    case N_PROTOCOL_TYPE_MQTT: return "station MQTT";
    case N_PROTOCOL_TYPE_MODBUS_TCP: return "Modbus TCP";
    default: return "IEC 104";
  }
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Entries of the tag order file, and those of them with an address.
std::pair<int, int> saved_entries(int proto) {
  const std::string text = slurp(tag_order_path(static_cast<n_protocol_type_t>(proto)));
  cJSON *root = cJSON_Parse(text.c_str());
  int all = 0, addressed = 0;
  const cJSON *arr = cJSON_GetObjectItemCaseSensitive(root, "tag_order");
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, arr) {
    ++all;
    if (cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(e, "address"))) ++addressed;
  }
  cJSON_Delete(root);
  return {all, addressed};
}

class LogThreshold {
 public:
  explicit LogThreshold(int level) : saved_(g_ems_log_level.load()) { g_ems_log_level = level; }
  ~LogThreshold() { g_ems_log_level = saved_; }

 private:
  int saved_;
};

void BM_NorthMapRegenerate(benchmark::State &state) {
  const int proto = static_cast<int>(state.range(0));
  NorthBenchSite &s = site();
  LogThreshold quiet(static_cast<int>(state.range(1)));
  char out[NORTH_CFG_REPLY_SIZE];

  // The first generation of this protocol: it writes the saved order.
  s.empty_north_dir();
  if (create_north_cfg(proto, out) != 0) {
    state.SkipWithError("the first run failed");
    return;
  }
  const std::string order = tag_order_path(static_cast<n_protocol_type_t>(proto));
  if (!fs::exists(order)) {
    state.SkipWithError("the first run wrote no tag order file");
    return;
  }

  for (auto _ : state) {
    if (create_north_cfg(proto, out) != 0) {
      state.SkipWithError("a regeneration failed");
      return;
    }
  }

  // One more regeneration, untimed, counting its error lines.
  int err_lines = 0;
  {
    LogThreshold errors(LOG_ERR);
    vb::LogCapture capture;
    create_north_cfg(proto, out);
    for (const vb::LogLine &l : capture.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & LOG_PRIMASK) <= LOG_ERR) ++err_lines;
  }

  std::error_code ec;
  const auto map_bytes = fs::file_size(s.north_dir() + "/" + map_name(proto), ec);
  const auto [all, addressed] = saved_entries(proto);
  state.SetLabel(proto_label(proto));
  state.counters["devices"] = s.devices;
  state.counters["tags"] = s.tags;
  state.counters["map_bytes"] = ec ? 0.0 : static_cast<double>(map_bytes);
  state.counters["saved"] = all;
  state.counters["saved_addressed"] = addressed;
  state.counters["err_lines"] = err_lines;
}

}  // namespace

BENCHMARK(BM_NorthMapRegenerate)
    ->ArgNames({"protocol", "log"})
    ->Args({N_PROTOCOL_TYPE_MODBUS_TCP, LOG_ERR})
    ->Args({N_PROTOCOL_TYPE_IEC104, LOG_ERR})
    ->Args({N_PROTOCOL_TYPE_MQTT, LOG_ERR})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
