// The tag database of a large site as the daemon builds it, about 20,000
// tags: a device configuration of Modbus devices on real templates (the demo
// site's grid meter, PCS and BMS, and 49 battery racks on seven gateways,
// whose cell template is written here: 240 cell voltages, 120 cell
// temperatures and a balancing switch), loaded through load_device_cfg and
// bound by vantor_bridge_later_handle, so every tag has its template point,
// poll block and system tags; and the internal "EMS" device built from its
// generated files, with the tag callbacks the start-up registers on the site
// (variant_cb_register). The steps and their order are the start-up's
// (src/app/startup.cpp); the scratch VANTOR_ROOT holds the demo's settings.
//
// Figures: lookups per second by key (the control code and the north
// servers find tags by key all the time), on one thread and on 2 and 4;
// queued writes per second on the site's writable tags, by pointer, on the
// PCS's coalescing set-point and by key (the write lists are emptied outside
// the timing before they fill, as the channel threads would); resident
// memory per tag, the growth of VmRSS over the build divided by the tags
// built (template records, poll blocks, keys and the "EMS" device's point
// registry included); and apart, the growth of VmRSS over the callback
// registration with the number of callbacks. Targets: over a million
// lookups per second on one core, under 1 KiB per tag.
//
// Left out: the channel threads (nothing is polled or written to a bus, the
// devices stay off line and no callback runs), the OPC UA address space and
// the north servers, tag persistence, the main loop, and the PCS sync thread
// that the registration starts (stopped once registered; its stack is in
// the callbacks' figure). The database takes one site per process: the site
// is built once, for the first benchmark that runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/families.h"
#include "ems/ems_callbacks.h"
#include "ems/ems_files.h"
#include "ems/ems_points.h"
#include "ems/process_utils.h"
#include "group/member_list.h"
#include "meter/site_sim_fixture.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "settings/language.h"
#include "settings/plan.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/channel.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/hidden_points.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// The battery racks: seven gateways of seven racks, each rack 240 cells and
// 120 temperature sensors.
constexpr int kRackGateways = 7;
constexpr int kRacksPerGateway = 7;
constexpr int kCells = 240;
constexpr int kCellTemps = 120;
constexpr int kBlockRegisters = 120;  // registers per poll block

constexpr const char *kDeviceConfig = "/app/config/device_config.json";
constexpr const char *kEmsDeviceConfig = "/app/config/ems_device_master_config.json";
constexpr const char *kCoalescingKey = "PCS.ActPowSet";  // the "set_power" point of sim_pcs.json

// Resident bytes of the process, from /proc/self/statm; -1 when unreadable.
long resident_bytes() {
  std::FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// A rack's cell monitoring on its BMS gateway: the voltages on input
// registers from 0 (mV), the temperatures after them (0.1 C), polled every
// 5 s in blocks of 120 registers, and the balancing switch on a coil.
std::string cell_template() {
  std::string polls, reads;
  for (int a = 0; a < kCells + kCellTemps; a += kBlockRegisters)
    polls += std::string(polls.empty() ? "" : ",\n    ") + "{\"scan_rate\": 5000, \"prot\": [4, \"" +
             std::to_string(a) + "\", " + std::to_string(kBlockRegisters) + "]}";
  auto point = [&](const std::string &tag, const std::string &name, const char *type, const char *scale, int reg) {
    reads += std::string(reads.empty() ? "" : ",\n    ") + "{\"tag\": \"" + tag + "\", \"name\": \"" + name +
             "\", \"type\": \"" + type + "\", \"property\": \"realdata\", \"scale\": " + scale +
             ", \"history\": \"period\", \"prot\": [4, \"" + std::to_string(reg) + "\", \"uint\", \"AB\", 0, 0, 0]}";
  };
  for (int i = 1; i <= kCells; ++i)
    point("CellVol" + std::to_string(i), "Cell " + std::to_string(i) + " voltage (V)", "float", "0.001", i - 1);
  for (int i = 1; i <= kCellTemps; ++i)
    point("CellTemp" + std::to_string(i), "Sensor " + std::to_string(i) + " temperature (C)", "float", "0.1",
          kCells + i - 1);
  return "{\n  \"info\": {\"protocol\": [\"modbus_tcp\", \"modbus_rtu\"], \"adapter\": \"no_adapter\", "
         "\"vendor\": \"vantor-sim\", \"model\": \"SIM-RACK-240S\", \"version\": \"1.0\", \"type\": \"CELL\", "
         "\"user_def\": {}},\n  \"poll_list\": [\n    " +
         polls + "\n  ],\n  \"read_reg\": [\n    " + reads +
         "\n  ],\n  \"write_reg\": [\n    {\"tag\": \"BalanceEnable\", \"name\": \"Cell balancing\", \"type\": "
         "\"int\", \"property\": \"realdata\", \"scale\": 1, \"desc\": \"0:Off;1:On;\", \"prot\": [1, \"0\", "
         "\"bool\", \"A\"]}\n  ]\n}\n";
}

// One device entry of the configuration.
std::string device_entry(const std::string &channel, int addr, const std::string &no, const char *tmpl) {
  return "{\"channel\": \"" + channel + "\", \"protocol\": \"modbus_tcp\", \"addr\": \"" + std::to_string(addr) +
         "\", \"no\": \"" + no + "\", \"name\": \"" + no + "\", \"template\": \"" + tmpl +
         "\", \"user_def\": \"frame_timeout=1000;offline_time_interval=10;\"}";
}

// The site: the demo's three devices on their own channels (never opened),
// then the racks by gateway; the rack numbers hold "CELLS", as the EMS
// expects of cell devices.
std::string site_config() {
  std::string cells;
  for (int g = 0; g < kRackGateways; ++g)
    for (int r = 0; r < kRacksPerGateway; ++r)
      cells += std::string(cells.empty() ? "" : ",\n") +
               device_entry("127.0.0.1:" + std::to_string(15100 + g), r + 1,
                            "BMS_CELLS" + std::to_string(g * kRacksPerGateway + r + 1), "sim_cells.json");
  return "{\"dev_class\": [\n{\"type\": \"METER\", \"devs\": [" +
         device_entry("127.0.0.1:15020", 1, "GRID_METER", "sim_grid_meter.json") +
         "]},\n{\"type\": \"PCS\", \"devs\": [" + device_entry("127.0.0.1:15021", 1, "PCS", "sim_pcs.json") +
         "]},\n{\"type\": \"BMS\", \"devs\": [" + device_entry("127.0.0.1:15022", 1, "BMS", "sim_bms.json") +
         "]},\n{\"type\": \"CELL\", \"devs\": [\n" + cells + "]}\n]}\n";
}

int collect_tag(tag_t *tag, void *context) {
  static_cast<std::vector<tag_t *> *>(context)->push_back(tag);
  return 0;
}

struct Site {
  vantor_bridge_t *var = nullptr;
  std::vector<tag_t *> tags;  // every tag, channel by channel
  std::vector<std::string> keys;
  std::vector<tag_t *> writable;  // the write points of every device
  std::vector<std::string> writable_keys;
  tag_t *coalescing = nullptr;
  std::size_t ems_tags = 0;
  long build_bytes = 0, field_bytes = 0, ems_bytes = 0, callback_bytes = 0;
  int callbacks = 0, tags_with_callbacks = 0;
  std::string error;  // why the site cannot be measured
};

// The start-up's steps that make tags, in its order, with the resident
// memory each adds.
Site build_site() {
  Site st;
  vb::test::TempRoot root;
  g_proto_log_level = LOG_ERR;
  g_ems_log_level = LOG_ERR;
  brelox_loglevel_set(LOG_ERR, 0);
  vb::test::SiteSim::install_templates();
  vb::test::SiteSim::install_settings();
  vb::test::spit(vb_path("/app/template/sim_cells.json"), cell_template());
  vb::test::spit(vb_path(kDeviceConfig), site_config());

  // The process: cabinet settings and the point texts, the process settings.
  load_cabinet_info_cfg(get_cabinet_info());
  set_point_desc();
  ems_register_table_translators();
  init_multilanguage();
  pcs_ctrl_var_t *pcs = get_pcs_ctrl_var();
  pcs_ctrl_var_set_defaults(pcs);
  load_sys_cfg();
  pcs->enable_ems = true;

  // ems_init: the families, the root, the field devices.
  check_device_cfg_update();
  vb::app::register_protocol_families();
  data_collect_init(pcs, &pcs->param);
  tagdb_connect_settings_tag_io();
  st.var = pcs->device_layer_ptr;
  if (st.var == nullptr || !st.var->channels.empty()) {
    st.error = "no fresh tag database";
    return st;
  }
  const long r0 = resident_bytes();
  load_device_cfg(st.var, vb_path(kDeviceConfig).c_str(), 1);
  const long r1 = resident_bytes();
  const std::size_t field_tags = st.var->tag_map_hash.size();

  // ems_steps: the EMS configuration, then the "EMS" device from its files.
  check_and_creat_vlc_template();
  load_TOU_info(&g_usercfg_variant);
  load_ems_sys_cfg(&g_usercfg_variant);
  load_ems_user_cfg(&g_usercfg_variant);
  update_plan_cfg(pcs);
  update_device_list(-1);
  require_cabinet_count(pcs);
  const long r2 = resident_bytes();
  device_layer_init(st.var);
  load_device_cfg(st.var, vb_path(kEmsDeviceConfig).c_str(), 1);
  const long r3 = resident_bytes();
  st.ems_tags = st.var->tag_map_hash.size() - field_tags;

  // The callbacks, then the binding of the blocks and the write types.
  init_nondisplay_tags();
  const long r4 = resident_bytes();
  variant_cb_register(pcs);
  const long r5 = resident_bytes();
  pcs_sync_stop();
  const long r6 = resident_bytes();
  vantor_bridge_later_handle();
  set_write_tag_write_type(st.var);
  const long r7 = resident_bytes();

  if (r0 < 0 || r7 < 0) {
    st.error = "VmRSS unreadable";
    return st;
  }
  st.field_bytes = r1 - r0;
  st.ems_bytes = r3 - r2;
  st.build_bytes = st.field_bytes + st.ems_bytes + (r7 - r6);
  st.callback_bytes = r5 - r4;

  do_some_action_foreach_tag(st.var, collect_tag, &st.tags);
  for (tag_t *t : st.tags) {
    st.keys.emplace_back(t->dev_tag_name);
    const int n = t->tag_value_changed_cb.num() + t->tag_value_flushed_cb.num();
    st.callbacks += n;
    st.tags_with_callbacks += n > 0;
  }
  for (std::size_t c = 0; c < st.var->channels.size(); ++c) {
    channel_t *chan = st.var->channels[c];
    for (std::size_t d = 0; d < chan->devs.size(); ++d) {
      device_t *dev = chan->devs[d];
      for (std::size_t i = 0; i < dev->rw_tags.size(); ++i) {
        st.writable.push_back(dev->rw_tags[i]);
        st.writable_keys.emplace_back(dev->rw_tags[i]->dev_tag_name);
      }
    }
  }
  st.coalescing = find_tag_by_name(st.var, kCoalescingKey);
  if (st.ems_tags == 0 || find_tag_by_name(st.var, "EMS.SetPower") == nullptr)
    st.error = "the \"EMS\" device was not built";
  else if (field_tags == 0 || st.writable.size() < 2)
    st.error = "the field devices were not built";
  else if (st.tags.size() != st.var->tag_map_hash.size())
    st.error = "tags on the devices and in the map differ";
  else if (st.callbacks == 0)
    st.error = "no callback registered";
  else if (st.field_bytes <= 0 || st.ems_bytes <= 0 || st.callback_bytes <= 0)
    st.error = "VmRSS did not grow over a step of the build";
  return st;
}

const Site &site() {
  static const Site s = build_site();
  return s;
}

// false (the benchmark reported as an error) when the site is not measurable.
bool usable(benchmark::State &state, const Site &s) {
  if (s.error.empty()) return true;
  state.SkipWithError(s.error.c_str());
  return false;
}

void drain(const Site &s) {
  for (std::size_t c = 0; c < s.var->channels.size(); ++c)
    while (get_data_from_list(s.var->channels[c])) {
    }
}

}  // namespace

static void BM_ResidentMemoryPerTag(benchmark::State &state) {
  const Site &s = site();
  if (!usable(state, s)) return;
  const double tags = static_cast<double>(s.tags.size());
  const double ems = static_cast<double>(s.ems_tags);
  for (auto _ : state) benchmark::DoNotOptimize(s.build_bytes);
  state.counters["bytes_per_tag"] = static_cast<double>(s.build_bytes) / tags;
  state.counters["field_bytes_per_tag"] = static_cast<double>(s.field_bytes) / (tags - ems);
  state.counters["ems_bytes_per_tag"] = static_cast<double>(s.ems_bytes) / ems;
  state.counters["sizeof_tag_t"] = static_cast<double>(sizeof(tag_t));
  state.counters["tags"] = tags;
  state.counters["ems_tags"] = ems;
  state.counters["writable_tags"] = static_cast<double>(s.writable.size());
}
BENCHMARK(BM_ResidentMemoryPerTag)->Iterations(1);

// The EMS callbacks as the start-up registers them: the growth of VmRSS
// over variant_cb_register, the registrations and the tags that carry them.
static void BM_CallbackMemory(benchmark::State &state) {
  const Site &s = site();
  if (!usable(state, s)) return;
  for (auto _ : state) benchmark::DoNotOptimize(s.callback_bytes);
  state.counters["callback_bytes"] = static_cast<double>(s.callback_bytes);
  state.counters["callbacks"] = s.callbacks;
  state.counters["tags_with_callbacks"] = s.tags_with_callbacks;
  state.counters["bytes_per_callback"] = static_cast<double>(s.callback_bytes) / s.callbacks;
}
BENCHMARK(BM_CallbackMemory)->Iterations(1);

static void BM_FindTagByName(benchmark::State &state) {
  const Site &s = site();
  if (!usable(state, s)) return;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(find_tag_by_name(s.var, s.keys[i].c_str()));
    if (++i == s.keys.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FindTagByName);

static void BM_FindTagByNameThreads(benchmark::State &state) {
  const Site &s = site();
  if (!usable(state, s)) return;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997 % s.keys.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(find_tag_by_name(s.var, s.keys[i].c_str()));
    if (++i == s.keys.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FindTagByNameThreads)->Threads(2)->Threads(4)->UseRealTime();

// Runs write(i) for i cycling over 0..n-1, emptying every write list (outside
// the timing) before one can reach the limit, as the channel threads would.
// A refused write makes the run an error.
template <class Write>
void queued_writes(benchmark::State &state, const Site &s, std::size_t n, Write write) {
  drain(s);
  std::size_t i = 0;
  int pending = 0;
  for (auto _ : state) {
    if (write(i) != 0) {
      state.SkipWithError("a queued write was refused");
      break;
    }
    if (++i == n) i = 0;
    if (++pending == TAGDB_MAX_PENDING_WRITES) {
      state.PauseTiming();
      drain(s);
      pending = 0;
      state.ResumeTiming();
    }
  }
  drain(s);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Queued writes on the writable tags in turn, found by pointer (as the
// power-equipment adapters write).
static void BM_QueuedWrite(benchmark::State &state) {
  const Site &s = site();
  if (!usable(state, s)) return;
  tag_value_t v{};
  v.type = TYPE_TAG_INT;
  queued_writes(state, s, s.writable.size(), [&](std::size_t i) {
    v.value.to_int = static_cast<int64_t>(i);
    return write_data_to_tag_by_p(s.writable[i], &v, 1.0f);
  });
}
BENCHMARK(BM_QueuedWrite);

// Queued writes on the PCS's active-power set-point, which the start-up
// makes coalescing: the pending copy is replaced in place.
static void BM_QueuedWriteCoalescing(benchmark::State &state) {
  const Site &s = site();
  if (!usable(state, s)) return;
  if (s.coalescing == nullptr || s.coalescing->write_type != 1) {
    state.SkipWithError("PCS.ActPowSet is not a coalescing tag");
    return;
  }
  drain(s);
  tag_value_t v{};
  v.type = TYPE_TAG_INT;
  int64_t n = 0;
  for (auto _ : state) {
    v.value.to_int = ++n;
    benchmark::DoNotOptimize(write_data_to_tag_by_p(s.coalescing, &v, 1.0f));
  }
  state.counters["pending"] = check_list_num(s.coalescing->chan_ptr);
  drain(s);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueuedWriteCoalescing);

// A write found by key, as the short interface and the north servers make it.
static void BM_QueuedWriteByName(benchmark::State &state) {
  const Site &s = site();
  if (!usable(state, s)) return;
  tag_value_t v{};
  v.type = TYPE_TAG_FLOAT;
  queued_writes(state, s, s.writable_keys.size(), [&](std::size_t i) {
    v.value.to_float = static_cast<double>(i);
    return write_data_to_tag_by_name(s.var, s.writable_keys[i].c_str(), &v);
  });
}
BENCHMARK(BM_QueuedWriteByName);
