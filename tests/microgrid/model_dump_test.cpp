// The model dump and its method handler: the replies of each mode, the
// shape of the JSON text (read by python3 keeping repeated keys, as a
// commissioning tool sees it), and a lock-free dump beside a thread that
// rewrites the model.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "microgrid/micro_site.h"
#include "microgrid/model_dump.h"

namespace {

using namespace vb::test;

// The two texts differ only in the "mode ERR" prefix and go with different results. This one is
// expected with result -1, for "0", "abc" and a call without input, while kModeErr is expected
// with result 0, for the mode "2".
const std::string kHelp = "1:读写锁安全,-1:强制获取,无视读写锁风险 其他无效";
const std::string kModeErr = "mode ERR 1:读写锁安全,-1:强制获取,无视读写锁风险 其他无效";

// One call of the handler as the OPC UA plumbing makes it; the result text
// is taken over and freed here.
struct Reply {
  int result = 0;
  // Starts at -1 so that a handler that never sets the count can't pass the checks for 1.
  int count = -1;
  std::string text;
};

// A null mode makes a call with no input and an input count of 0, which differs from passing an
// empty string.
Reply call(const char *mode) {
  std::string in = mode ? mode : "";
  // The input borrows the characters of the local string, which must outlive the handler call; its
  // length leaves out the terminating zero.
  function_data input{in.data(), static_cast<int>(in.size())};
  // Zeroed, so a slot the handler leaves alone holds a null pointer and the free loop below does
  // nothing for it.
  function_data output[3] = {};
  Reply r;
  r.result = microgrid::micro_dev_function(mode ? &input : nullptr, mode ? 1 : 0, output, &r.count);
  // Only the first slot is read as the reply. Its length must equal strlen, so it neither counts
  // the terminator nor hides a zero byte inside the text.
  if (r.count >= 1 && output[0].data != nullptr) {
    EXPECT_EQ(std::strlen(output[0].data), static_cast<size_t>(output[0].data_len));
    r.text.assign(output[0].data, static_cast<size_t>(output[0].data_len));
  }
  // The text has been copied into the reply by now; freeing earlier would leave the copy reading
  // released memory.
  for (function_data &o : output) std::free(o.data);
  return r;
}

// The dump of text read by python3's json module with repeated keys kept:
// the top-level keys, the length of cab[00], its cabinet object's keys, and
// per PCS, BMS and MPPT member [key, device number or null, first value].
std::string python_summary(MicroSite &s, const std::string &text) {
  const std::string path = s.cab.site().root.path("/dump.json");
  spit(path, text);
  // The hook turns each JSON object into a list of pairs, because a dict would keep just the last
  // of the members that share the key "". A missing device number becomes null through get, but a
  // missing value key raises KeyError and so ends python with a non-zero status. Sorted keys and
  // compact separators give one fixed spelling that tests can compare as a string.
  static const char *kScript = R"(
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"), object_pairs_hook=lambda pairs: pairs)
cab = dict(doc)["cab[00]"]
def members(obj, no_key, value_key):
    return [[k, dict(v).get(no_key), dict(v)[value_key]] for k, v in obj]
print(json.dumps({
    "top": [k for k, _ in doc],
    "len": len(cab),
    "cabinet": [k for k, _ in cab[0]],
    "pcs": members(cab[1], "pcs_no", "data.out_power"),
    "bms": members(cab[2], "no", "data.SOC"),
    "mppt": members(cab[3], "no", "data.power"),
}, sort_keys=True, separators=(",", ":")))
)";
  int status = -1;
  std::string out = run_capture({"python3", "-c", kScript, path}, &status);
  EXPECT_EQ(status, 0) << text;
  // Python's print ends the line, and the expected strings have no newline.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Compared as text inside the summary: sort_keys orders object keys but not this array, so the
// order here must be the order in which the dump writes the fields, with no spaces between
// entries.
const char *kCabinetKeys =
    R"(["ctrl.pcs_exp_power","ctrl.bms_exp_power","ctrl.mppt_exp_power","ctrl.onoff","ctrl.connect",)"
    R"("ctrl.RTM_EN","ctrl.discharge_max_cfg","ctrl.charge_max_cfg","ctrl.scale","ctrl.mppt_power_max",)"
    R"("ctrl.pcs_charge_max_set","ctrl.pcs_discharge_max_set","ctrl.bms_charge_enabled",)"
    R"("ctrl.bms_discharge_enabled","cfg.mppt_power_max","cfg.scale","data.SOC_average","data.SOC_ceiling",)"
    R"("data.SOC_floor","data.pcs_output_power","data.pcs_output_repower","data.mppt_out_power",)"
    R"("data.battery_sta","data.en","data.prohibited_char","data.prohibited_dischar","data.connect"])";

TEST(MicroDevFunction, RepliesOfEachMode) {
  MicroSite s;
  s.write_groups(groups_file({group_of({group_dev("PCS", "PCS"), group_dev("BMS", "BMS")})}));
  ASSERT_EQ(s.load(), 0);
  struct Case {
    const char *mode;  // null: no input
    int result;
    std::string text;  // "{": a dump
  };
  // A number that is no known mode ("2") still gives result 0 and is told apart from a dump by its
  // text alone, so a caller can't rely on the result.
  const std::vector<Case> cases = {
      {"1", 0, "{"}, {"-1", 0, "{"}, {"2", 0, kModeErr}, {"0", -1, kHelp}, {"abc", -1, kHelp}, {nullptr, -1, kHelp},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.mode ? k.mode : "no input");
    const Reply r = call(k.mode);
    EXPECT_EQ(r.result, k.result);
    EXPECT_EQ(r.count, 1);
    // For a dump the text is parsed instead of compared, since it carries the whole model.
    if (k.text == "{") {
      vb::JsonPtr doc(cJSON_Parse(r.text.c_str()));
      ASSERT_TRUE(doc) << r.text;
      EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(doc.get(), "cab[00]"))) << r.text;
    } else {
      EXPECT_EQ(r.text, k.text);
    }
  }
}

TEST(MicroDevFunction, CabinetOfTwoPcsOneBmsNoMppt) {
  // GM and PV1 are left out of the grouping file below, so they must show up under the site's own
  // keys and not in the cabinet.
  MicroSite s({pcs_device("PCS1"), pcs_device("PCS2"), bms_device("BMS1"), meter_device("GM", "GRID"),
               pv_device("PV1")});
  s.write_groups(groups_file(
      {group_of({group_dev("PCS1", "PCS"), group_dev("PCS2", "PCS"), group_dev("BMS1", "BMS")})}));
  ASSERT_EQ(s.load(), 0);
  ASSERT_EQ(microgrid::dev_info_all.meter_grid.num, 1);
  microgrid::cabinet_inside_t &cab = s.cabinet(0);
  // The values are exact in binary, so they print without rounding digits and the summary can be
  // compared as text.
  cab.pcs.dev[0].info.pcs_data.out_power = 12.5;
  cab.pcs.dev[1].info.pcs_data.out_power = -7.25;
  cab.bms.dev[0].info.bms_data.SOC = 55;
  cab.cab_ctrl.pcs_exp_power.store(30.0);
  cab.cab_data.battery_sta = microgrid::STATE_FULL;
  microgrid::dev_info_all.meter_grid.dev[0].info.meter_grid_data.act_power = 42.5;

  const Reply r = call("1");
  ASSERT_EQ(r.result, 0);
  // The cabinet array has length 4 even without an MPPT charger: the field object, then PCS, BMS
  // and MPPT, the last one empty. Both PCS share the key "" and must appear in group order.
  EXPECT_EQ(python_summary(s, r.text),
            std::string(R"({"bms":[["","BMS1",55]],"cabinet":)") + kCabinetKeys +
                R"(,"len":4,"mppt":[],"pcs":[["","PCS1",12.5],["","PCS2",-7.25]],)"
                R"("top":["meter_grid","PV","cab[00]"]})");
  // The site devices and the values read atomically, printed as numbers.
  vb::JsonPtr doc(cJSON_Parse(r.text.c_str()));
  ASSERT_TRUE(doc);
  // A missing key makes these cJSON lookups return null, and the getters then give a null string
  // or NaN, so the comparison fails without a crash.
  const cJSON *meter = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(doc.get(), "meter_grid"), 0);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(meter, "no")), "GM");
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(meter, "act_power")), 42.5);
  const cJSON *pv = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(doc.get(), "PV"), 0);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(pv, "no")), "PV1");
  const cJSON *fields = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(doc.get(), "cab[00]"), 0);
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(fields, "ctrl.pcs_exp_power")), 30.0);
  // The trailing comma keeps a longer number such as 10 from matching.
  EXPECT_NE(r.text.find("\"data.battery_sta\":1,"), std::string::npos) << r.text;
}

TEST(MicroDevFunction, AcPlaceholderDevicesHaveNoNumber) {
  // The group names just the charger, yet the AC cabinet still gets one PCS and one BMS entry,
  // which the dump shows without a number and with the value 0.
  MicroSite s({pcs_device("PCS"), bms_device(), mppt_device("M1")}, MODE_MICROGRID_AC);
  s.write_groups(groups_file({group_of({group_dev("M1", "MPPT")})}));
  ASSERT_EQ(s.load(), 0);
  ASSERT_EQ(s.cabinet(0).pcs.num, 1);
  const Reply r = call("-1");
  ASSERT_EQ(r.result, 0);
  const std::string summary = python_summary(s, r.text);
  EXPECT_NE(summary.find(R"("bms":[["",null,0]])"), std::string::npos) << summary;
  EXPECT_NE(summary.find(R"("mppt":[["","M1",0]])"), std::string::npos) << summary;
  EXPECT_NE(summary.find(R"("pcs":[["",null,0]])"), std::string::npos) << summary;
}

TEST(MicroDevFunction, ModeMinusOneAnswersWhileTheEngineHoldsTheLock) {
  MicroSite s;
  s.write_groups(groups_file({group_of({group_dev("PCS", "PCS")})}));
  ASSERT_EQ(s.load(), 0);
  std::unique_lock engine(microgrid::dev_log_rwlock);
  Reply r;
  // Joined while this thread still holds the lock: a dump that waited for it would hang the test
  // here instead of failing a check.
  std::thread([&] { r = call("-1"); }).join();
  EXPECT_EQ(r.result, 0);
  EXPECT_NE(r.text.find("\"cab[00]\":["), std::string::npos);
}

// The engine writes under the lock; the mode 1 dump, started mid cycle,
// shows the values of the finished cycle.
TEST(MicroDevFunction, ModeOneWaitsForTheEngineCycle) {
  MicroSite s({pcs_device("PCS"), meter_device("GM", "GRID")});
  s.write_groups(groups_file({group_of({group_dev("PCS", "PCS")})}));
  ASSERT_EQ(s.load(), 0);
  microgrid::meter_grid_data_t &meter = microgrid::dev_info_all.meter_grid.dev[0].info.meter_grid_data;
  Reply r;
  // Declared outside the block so that the join comes after the lock is released; joining inside
  // would deadlock with a waiting dump.
  std::thread dump;
  {
    // Taken before the dump thread starts, so that thread can't read the meter ahead of the two
    // writes.
    std::unique_lock engine(microgrid::dev_log_rwlock);
    dump = std::thread([&] { r = call("1"); });
    meter.act_power = 99.5;
    meter.rea_power = -3.0;
  }
  dump.join();
  ASSERT_EQ(r.result, 0);
  // Both values must be the new ones; -3.0 prints as -3.
  EXPECT_NE(r.text.find("\"act_power\":99.5,\"rea_power\":-3,"), std::string::npos) << r.text;
}

// Mode -1 reads while another thread rewrites every kind of field the dump
// shows; ThreadSanitizer builds check that no read races a write.
TEST(MicroDevFunction, ModeMinusOneBesideAWriterIsRaceFree) {
  MicroSite s({pcs_device("PCS"), bms_device(), mppt_device("M1"), meter_device("GM", "GRID"), pv_device("PV1")});
  s.write_groups(groups_file({group_of({group_dev("PCS", "PCS"), group_dev("BMS", "BMS"), group_dev("M1", "MPPT")})}));
  ASSERT_EQ(s.load(), 0);
  microgrid::cabinet_inside_t &cab = s.cabinet(0);
  microgrid::meter_grid_data_t &meter = microgrid::dev_info_all.meter_grid.dev[0].info.meter_grid_data;
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Runs from 0 to 249.75 in steps of 0.25 and then starts over: i = 1001 gives 0.25.
      const double v = i % 1000 * 0.25;
      meter.act_power = v;
      meter.rea_power = -v;
      meter.factor = v;
      microgrid::dev_info_all.pv.dev[0].info.pv_data.power = v;
      cab.cab_ctrl.pcs_exp_power.store(v, std::memory_order_release);
      cab.cab_ctrl.onoff.store(i & 1, std::memory_order_release);
      cab.cab_ctrl.connect.store(i & 1, std::memory_order_release);
      cab.cab_ctrl.RTM_EN = i % 3;
      cab.cab_data.SOC_average = v;
      cab.cab_data.battery_sta = (i & 1) ? microgrid::STATE_FULL : microgrid::STATE_EMPTY;
      cab.pcs.dev[0].info.pcs_data.out_power = v;
      cab.pcs.dev[0].info.pcs_ctrl.out_power_set = -v;
      cab.bms.dev[0].info.bms_data.SOC = v;
      cab.mppt.dev[0].info.mppt_data.power = v;
      cab.mppt.dev[0].info.mppt_ctrl.power_set = v;
    }
  });
  for (int i = 0; i < 200; ++i) {
    const Reply r = call("-1");
    ASSERT_EQ(r.result, 0);
    // Only well-formed JSON is checked, not the values, because one dump may mix fields from
    // different rounds of the writer.
    vb::JsonPtr doc(cJSON_Parse(r.text.c_str()));
    ASSERT_TRUE(doc) << r.text;
  }
  // The writer uses references into the model, and the site's destructor frees the cabinets, so
  // the thread must have ended before s goes out of scope.
  stop = true;
  engine.join();
}

}  // namespace
