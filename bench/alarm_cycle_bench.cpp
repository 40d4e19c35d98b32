// The alarm engine's cycle on a site of 20,000 alarm instances: 200
// devices of 100 tags, each tag carrying one linkage-rule alarm on its own
// value (GE 1), 5 tags of every device holding, so 1,000 occurrences stay
// active. BM_SteadyCycle is a cycle in which nothing changes (every instance
// is tested and looked up among the active ones); BM_RaiseAndRecoverAll
// brings the 1,000 up and down again, two cycles an iteration. Left out:
// the history rows and cloud copies of the raises (no store, no cloud
// link), the definition file (the definitions are put in directly), and
// the writing of the log lines: the business lines of the raises and
// recoveries are formatted and dropped by the stream's threshold.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"
#include "records/alarm.h"
#include "records/records.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int kDevices = 200;
constexpr int kTagsPerDevice = 100;
constexpr int kHoldingPerDevice = 5;

struct AlarmSite {
  std::vector<tag_t *> holding;
  AlarmSite() {
    g_ems_log_level = LOG_CRIT;
    brelox_loglevel_set(LOG_ERR, vb::LOG_STREAM_BUSINESS);
    alarm_control_t &c = alarm_control();
    for (int r = 0; r < kTagsPerDevice; ++r) {
      auto def = std::make_unique<alarm_info_t>();
      def->alarm_code = 20017;
      def->reason_code = static_cast<uint8_t>(r);
      c.alarm_code_hash["20017." + std::to_string(r)] = std::move(def);
    }
    vantor_bridge_t *root = vb::tagdb::make_root();
    channel_t *chan = vb::tagdb::add_channel(root, "BENCH", PROTOCOL_TYPE_EMS, "ems");
    for (int d = 0; d < kDevices; ++d) {
      device_t *dev = vb::tagdb::add_device(chan, ("DEV" + std::to_string(d)).c_str(), "OTHERS");
      for (int t = 0; t < kTagsPerDevice; ++t) {
        tag_t *tag = vb::tagdb::add_tag(dev, ("Alarm" + std::to_string(t)).c_str(), TYPE_TAG_INT);
        alarm_condition_list l;
        l.register_alarm_param_info[l.num++] = {CONDITION_GE, 1, tag};
        register_ems_user_define_alarm(&l, 20017, static_cast<uint8_t>(t));
        if (t < kHoldingPerDevice) holding.push_back(tag);
      }
    }
  }
  void set_holding(int v) {
    for (tag_t *t : holding) t->read_cache.set_int(v);
  }
};

AlarmSite &site() {
  static AlarmSite s;
  return s;
}

}  // namespace

static void BM_SteadyCycle(benchmark::State &state) {
  AlarmSite &s = site();
  s.set_holding(1);
  vb::records::alarm_cycle();
  for (auto _ : state) vb::records::alarm_cycle();
  state.counters["active"] = get_alarm_cnt();
  state.counters["instances"] = kDevices * kTagsPerDevice;
  s.set_holding(0);
  vb::records::alarm_cycle();
}
BENCHMARK(BM_SteadyCycle)->Unit(benchmark::kMillisecond);

static void BM_RaiseAndRecoverAll(benchmark::State &state) {
  AlarmSite &s = site();
  for (auto _ : state) {
    s.set_holding(1);
    vb::records::alarm_cycle();
    s.set_holding(0);
    vb::records::alarm_cycle();
  }
  state.counters["raised"] = static_cast<double>(s.holding.size());
}
BENCHMARK(BM_RaiseAndRecoverAll)->Unit(benchmark::kMillisecond);
