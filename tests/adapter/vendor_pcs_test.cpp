// The vendor PCS adapters through the facade: each model's tags and command
// words, its state translations, its own rules, and the named-function
// dispatch every model shares.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "adapter/adapter_function.h"
#include "adapter/pe.h"
#include "adapter/pe_fixture.h"

using vb::test::PeDevice;
using vb::test::PeSite;
using vb::test::Write;
using vb::test::Writes;

namespace {

// Every tag any model uses, on every device; set-points and measured
// powers are floats, so the integer reads and writes show.
const std::vector<std::string> kIntTags = {
    "WorkMode",  "StopCtr",    "StartStopCtr", "setConnect",     "FaultRst",    "Online",      "SetGridModel",
    "SetPwrMode", "StartReady", "Start",       "Stop",           "StopState",   "OnOff",       "RunStatu",
    "StartCtr",  "StandbyCtr", "ControlMode",  "SetRemoteLocal", "FaultRun",    "FaultStop",   "Stoppage",
    "TotalStart", "TotalStop", "OnOffSet",     "ModeOnOffStatus", "CurWorkMode", "Alarm_3",    "PCSStart",
    "PCSStop",   "SetConnect", "GridOnOff",    "GridOn",         "GridOff",     "GridModelOn", "GridModelOff"};
// "Extra" belongs to no model: it backs the template functions in kFunctions, so a write to it
// shows that a template function ran and not a model's own operation. With float set-points, a 12
// in "ActPowSet" after a request for 12.7 shows that the adapter cut the fraction, not the tag
// type.
const std::vector<std::string> kFloatTags = {
    "OutPowerSet",          "OutReactivePower",       "ActPowSet",              "ReactPowSet",
    "ActivePower",          "ReactivePower",          "WrtActPowSet",           "WrtActPowSetA",
    "WrtActPowSetB",        "WrtActPowSetC",          "ASplitPhaseActPowSet",   "BSplitPhaseActPowSet",
    "CSplitPhaseActPowSet", "ASplitPhaseReactPowSet", "BSplitPhaseReactPowSet", "CSplitPhaseReactPowSet",
    "AphaseActPower",       "BphaseActPower",         "CphaseActPower",         "AphaseReactivePower",
    "BphaseReactivePower",  "CphaseReactivePower",    "Extra"};

// Every name the vendor descriptors answer.
const char *const kAdapters[] = {"coepo",    "enjoy",  "feilton",      "gsstes",     "RTC",
                                 "inovance", "inpower", "inpower-3p4w", "inpower_x3", "inpower_x4",
                                 "kelong",   "nengfeng", "sinexcel",    "xiankong",   "xinai",
                                 "xinhuasan", "xinhuasan-3p4w", "yingbo", "zhongteng"};

// Template functions beside the models' own names.
constexpr const char *kFunctions =
    R"([{"function":"set_power_A","tagname":"Extra"},{"function":"get_extra","tagname":"Extra"}])";

// The device of an adapter name.
std::string no_of(std::string adapter) {
  // "inpower-3p4w" becomes the device number "inpower_3p4w". Two adapter names that differ only in
  // '-' against '_' would end up with the same number, and lookups by number could then no longer
  // tell their devices apart.
  for (char &c : adapter)
    if (c == '-') c = '_';
  return adapter;
}

// Maps each tag name to its type name for the site builder. The float list goes in second, so a
// name put in both lists would become a float.
std::map<std::string, std::string> all_tags() {
  std::map<std::string, std::string> m;
  for (const std::string &t : kIntTags) m[t] = "int";
  for (const std::string &t : kFloatTags) m[t] = "float";
  return m;
}

// One device per adapter name, plus an enjoy PCS whose template lacks
// "SetGridModel".
void build_all(PeSite &s) {
  // Each device gets its own full tag set and the same template functions, so a row can report or
  // expect tags a model does not use and still find them. That is how a test shows a model
  // ignoring a tag.
  std::vector<PeDevice> devices;
  for (const char *a : kAdapters) devices.push_back({no_of(a), a, all_tags(), kFunctions});
  std::map<std::string, std::string> no_grid = all_tags();
  no_grid.erase("SetGridModel");
  // This device is not in kAdapters, so the loops over that list pass it by. It has no template
  // functions either, and a test that wants it has to name it "enjoy_nogrid" itself.
  devices.push_back({"enjoy_nogrid", "enjoy", no_grid, ""});
  // Built without the false argument, so the devices have their adapter instances when this
  // returns and the facade can be called at once.
  s.build(devices);
}

// ---- one facade call ------------------------------------------------------------------------

enum class Op {
  // The order is tied to kOpNames, which is indexed by the enumerator's value. A new operation
  // needs its name at the same position there and a case in run().
  SetPower, SetRepower, SetOnoff, SetConnect, SetFaultRst, SetMode, SetValue,
  GetPower, GetRepower, GetOnoff, GetConnect, GetMode, GetInt, GetDouble,
};
const char *const kOpNames[] = {"set_power", "set_repower", "set_onoff", "set_connect", "set_fault_rst",
                                "set_mode",  "set_value",   "get_power", "get_repower", "get_onoff",
                                "get_connect", "get_mode",  "get_int_value", "get_double_value"};

// One facade call as data, so that tables can hold it. Integer commands travel in the double and
// are cast back in run(). The function name is used by SetValue, GetInt and GetDouble; it must not
// be null, because describe() reads its first character, hence the empty default.
struct Call {
  Op op;
  double arg = 0;
  const char *function = "";
};
Call power(double v) { return {Op::SetPower, v}; }
Call repower(double v) { return {Op::SetRepower, v}; }
Call onoff(int v) { return {Op::SetOnoff, double(v)}; }
Call connect(int v) { return {Op::SetConnect, double(v)}; }
Call fault_rst(int v) { return {Op::SetFaultRst, double(v)}; }
Call mode(int v) { return {Op::SetMode, double(v)}; }
Call value(const char *f, double v) { return {Op::SetValue, v, f}; }
// Reads take no argument, so shared constants do instead of builder functions. A row writes
// get_power without parentheses, but get_int("get_mode") with them.
const Call get_power{Op::GetPower}, get_repower{Op::GetRepower}, get_onoff{Op::GetOnoff},
    get_connect{Op::GetConnect}, get_mode{Op::GetMode};
Call get_int(const char *f) { return {Op::GetInt, 0, f}; }
Call get_double(const char *f) { return {Op::GetDouble, 0, f}; }

// What a read left in the caller's variable when nothing was stored.
constexpr double kUnset = -3;

// State reads return the state as the result and leave value at kUnset, while value reads return a
// code and store the number in value. Comparing the two kinds therefore needs the operation to be
// known.
struct Outcome {
  int result;     // the facade's result (for the state reads, the state)
  double value;   // what a value read stored (kUnset: nothing)
  Writes writes;  // what the call queued, applied, in order
};

// Makes exactly one facade call for the adapter's device and then applies what it queued. Since
// the queue is drained before returning, the writes in the outcome belong to this call alone,
// provided nothing was pending on entry; check_rows() asserts that once at its start.
Outcome run(PeSite &s, const std::string &adapter, const Call &c) {
  const std::string no = no_of(adapter);
  const char *n = no.c_str();
  Outcome o{0, kUnset, {}};
  // Both output variables start at kUnset, so a read that fails or succeeds without storing leaves
  // -3 behind and can be told from one that stored 0.
  double d = kUnset;
  int i = static_cast<int>(kUnset);
  switch (c.op) {
    case Op::SetPower: o.result = pe_set_power(n, c.arg); break;
    case Op::SetRepower: o.result = pe_set_repower(n, c.arg); break;
    case Op::SetOnoff: o.result = pe_set_onoff(n, static_cast<int>(c.arg)); break;
    case Op::SetConnect: o.result = pe_set_connect(n, static_cast<int>(c.arg)); break;
    case Op::SetFaultRst: o.result = pe_set_fault_rst(n, static_cast<int>(c.arg)); break;
    case Op::SetMode: o.result = pe_set_mode(n, static_cast<int>(c.arg)); break;
    case Op::SetValue: o.result = pe_set_value(n, c.function, c.arg); break;
    // The comma operator finishes the call before d is copied, so o.value holds what the call
    // stored and not the initial kUnset.
    case Op::GetPower: o.result = pe_get_power(n, &d), o.value = d; break;
    case Op::GetRepower: o.result = pe_get_repower(n, &d), o.value = d; break;
    case Op::GetOnoff: o.result = pe_get_onoff(n); break;
    case Op::GetConnect: o.result = pe_get_connect(n); break;
    case Op::GetMode: o.result = pe_get_mode(n); break;
    case Op::GetInt: o.result = pe_get_int_value(n, c.function, &i), o.value = i; break;
    case Op::GetDouble: o.result = pe_get_double_value(n, c.function, &d), o.value = d; break;
  }
  // Applying also carries the written values into the tags, so a later read of the same register
  // sees the command. CommandsReadBackAsCommanded depends on this.
  o.writes = s.apply();
  return o;
}

// Reports go in list order, so a tag listed twice ends with its last value. They stay in the tags
// after the call and carry over to later rows for the same device.
void report_all(PeSite &s, const std::string &adapter, const Writes &reports) {
  for (const Write &r : reports) s.report(no_of(adapter), r.tag, r.value);
}

// The label put on failures, for example "xinai set_onoff(1.000000)". A named call shows its
// function first, as in "xinai set_value(set_x, 3.000000)".
std::string describe(const std::string &adapter, const Call &c) {
  return adapter + " " + kOpNames[static_cast<int>(c.op)] + "(" + (*c.function ? std::string(c.function) + ", " : "") +
         std::to_string(c.arg) + ")";
}

// One row: the read values the device reports first, the call, and what the
// facade answers and writes (value: what a value read stores; NaN: not checked).
struct Row {
  std::string adapter;
  Call call;
  Writes reports;
  int result;
  Writes writes;
  // NAN skips the check, whereas kUnset is itself an expectation: the read must have stored
  // nothing. A refused read that wrongly wrote to the caller's variable is caught only by rows
  // that give kUnset.
  double value = NAN;
};

// Runs the rows in order on one site, so a row can rely on reports and writes of earlier rows for
// its device. Inserting or moving a row may change what later ones read. A mismatch does not stop
// the loop, and the label tells which row it was.
void check_rows(PeSite &s, const std::vector<Row> &rows) {
  // A write left over from an earlier step would be counted as the first row's. The assertion
  // returns from this function only; the calling test goes on.
  ASSERT_TRUE(s.apply().empty());
  for (const Row &r : rows) {
    report_all(s, r.adapter, r.reports);
    const Outcome o = run(s, r.adapter, r.call);
    const std::string what = describe(r.adapter, r.call);
    EXPECT_EQ(o.result, r.result) << what;
    EXPECT_EQ(o.writes, r.writes) << what;
    // Without this test a row that leaves the value open would fail, because no comparison with
    // NaN holds.
    if (!std::isnan(r.value)) {
      EXPECT_NEAR(o.value, r.value, 1e-9) << what;
    }
  }
}

// The enjoy and nengfeng PCS take starts only on line (enjoy: in grid mode).
const Writes kOnLine = {{"Online", 1}, {"SetGridModel", 0}};

}  // namespace

// ---- set-points and mode ---------------------------------------------------------------------

TEST(VendorPcsTables, SetpointsAndMode) {
  PeSite s;
  build_all(s);
  // Models that write one tag per set-point and read a tag back as an
  // integer; the mode is "WorkMode", read back from mode_read.
  struct Plain {
    // A null mode_read marks a model whose mode is not held in "WorkMode". Where power and
    // power_read differ, as for gsstes, the set-point is not what get_power returns.
    const char *adapter, *power, *power_read, *repower, *repower_read, *mode_read;
  } plain[] = {
      {"coepo", "OutPowerSet", "OutPowerSet", "OutReactivePower", "OutReactivePower", "WorkMode"},
      {"enjoy", "ActPowSet", "ActPowSet", "ReactPowSet", "ReactPowSet", "WorkMode"},
      {"gsstes", "ActPowSet", "ActivePower", "ReactPowSet", "ReactivePower", "WorkMode"},
      {"RTC", "ActPowSet", "ActPowSet", "ReactPowSet", "ReactPowSet", "WorkMode"},
      {"inovance", "ActPowSet", "ActPowSet", "ReactPowSet", "ReactPowSet", "WorkMode"},
      {"kelong", "ActPowSet", "ActPowSet", "ReactPowSet", "ReactPowSet", "WorkMode"},
      {"nengfeng", "ActPowSet", "ActPowSet", "ReactPowSet", "ReactPowSet", "WorkMode"},
      {"sinexcel", "ActPowSet", "ActPowSet", "ReactPowSet", "ReactPowSet", "WorkMode"},
      {"xinai", "ActPowSet", "ActPowSet", "ReactPowSet", "ReactPowSet", "WorkMode"},
      {"xinhuasan", "ActPowSet", "ActivePower", "ReactPowSet", "ReactivePower", "RunStatu"},
      {"zhongteng", "ActPowSet", "ActPowSet", "ReactPowSet", "ReactPowSet", nullptr},
  };
  std::vector<Row> rows;
  for (const Plain &p : plain) {
    // Inovance puts start commands in front of a set-point when "RunStatu" is 0, which would break
    // the one-write expectation. The other models in this table get the same report and still
    // write just the set-point.
    const Writes running = {{"RunStatu", 2}};  // a running inovance takes no start first
    rows.push_back({p.adapter, power(12.5), running, 0, {{p.power, 12.5}}});
    rows.push_back({p.adapter, repower(-7.25), running, 0, {{p.repower, -7.25}}});
    // The read-back tag reported last wins where it is the set-point tag.
    rows.push_back({p.adapter, get_power, {{p.power, 99}, {p.power_read, 40.4}}, 0, {}, 40});
    rows.push_back({p.adapter, get_repower, {{p.repower, 99}, {p.repower_read, -20.4}}, 0, {}, -20});
    // This is zhongteng, whose mode goes through the grid tags and is covered by rows of its own
    // below.
    if (p.mode_read == nullptr) continue;
    rows.push_back({p.adapter, mode(3), {}, 0, {{"WorkMode", 3}}});
    // For xinhuasan "WorkMode" holds 99 and "RunStatu" 5, so the answer 5 comes from the status
    // tag and not from the commanded mode. For the others the second report replaces the first.
    rows.push_back({p.adapter, get_mode, {{"WorkMode", 99}, {p.mode_read, 5}}, 5, {}});
  }
  // A total is divided evenly over the three phases: 30 gives 10 each, and in the next table -3
  // gives -1 each. The order A, B, C is checked too, since the writes are compared as a sequence.
  const Writes phases30 = {{"ASplitPhaseActPowSet", 10}, {"BSplitPhaseActPowSet", 10}, {"CSplitPhaseActPowSet", 10}};
  const Writes rephases = {
      {"ASplitPhaseReactPowSet", -1}, {"BSplitPhaseReactPowSet", -1}, {"CSplitPhaseReactPowSet", -1}};
  // The results separate three situations: -2 for an operation the model refuses or does not
  // serve, -3 for one that reports success without storing a state, and 0 with no writes for one
  // that is accepted and ignored, such as a mode command to inpower.
  const std::vector<Row> special = {
      // feilton: the power mode picks the tags; nothing else is served.
      {"feilton", power(90), {{"SetPwrMode", 0}}, 0, {{"WrtActPowSet", 90}}},
      {"feilton", power(90), {{"SetPwrMode", 512}}, 0, {{"WrtActPowSetA", 30}, {"WrtActPowSetB", 30}, {"WrtActPowSetC", 30}}},
      {"feilton", power(90), {{"SetPwrMode", 1}}, -2, {}},
      {"feilton", repower(5), {}, -2, {}},
      {"feilton", get_power, {{"ActivePower", 4}}, -2, {}, kUnset},
      {"feilton", get_repower, {}, -2, {}, kUnset},
      {"feilton", mode(1), {}, -2, {}},
      {"feilton", get_mode, {{"WorkMode", 1}}, -2, {}},
      // xiankong: an integer active power, truncated toward zero, and nothing else.
      {"xiankong", power(12.7), {}, 0, {{"ActPowSet", 12}}},
      {"xiankong", power(-12.7), {}, 0, {{"ActPowSet", -12}}},
      {"xiankong", repower(5), {}, -2, {}},
      {"xiankong", get_power, {{"ActPowSet", 4}}, -2, {}, kUnset},
      {"xiankong", get_repower, {}, -2, {}, kUnset},
      {"xiankong", mode(1), {}, -2, {}},
      {"xiankong", get_mode, {{"WorkMode", 1}}, -2, {}},
      // inpower: the measured power read as a double; the mode not served.
      {"inpower", get_power, {{"ActPowSet", 99}, {"ActivePower", 40.4}}, 0, {}, 40.4},
      {"inpower_x3", get_repower, {{"ReactPowSet", 99}, {"ReactivePower", -20.4}}, 0, {}, -20.4},
      {"inpower", mode(3), {}, 0, {}},
      {"inpower", get_mode, {{"WorkMode", 3}}, -3, {}},
      // xinhuasan-3p4w: phase set-points, the sum of the phase powers read
      // (each as an integer).
      {"xinhuasan-3p4w", power(30), {}, 0, phases30},
      {"xinhuasan-3p4w", repower(-3), {}, 0, rephases},
      {"xinhuasan-3p4w", get_power,
       {{"ActivePower", 99}, {"AphaseActPower", 10.4}, {"BphaseActPower", 11.4}, {"CphaseActPower", 12.4}}, 0, {}, 33},
      {"xinhuasan-3p4w", get_repower,
       {{"ReactivePower", 99}, {"AphaseReactivePower", -1}, {"BphaseReactivePower", -2}, {"CphaseReactivePower", 6}},
       0, {}, 3},
      {"xinhuasan-3p4w", mode(4), {}, 0, {{"WorkMode", 4}}},
      {"xinhuasan-3p4w", get_mode, {{"WorkMode", 4}, {"RunStatu", 6}}, 6, {}},
      // yingbo: always three phases; the measured power read back.
      {"yingbo", power(30), {}, 0, phases30},
      {"yingbo", repower(-3), {}, 0, rephases},
      {"yingbo", get_power, {{"ActPowSet", 99}, {"ActivePower", 40.4}}, 0, {}, 40},
      {"yingbo", get_repower, {{"ReactPowSet", 99}, {"ReactivePower", -20.4}}, 0, {}, -20},
      {"yingbo", mode(3), {}, 0, {{"WorkMode", 3}}},
      {"yingbo", get_mode, {{"WorkMode", 3}, {"RunStatu", 2}}, 2, {}},
      // zhongteng: the mode is the grid mode.
      {"zhongteng", mode(1), {}, 0, {{"GridOn", 1}}},
      {"zhongteng", mode(0), {}, 0, {{"GridOff", 1}}},
      {"zhongteng", mode(2), {}, -2, {}},
      {"zhongteng", get_mode, {{"GridModelOn", 1}, {"GridModelOff", 1}}, 1, {}},
      {"zhongteng", get_mode, {{"GridModelOn", 0}, {"GridModelOff", 1}}, 0, {}},
      {"zhongteng", get_mode, {{"GridModelOn", 2}, {"GridModelOff", 0}}, -2, {}},
      {"zhongteng", get_mode, {{"GridModelOn", 0}, {"GridModelOff", 0}, {"WorkMode", 1}}, -2, {}},
  };
  // Appended after the plain rows and run on the same site, so values reported by those rows are
  // still in the tags. Special rows therefore report the tags their answer depends on.
  rows.insert(rows.end(), special.begin(), special.end());
  check_rows(s, rows);
}

// ---- on/off ----------------------------------------------------------------------------------------

TEST(VendorPcsTables, OnOff) {
  PeSite s;
  build_all(s);
  // A value of 1 satisfies both start-ready rules: feilton wants exactly 1, xiankong anything but
  // 0. The gates themselves are tested in StartReadyGatesOnlyTheStart.
  const Writes ready = {{"StartReady", 1}};
  // Models that refuse values other than 1 and 0, and whose state register
  // holds one word for off and one for on.
  struct Words {
    // The state words need not match the command words, nor follow 0 for off and 1 for on. In
    // feilton's "StopState" 1 means off and 0 means on, so the facade must answer 0 for a 1 read
    // there.
    const char *adapter;
    Writes reports;  // what lets the commands through
    Write on, off;   // the commands of 1 and 0
    const char *state;
    double off_word, on_word, unknown;
  } words[] = {
      {"enjoy", kOnLine, {"StartStopCtr", 1}, {"StartStopCtr", 0}, "StartStopCtr", 0, 1, 2},
      {"feilton", ready, {"Start", 5395790}, {"Stop", 5461072}, "StopState", 1, 0, 2},
      {"gsstes", {}, {"StartStopCtr", 65280}, {"StartStopCtr", 255}, "StartStopCtr", 255, 65280, 256},
      {"kelong", {}, {"StartStopCtr", 1}, {"StartStopCtr", 0}, "StartStopCtr", 0, 1, 2},
      {"nengfeng", kOnLine, {"StartStopCtr", 65280}, {"StartStopCtr", 255}, "StartStopCtr", 255, 65280, 0},
      {"xiankong", ready, {"OnOffSet", 1}, {"OnOffSet", 0}, "ModeOnOffStatus", 0, 1, 2},
      {"xinai", {}, {"StartStopCtr", 1}, {"StartStopCtr", 0}, "Alarm_3", 0, 1, 2},
  };
  std::vector<Row> rows;
  for (const Words &w : words) {
    rows.push_back({w.adapter, onoff(1), w.reports, 0, {w.on}});
    rows.push_back({w.adapter, onoff(0), w.reports, 0, {w.off}});
    // The start conditions are reported here as well, so the -2 is due to the value 2 and not to
    // an off-line or not-ready PCS.
    rows.push_back({w.adapter, onoff(2), w.reports, -2, {}});
    rows.push_back({w.adapter, get_onoff, {{w.state, w.off_word}}, 0, {}});
    rows.push_back({w.adapter, get_onoff, {{w.state, w.on_word}}, 1, {}});
    // A word that is neither on nor off is a failed read, not a guess at one of the two. For
    // gsstes that is 256, which is close to the off word 255 but still gives -2.
    rows.push_back({w.adapter, get_onoff, {{w.state, w.unknown}}, -2, {}});
  }
  // Started and stopped by pulses; other values ignored; "Stoppage" set is off.
  for (const char *a : {"xinhuasan", "yingbo"}) {
    // Stopping writes 1 to "PCSStop" and does not clear "PCSStart". Each command has its own tag,
    // so writing 0 to the start tag is not a stop for these models.
    rows.push_back({a, onoff(1), {}, 0, {{"PCSStart", 1}}});
    rows.push_back({a, onoff(0), {}, 0, {{"PCSStop", 1}}});
    // An ignored value gives 0 with nothing written, unlike the -2 of the models above. A caller
    // cannot tell from the result that no command went out.
    rows.push_back({a, onoff(2), {}, 0, {}});
    rows.push_back({a, onoff(-1), {}, 0, {}});
    rows.push_back({a, get_onoff, {{"Stoppage", 0}}, 1, {}});
    rows.push_back({a, get_onoff, {{"Stoppage", 3}}, 0, {}});
    // The test on "Stoppage" is for non-zero, not for positive: both 3 and -1 read as off.
    rows.push_back({a, get_onoff, {{"Stoppage", -1}}, 0, {}});
  }
  // Several state reads here are wider than on and off. Inpower looks at "RunStatu" first, so 3
  // there means on although "Stoppage" is 1; with "RunStatu" 0 the answer is 0 for a stoppage and
  // 2 without one. Zhongteng hands "OnOff" through unchanged, so 7 comes back as 7. RTC commands
  // "OnOff" but reads "StartStopCtr", where 2, 4 and 6 mean on and 0 means off.
  const std::vector<Row> special = {
      {"coepo", onoff(1), {}, 0, {{"StopCtr", 1}}},
      {"coepo", onoff(0), {}, 0, {{"StopCtr", 0}}},
      {"coepo", onoff(3), {}, 0, {{"StopCtr", 3}}},
      {"coepo", get_onoff, {{"StopCtr", 0}}, 0, {}},
      {"coepo", get_onoff, {{"StopCtr", 1}}, 1, {}},
      {"coepo", get_onoff, {{"StopCtr", 2}}, -2, {}},

      {"gsstes", get_onoff, {{"StartStopCtr", 1}}, -2, {}},
      {"xinai", get_onoff, {{"StartStopCtr", 1}, {"Alarm_3", 0}}, 0, {}},

      {"RTC", onoff(1), {}, 0, {{"OnOff", 43690}}},
      {"RTC", onoff(0), {}, 0, {{"OnOff", 21845}}},
      {"RTC", onoff(2), {}, -2, {}},
      {"RTC", get_onoff, {{"OnOff", 43690}, {"StartStopCtr", 0}}, 0, {}},
      {"RTC", get_onoff, {{"StartStopCtr", 1}}, -2, {}},
      {"RTC", get_onoff, {{"StartStopCtr", 2}}, 1, {}},
      {"RTC", get_onoff, {{"StartStopCtr", 4}}, 1, {}},
      {"RTC", get_onoff, {{"StartStopCtr", 6}}, 1, {}},
      {"RTC", get_onoff, {{"StartStopCtr", 7}}, -2, {}},

      {"inovance", onoff(1), {}, 0, {{"StartCtr", 1}}},
      {"inovance", onoff(0), {}, 0, {{"StartCtr", 0}}},
      {"inovance", onoff(2), {}, 0, {{"StartCtr", 2}}},
      // "RunStatu" in the facade's sense: stopped off, every running state on.
      {"inovance", get_onoff, {{"RunStatu", 0}}, 0, {}},
      {"inovance", get_onoff, {{"RunStatu", 1}}, 1, {}},
      {"inovance", get_onoff, {{"RunStatu", 2}}, 1, {}},
      {"inovance", get_onoff, {{"RunStatu", 3}}, 1, {}},
      {"inovance", get_onoff, {{"RunStatu", 4}}, 1, {}},
      {"inovance", get_onoff, {{"RunStatu", 5}}, -2, {}},
      {"inovance", get_onoff, {{"RunStatu", -1}}, -2, {}},

      {"inpower", onoff(1), {}, 0, {{"FaultRun", 1}}},
      {"inpower", onoff(0), {}, 0, {{"FaultStop", 1}}},
      {"inpower", onoff(2), {}, -2, {}},
      {"inpower", get_onoff, {{"RunStatu", 3}, {"Stoppage", 1}}, 1, {}},
      {"inpower", get_onoff, {{"RunStatu", 0}, {"Stoppage", 1}}, 0, {}},
      {"inpower", get_onoff, {{"RunStatu", 0}, {"Stoppage", 0}}, 2, {}},

      {"sinexcel", onoff(1), {}, 0, {{"TotalStart", 1}}},
      {"sinexcel", onoff(0), {}, 0, {{"TotalStop", 1}}},
      {"sinexcel", onoff(2), {}, -2, {}},
      {"sinexcel", get_onoff, {{"RunStatu", 1}}, 1, {}},
      {"sinexcel", get_onoff, {{"RunStatu", 0}}, 0, {}},
      {"sinexcel", get_onoff, {{"RunStatu", 2}}, 0, {}},

      {"zhongteng", onoff(1), {}, 0, {{"StartCtr", 1}}},
      {"zhongteng", onoff(0), {}, 0, {{"StopCtr", 1}}},
      {"zhongteng", onoff(2), {}, -2, {}},
      {"zhongteng", get_onoff, {{"OnOff", 0}}, 0, {}},
      {"zhongteng", get_onoff, {{"OnOff", 1}}, 1, {}},
      {"zhongteng", get_onoff, {{"OnOff", 7}}, 7, {}},
  };
  rows.insert(rows.end(), special.begin(), special.end());
  check_rows(s, rows);
}

// ---- grid connection and fault reset -----------------------------------------------------------

TEST(VendorPcsTables, ConnectAndFaultReset) {
  PeSite s;
  build_all(s);
  std::vector<Row> rows;
  // "setConnect" 1 connected, as read.
  for (const char *a : {"gsstes", "RTC", "kelong", "xinai", "zhongteng"}) {
    rows.push_back({a, connect(1), {}, 0, {{"setConnect", 1}}});
    rows.push_back({a, connect(0), {}, 0, {{"setConnect", 0}}});
    // The command is passed on without a range check, and the read below returns 5 as it stands.
    // Callers of these models can get a connection state other than 0 and 1.
    rows.push_back({a, connect(2), {}, 0, {{"setConnect", 2}}});
    rows.push_back({a, get_connect, {{"setConnect", 0}}, 0, {}});
    rows.push_back({a, get_connect, {{"setConnect", 5}}, 5, {}});
  }
  // "setConnect" 0 connected, reported as 1.
  for (const char *a : {"coepo", "enjoy", "nengfeng"}) {
    rows.push_back({a, connect(1), {}, 0, {{"setConnect", 0}}});
    rows.push_back({a, connect(0), {}, 0, {{"setConnect", 1}}});
    // Only 1 is turned into the connect word 0; the other values tried here, 0 and 2, both write 1
    // and so disconnect.
    rows.push_back({a, connect(2), {}, 0, {{"setConnect", 1}}});
    rows.push_back({a, get_connect, {{"setConnect", 0}}, 1, {}});
    rows.push_back({a, get_connect, {{"setConnect", 1}}, 0, {}});
    // The write accepts 2 but the read does not: with the sense inverted, 0 gives 1, 1 gives 0,
    // and 2 has no meaning to report.
    rows.push_back({a, get_connect, {{"setConnect", 2}}, -2, {}});
  }
  // Connection not commanded, but "setConnect" read as it is.
  for (const char *a : {"inovance", "sinexcel"}) {
    // The command is answered with 0 although nothing is written, so success here does not mean
    // that the connection changed.
    for (int v : {1, 0, 2}) rows.push_back({a, connect(v), {}, 0, {}});
    rows.push_back({a, get_connect, {{"setConnect", 5}}, 5, {}});
  }
  // Some models command one register and read another. Xiankong writes "WorkMode" but reads
  // "CurWorkMode", where 1 gives 0, 2 gives 1 and 0 gives -2. Xinhuasan and yingbo share tag names
  // with opposite senses: "GridOnOff" 0 is connected for xinhuasan and disconnected for yingbo,
  // and the words they write to "SetConnect" are reversed as well.
  const std::vector<Row> special = {
      {"feilton", connect(1), {}, -2, {}},
      {"feilton", connect(0), {}, -2, {}},
      {"feilton", get_connect, {{"setConnect", 1}}, -2, {}},

      {"inpower", connect(1), {}, 0, {{"SetGridModel", 0}}},
      {"inpower", connect(0), {}, 0, {{"SetGridModel", 1}}},
      {"inpower", connect(2), {}, -2, {}},
      {"inpower", get_connect, {{"setConnect", 1}, {"SetGridModel", 1}}, -3, {}},

      {"xiankong", connect(1), {}, 0, {{"WorkMode", 1}}},
      {"xiankong", connect(0), {}, 0, {{"WorkMode", 0}}},
      {"xiankong", connect(2), {}, -2, {}},
      {"xiankong", get_connect, {{"WorkMode", 2}, {"CurWorkMode", 1}}, 0, {}},
      {"xiankong", get_connect, {{"WorkMode", 1}, {"CurWorkMode", 2}}, 1, {}},
      {"xiankong", get_connect, {{"CurWorkMode", 0}}, -2, {}},

      {"xinhuasan", connect(1), {}, 0, {{"SetConnect", 0}}},
      {"xinhuasan", connect(0), {}, 0, {{"SetConnect", 1}}},
      {"xinhuasan", connect(2), {}, 0, {}},
      {"xinhuasan", get_connect, {{"SetConnect", 1}, {"GridOnOff", 0}}, 1, {}},
      {"xinhuasan", get_connect, {{"SetConnect", 0}, {"GridOnOff", 1}}, 0, {}},
      {"xinhuasan", get_connect, {{"GridOnOff", 5}}, 0, {}},

      {"yingbo", connect(1), {}, 0, {{"SetConnect", 1}}},
      {"yingbo", connect(0), {}, 0, {{"SetConnect", 0}}},
      {"yingbo", connect(2), {}, 0, {}},
      {"yingbo", get_connect, {{"SetConnect", 1}, {"GridOnOff", 0}}, 0, {}},
      {"yingbo", get_connect, {{"SetConnect", 0}, {"GridOnOff", 1}}, 1, {}},
      {"yingbo", get_connect, {{"GridOnOff", 5}}, 1, {}},
  };
  rows.insert(rows.end(), special.begin(), special.end());

  // Fault reset: the off command, then "FaultRst" = 1, with no pre-check.
  struct Reset {
    const char *adapter;
    // The stop that must come before the reset. It is not always the word pe_set_onoff writes for
    // 0: xiankong resets with "WorkMode" 0, which is its disconnect command, and not with
    // "OnOffSet" 0.
    Write off;
  } resets[] = {
      {"coepo", {"StopCtr", 0}},  // its off value; 1 would run it again
      {"enjoy", {"StartStopCtr", 0}},
      {"feilton", {"Stop", 5461072}},
      {"gsstes", {"StartStopCtr", 255}},
      {"RTC", {"OnOff", 21845}},
      {"inovance", {"StartCtr", 0}},
      {"inpower", {"FaultStop", 1}},
      {"inpower_x4", {"FaultStop", 1}},
      {"kelong", {"StartStopCtr", 0}},
      {"nengfeng", {"StartStopCtr", 255}},
      {"sinexcel", {"TotalStop", 1}},
      {"xiankong", {"WorkMode", 0}},
      {"xinai", {"StartStopCtr", 0}},
      {"xinhuasan", {"PCSStop", 1}},
      {"xinhuasan-3p4w", {"PCSStop", 1}},
      {"yingbo", {"PCSStop", 1}},
      {"zhongteng", {"StopCtr", 1}},
  };
  for (const Reset &r : resets) {
    // "Online" is 0 on purpose: enjoy and nengfeng refuse a start in that state, so the two writes
    // show that the reset does not pass through that check. The sequence comparison also fixes the
    // order, off first and the reset after it.
    rows.push_back({r.adapter, fault_rst(1), {{"Online", 0}}, 0, {r.off, {"FaultRst", 1}}});
    // Only 1 triggers a reset. Values 0 and 2 are accepted with 0 and write nothing, so they do
    // not stop the PCS either.
    rows.push_back({r.adapter, fault_rst(0), {}, 0, {}});
    rows.push_back({r.adapter, fault_rst(2), {}, 0, {}});
  }
  check_rows(s, rows);
}

// Where a model commands and reads back the same register, a command read
// back gives the commanded state in the facade's sense.
TEST(VendorPcsTables, CommandsReadBackAsCommanded) {
  PeSite s;
  build_all(s);
  struct Case {
    const char *adapter;
    // The pair must work on one register. Models such as feilton, which starts through "Start" and
    // reports through "StopState", are left out because a command there does not change the state
    // tag by itself.
    Op set, get;
  } cases[] = {
      {"coepo", Op::SetOnoff, Op::GetOnoff},    {"enjoy", Op::SetOnoff, Op::GetOnoff},
      {"gsstes", Op::SetOnoff, Op::GetOnoff},   {"kelong", Op::SetOnoff, Op::GetOnoff},
      {"nengfeng", Op::SetOnoff, Op::GetOnoff}, {"coepo", Op::SetConnect, Op::GetConnect},
      {"enjoy", Op::SetConnect, Op::GetConnect}, {"nengfeng", Op::SetConnect, Op::GetConnect},
      {"gsstes", Op::SetConnect, Op::GetConnect}, {"RTC", Op::SetConnect, Op::GetConnect},
      {"kelong", Op::SetConnect, Op::GetConnect}, {"xinai", Op::SetConnect, Op::GetConnect},
      {"zhongteng", Op::SetConnect, Op::GetConnect}, {"coepo", Op::SetMode, Op::GetMode},
  };
  for (const Case &c : cases) {
    // Starting at 1 and coming back to it after 0 makes each read follow a real change, so a state
    // left over from the previous step cannot pass for the commanded one.
    for (int state : {1, 0, 1}) {
      // Needed for enjoy and nengfeng, which refuse to start off line. For the other models these
      // two tags have no part in the pairs tested.
      report_all(s, c.adapter, kOnLine);
      const Outcome set = run(s, c.adapter, {c.set, double(state)});
      ASSERT_EQ(set.result, 0) << describe(c.adapter, {c.set, double(state)});
      // A single write is required before the read-back, as with no write the read would only show
      // the old register. For enjoy, connecting writes 0 to "setConnect" and the read turns that 0
      // back into 1.
      ASSERT_EQ(set.writes.size(), 1u) << describe(c.adapter, {c.set, double(state)});
      EXPECT_EQ(run(s, c.adapter, {c.get}).result, state) << describe(c.adapter, {c.set, double(state)});
    }
  }
}

// ---- the models' own rules ------------------------------------------------------------------

TEST(VendorPcsRules, EnjoyAndNengfengTakeStartsOnlyOnLine) {
  PeSite s;
  build_all(s);
  struct Case {
    const char *no;
    // A grid_model of -1 means that the tag is not reported, because "enjoy_nogrid" has no such
    // tag. The adapter must then treat the unreadable mode as a reason to refuse a start.
    int online, grid_model;
    int onoff;
    int result;
    Writes writes;
    // Both a closed gate and a bad value end in -2, and the log line tells them apart. Enjoy with
    // 2 while on line is refused without the line; off line the same 2 logs it, since the gate is
    // checked before the value.
    bool refused;  // logged as refused
  } cases[] = {
      {"enjoy", 1, 0, 1, 0, {{"StartStopCtr", 1}}, false},
      {"enjoy", 0, 0, 1, -2, {}, true},
      {"enjoy", 1, 1, 1, -2, {}, true},  // off-grid mode
      {"enjoy", 0, 0, 2, -2, {}, true},  // checked before the value
      {"enjoy", 1, 0, 2, -2, {}, false},
      // A stop is never refused, on line or not.
      {"enjoy", 0, 1, 0, 0, {{"StartStopCtr", 0}}, false},
      {"enjoy_nogrid", 1, -1, 1, -2, {}, true},  // "SetGridModel" unreadable
      {"enjoy_nogrid", 0, -1, 0, 0, {{"StartStopCtr", 0}}, false},
      {"nengfeng", 1, 1, 1, 0, {{"StartStopCtr", 65280}}, false},
      {"nengfeng", 5, 0, 0, 0, {{"StartStopCtr", 255}}, false},
      {"nengfeng", 0, 0, 1, -2, {}, true},
      // A stop is never refused either: an off-line PCS must still be stoppable.
      {"nengfeng", 0, 0, 0, 0, {{"StartStopCtr", 255}}, false},
      {"nengfeng", 0, 0, 2, -2, {}, true},
  };
  for (const Case &c : cases) {
    const std::string what = std::string(c.no) + " online " + std::to_string(c.online) + " grid model " +
                             std::to_string(c.grid_model) + " onoff " + std::to_string(c.onoff);
    s.report(c.no, "Online", c.online);
    if (c.grid_model >= 0) s.report(c.no, "SetGridModel", c.grid_model);
    // Enjoy uses the "off grid" wording for both of its conditions, so this line is expected even
    // when the cause is "Online" being 0. Nengfeng has its own wording and does not look at the
    // grid mode.
    const std::string line = std::string("PCS[no:") + c.no +
                             (std::string(c.no) == "nengfeng" ? "] is offline ,so can not power on"
                                                              : "] is off grid,so can not power on");
    // The log keeps the lines of earlier cases and the same text comes up again, so the test
    // compares the count before and after the call.
    const int before = s.site.program(line);
    EXPECT_EQ(pe_set_onoff(c.no, c.onoff), c.result) << what;
    EXPECT_EQ(s.apply(), c.writes) << what;
    EXPECT_EQ(s.site.program(line) - before, c.refused ? 1 : 0) << what;
  }
}

// A PCS that is not ready refuses a start but must still accept a stop, so the ready flag is
// checked for the on command only. The value 2 separates the two rules: feilton refuses it,
// xiankong starts on it.
TEST(VendorPcsRules, StartReadyGatesOnlyTheStart) {
  PeSite s;
  build_all(s);
  struct Case {
    const char *adapter;
    int ready, onoff, result;
    Writes writes;
  } cases[] = {
      {"feilton", 1, 1, 0, {{"Start", 5395790}}},
      {"feilton", 0, 1, -2, {}},
      {"feilton", 2, 1, -2, {}},  // must read exactly 1
      {"feilton", 0, 0, 0, {{"Stop", 5461072}}},
      {"xiankong", 2, 1, 0, {{"OnOffSet", 1}}},  // any non-zero value
      {"xiankong", 0, 1, -2, {}},
      {"xiankong", 0, 0, 0, {{"OnOffSet", 0}}},
  };
  for (const Case &c : cases) {
    const std::string what = std::string(c.adapter) + " ready " + std::to_string(c.ready) + " onoff " +
                             std::to_string(c.onoff);
    // Reported for each case because the flag stays in the tag; a case would otherwise run with
    // the previous one's readiness.
    s.report(c.adapter, "StartReady", c.ready);
    EXPECT_EQ(pe_set_onoff(c.adapter, c.onoff), c.result) << what;
    EXPECT_EQ(s.apply(), c.writes) << what;
  }
}

// A set-point for a stopped inovance PCS is preceded by start commands only if it asks for real
// active power. Of the values tried with "RunStatu" 0, 30 and -30 start it while 0 and 0.001 do
// not. The set-point itself is written in every case, so a request too small to start the PCS
// still reaches its register.
TEST(VendorPcsRules, InovanceStartsAStoppedPcsOnlyForARealSetpoint) {
  PeSite s;
  build_all(s);
  // The start comes before the set-point in the queue, and the comparison is by order: "StartCtr",
  // "StandbyCtr", then "ActPowSet".
  const Writes start = {{"StartCtr", 1}, {"StandbyCtr", 1}};
  // Takes the list by value, so appending the set-point leaves the shared start sequence unchanged
  // for the next row.
  auto then = [&](Writes w, const char *tag, double v) {
    w.push_back({tag, v});
    return w;
  };
  // Each row reports "RunStatu" again, so its starting state does not depend on the row before.
  // The named "set_power" row shows that the zero rule also holds when the call arrives through
  // pe_set_value.
  const std::vector<Row> rows = {
      {"inovance", power(30), {{"RunStatu", 0}}, 0, then(start, "ActPowSet", 30)},
      {"inovance", power(-30), {{"RunStatu", 0}}, 0, then(start, "ActPowSet", -30)},
      // Reactive power alone never starts a PCS; nor does a zero request, a
      // fast stop.
      {"inovance", repower(0.002), {{"RunStatu", 0}}, 0, {{"ReactPowSet", 0.002}}},
      {"inovance", repower(40), {{"RunStatu", 0}}, 0, {{"ReactPowSet", 40}}},
      {"inovance", power(0), {{"RunStatu", 0}}, 0, {{"ActPowSet", 0}}},
      {"inovance", power(0.001), {{"RunStatu", 0}}, 0, {{"ActPowSet", 0.001}}},
      {"inovance", repower(-0.0005), {{"RunStatu", 0}}, 0, {{"ReactPowSet", -0.0005}}},
      {"inovance", value("set_power", 0), {{"RunStatu", 0}}, 0, {{"ActPowSet", 0}}},
      // Running already: only the set-point.
      {"inovance", power(30), {{"RunStatu", 1}}, 0, {{"ActPowSet", 30}}},
      {"inovance", repower(-30), {{"RunStatu", 4}}, 0, {{"ReactPowSet", -30}}},
  };
  check_rows(s, rows);
}

TEST(VendorPcsRules, InpowerStartCheckAndPhasesByCompatibleIndex) {
  PeSite s;
  build_all(s);
  // Local control, stopped on a fault: both steps of the start run.
  const Writes stopped_local = {{"ControlMode", 0}, {"RunStatu", 0}, {"Stoppage", 1}};
  // In this state neither step of the start applies, so a row that uses it isolates how the
  // set-point is spread over the phases.
  const Writes running_remote = {{"ControlMode", 1}, {"RunStatu", 1}, {"Stoppage", 0}};
  // Control is taken over before the start is sent. The two steps are decided separately: with
  // "ControlMode" 2 only "FaultRun" is written, and with local control but no stoppage only
  // "SetRemoteLocal".
  const Writes take_and_start = {{"SetRemoteLocal", 1}, {"FaultRun", 1}};
  auto with = [](Writes w, const Writes &more) {
    w.insert(w.end(), more.begin(), more.end());
    return w;
  };
  // Builds the three tag names from the kind: "Act" gives "ASplitPhaseActPowSet" and so on. The
  // value is per phase, so callers pass the total already divided by three.
  auto phases = [](const char *kind, double v) {
    const std::string k = kind;
    return Writes{{"ASplitPhase" + k + "PowSet", v}, {"BSplitPhase" + k + "PowSet", v}, {"CSplitPhase" + k + "PowSet", v}};
  };
  struct Case {
    Row row;
    // The log shows the value that is written, not the one requested: 30 to "inpower" logs
    // 10.000000 per phase, while 30 to "inpower-3p4w", which has a single set-point, logs
    // 30.000000. Null leaves the log unchecked for that row.
    const char *notice;  // the set-point line, once
  } cases[] = {
      {{"inpower", power(0.0005), stopped_local, 0, phases("Act", 0.0005 / 3)}, "inpower_pcs_set_power 0.000167"},
      {{"inpower", power(30), stopped_local, 0, with(take_and_start, phases("Act", 10))}, "inpower_pcs_set_power 10.000000"},
      // Reactive power alone never starts a PCS.
      {{"inpower_x4", repower(-30), stopped_local, 0, phases("React", -10)}, "inpower_pcs_set_repower -10.000000"},
      {{"inpower", power(30), running_remote, 0, phases("Act", 10)}, nullptr},
      // Remote already; stopped on a fault: only the start.
      {{"inpower", power(30), {{"ControlMode", 2}, {"RunStatu", 0}, {"Stoppage", 1}}, 0,
        with({{"FaultRun", 1}}, phases("Act", 10))}, nullptr},
      // Neither running nor stopped on a fault (state 2): no start.
      {{"inpower", power(-0.002), {{"ControlMode", 0}, {"RunStatu", 0}, {"Stoppage", 0}}, 0,
        with({{"SetRemoteLocal", 1}}, phases("Act", -0.002 / 3))}, nullptr},
      {{"inpower-3p4w", power(30), stopped_local, 0, with(take_and_start, {{"ActPowSet", 30}})},
       "inpower_pcs_set_power 30.000000"},
      {{"inpower_x3", repower(-9), running_remote, 0, {{"ReactPowSet", -9}}}, "inpower_pcs_set_repower -9.000000"},
      {{"inpower_x3", repower(0), stopped_local, 0, {{"ReactPowSet", 0}}}, nullptr},
      {{"inpower_x4", power(9), running_remote, 0, phases("Act", 3)}, "inpower_pcs_set_power 3.000000"},
  };
  for (const Case &c : cases) {
    // Several rows write 10 per phase and log the same text, so only the increase caused by this
    // row counts.
    const int before = c.notice ? s.site.program(c.notice) : 0;
    check_rows(s, {c.row});
    if (c.notice) {
      EXPECT_EQ(s.site.program(c.notice) - before, 1) << c.notice;
    }
  }
  // The three are the rows that expect "FaultRun": "inpower" under local control, "inpower"
  // already remote, and "inpower-3p4w". The -0.002 row takes control but sends no start, and the
  // 0.0005 row does neither. A new row with a start changes this count.
  EXPECT_EQ(s.site.program("inpower_pcs_set_onoff 1"), 3) << "each start logs its command";

  // The on/off command logs the value asked for, also one it refuses.
  EXPECT_EQ(pe_set_onoff("inpower", 5), -2);
  // The value is logged before it is checked, so the log shows the 5 although the call was
  // refused.
  EXPECT_EQ(s.site.program("inpower_pcs_set_onoff 5"), 1);
  EXPECT_TRUE(s.apply().empty());

  // An index without wiring writes no set-point, and is not a failure.
  pe_class *pe = pe_get_obj_by_name("inpower");
  ASSERT_NE(pe, nullptr);
  // Running under remote control means that no start step is due, so an empty queue at the end
  // speaks for the set-points alone.
  report_all(s, "inpower", running_remote);
  // The index is changed on a copy, which still shares the descriptor through opt. The instance
  // found by the facade keeps its index for anything that follows.
  pe_class other = *pe;
  other.compatible_index = 7;
  // The slot is called directly because the facade looks instances up by number and could not
  // reach this copy. The result 0 means that a caller learns of the bad index from the log and not
  // from the return value.
  EXPECT_EQ(pe->opt->set_power(&other, 30), 0);
  EXPECT_EQ(pe->opt->set_repower(&other, 30), 0);
  // One line from each of the two calls above.
  EXPECT_EQ(s.site.program("inpower pcs  compatible id error:7"), 2);
  EXPECT_TRUE(s.apply().empty());
}

// The refusal codes of the models themselves, before the facade turns them
// into -2.
TEST(VendorPcsRules, RefusalCodes) {
  PeSite s;
  build_all(s);
  struct Case {
    const char *adapter;
    Writes reports;
    // The lambdas capture nothing, so they convert to plain function pointers. They call the slots
    // through opt, which shows the model's own code: -9999 for the on-line check of enjoy and
    // nengfeng, -2 for a missing start-ready, -1 for the other refusals listed.
    int (*call)(pe_class *);
    int code;
  } cases[] = {
      {"enjoy", {{"Online", 0}}, [](pe_class *p) { return p->opt->set_onoff(p, 1); }, -9999},
      {"nengfeng", {{"Online", 0}}, [](pe_class *p) { return p->opt->set_onoff(p, 1); }, -9999},
      {"feilton", {{"StartReady", 0}}, [](pe_class *p) { return p->opt->set_onoff(p, 1); }, -2},
      {"xiankong", {{"StartReady", 0}}, [](pe_class *p) { return p->opt->set_onoff(p, 1); }, -2},
      {"gsstes", {}, [](pe_class *p) { return p->opt->set_onoff(p, 2); }, -1},
      {"feilton", {{"SetPwrMode", 3}}, [](pe_class *p) { return p->opt->set_power(p, 1); }, -1},
      {"feilton", {}, [](pe_class *p) { return p->opt->set_connect(p, 1); }, -1},
      {"xiankong", {}, [](pe_class *p) { return p->opt->set_repower(p, 1); }, -1},
      {"xiankong", {}, [](pe_class *p) { double d; return p->opt->get_power(p, &d); }, -1},
      {"zhongteng", {}, [](pe_class *p) { return p->opt->set_mode(p, 2); }, -1},
      {"RTC", {{"StartStopCtr", 7}}, [](pe_class *p) { int v; return p->opt->get_onoff(p, &v); }, -1},
  };
  for (const Case &c : cases) {
    report_all(s, c.adapter, c.reports);
    pe_class *pe = pe_get_obj_by_name(no_of(c.adapter).c_str());
    ASSERT_NE(pe, nullptr) << c.adapter;
    EXPECT_EQ(c.call(pe), c.code) << c.adapter;
    // A refusal must leave nothing queued; a start that wrote its command and then returned an
    // error would be caught here.
    EXPECT_TRUE(s.apply().empty()) << c.adapter;
  }
  for (const char *a : kAdapters) {
    pe_class *pe = pe_get_obj_by_name(no_of(a).c_str());
    ASSERT_NE(pe, nullptr) << a;
    // The init slot has to be present on every adapter in the list and to accept a null second
    // argument.
    EXPECT_EQ(pe->opt->init(pe, nullptr), 0) << a;
  }
}

// ---- named functions ------------------------------------------------------------------------------

// The facade's fixed names reach the model's own operations, the integer
// ones truncated toward zero: a named call does what the direct call does.
TEST(VendorPcsDispatch, FixedNamesReachTheModelsOwnOperations) {
  PeSite s;
  build_all(s);
  // Read values under which every model takes every command, and where the
  // models' states differ from one another.
  const Writes reports = {{"Online", 1},      {"SetGridModel", 0}, {"StartReady", 1}, {"SetPwrMode", 0},
                          {"RunStatu", 3},    {"ControlMode", 1},  {"WorkMode", 7},   {"StopCtr", 1},
                          {"StartStopCtr", 1}, {"setConnect", 0},  {"StopState", 0},  {"OnOff", 9},
                          {"CurWorkMode", 2}, {"GridOnOff", 1},    {"GridModelOn", 1}, {"ActivePower", 21.4},
                          {"ActPowSet", 31.4}, {"ReactPowSet", -5.4}, {"ReactivePower", 6.4}};
  // The fraction is dropped toward zero and not rounded: 2.9 gives mode 2, 0.99 gives connect 0,
  // and -0.9 gives off and not -1. Power values pass with their fractions intact.
  struct Set {
    const char *function;
    double value;
    Call direct;
  } sets[] = {
      {"set_power", 12.5, power(12.5)},  {"set_repower", -6.25, repower(-6.25)},
      {"set_mode", 2.9, mode(2)},        {"set_onoff", 1.9, onoff(1)},
      {"set_onoff", 0.9, onoff(0)},      {"set_onoff", -0.9, onoff(0)},
      {"set_connect", 1.5, connect(1)},  {"set_connect", 0.99, connect(0)},
      {"fault_rst", 1.7, fault_rst(1)},  {"set_onoff", 2.5, onoff(2)},
  };
  struct Get {
    const char *function;
    Op op;
    Call direct;
  } gets[] = {
      {"get_onoff", Op::GetInt, get_onoff},     {"get_mode", Op::GetInt, get_mode},
      {"get_connect", Op::GetInt, get_connect}, {"get_power", Op::GetDouble, get_power},
      {"get_repower", Op::GetDouble, get_repower},
  };
  for (const char *a : kAdapters) {
    // Reported once per adapter, not before each call. The commands of earlier entries have
    // already changed some tags by the time later ones run, and the reads further down see what
    // the commands left.
    report_all(s, a, reports);
    for (const Set &c : sets) {
      const std::string what = describe(a, value(c.function, c.value));
      // The named call runs first and the direct one right after it, so the direct call also sees
      // what the named call wrote. The writes still have to be equal, which holds as long as no
      // command changes the conditions it checks itself.
      const Outcome named = run(s, a, value(c.function, c.value));
      const Outcome direct = run(s, a, c.direct);
      EXPECT_EQ(named.result, direct.result) << what;
      EXPECT_EQ(named.writes, direct.writes) << what;
      // Equal results would also be found if both calls did nothing. Requiring a write here proves
      // that 0.9 was cut to 0 and sent as a real stop for each adapter.
      if (std::string(c.function) == "set_onoff" && c.value == 0.9) {
        EXPECT_FALSE(direct.writes.empty()) << what << ": 0.9 turns the PCS off";
      }
    }
    for (const Get &c : gets) {
      const std::string what = describe(a, {c.op, 0, c.function});
      const Outcome named = run(s, a, {c.op, 0, c.function});
      const Outcome direct = run(s, a, c.direct);
      // The named read returns a code and stores the state, while the direct read returns the
      // state as its result. When a model stores nothing, as inpower does for the mode, the named
      // value stays at kUnset, which equals the facade's -3, so the comparison covers that case as
      // well. Changing kUnset would break it.
      if (c.op == Op::GetInt) {
        // The state reads give the state itself, -2, or -3 when none was stored.
        EXPECT_EQ(named.result == 0 ? named.value : named.result, direct.result) << what;
      } else {
        EXPECT_EQ(named.result, direct.result) << what;
        // Where a model does not serve the read, as with feilton's power, both sides keep kUnset
        // and this also shows that neither touched the caller's variable.
        EXPECT_EQ(named.value, direct.value) << what;
      }
    }
  }
  // The models with a register of their own for the mode: the named mode is
  // not the on/off state nor the connection.
  const std::vector<Row> rows = {
      {"xinhuasan", get_int("get_mode"), {{"RunStatu", 3}, {"Stoppage", 0}, {"GridOnOff", 0}}, 0, {}, 3},
      {"xinhuasan", get_int("get_onoff"), {}, 0, {}, 1},
      {"xinhuasan", get_int("get_connect"), {}, 0, {}, 1},
      {"xinhuasan", get_mode, {}, 3, {}},
      {"yingbo", get_int("get_mode"), {{"RunStatu", 4}, {"Stoppage", 0}, {"GridOnOff", 0}}, 0, {}, 4},
      {"yingbo", get_int("get_onoff"), {}, 0, {}, 1},
      {"yingbo", get_int("get_connect"), {}, 0, {}, 0},
      {"yingbo", get_mode, {}, 4, {}},
      // Nothing stored by the model: the caller's value stays.
      {"inpower", get_int("get_mode"), {}, 0, {}, kUnset},
  };
  // The rows without reports depend on the first row for their model. For xinhuasan that row sets
  // "RunStatu" 3, "Stoppage" 0 and "GridOnOff" 0, giving mode 3, on and connected; for yingbo the
  // same "GridOnOff" 0 reads as disconnected.
  check_rows(s, rows);
}

// Every other name runs the template's own function, the value unchanged.
TEST(VendorPcsDispatch, OtherNamesRunTheTemplateFunctions) {
  PeSite s;
  build_all(s);
  std::vector<Row> rows;
  for (const char *a : kAdapters) {
    // The name begins like the fixed "set_power", so a dispatcher that matched by prefix would
    // send it to the model. The single write to "Extra" shows that it reached the template, and
    // for inovance also that no start was put in front.
    rows.push_back({a, value("set_power_A", 5), {}, 0, {{"Extra", 5}}});
    // The fraction survives, whereas an integer operation with a fixed name would have turned 0.9
    // into 0.
    rows.push_back({a, value("set_power_A", 0.9), {}, 0, {{"Extra", 0.9}}});
    rows.push_back({a, get_double("get_extra"), {{"Extra", 41.5}}, 0, {}, 41.5});
    // An integer read of a template function rounds, 41.5 giving 42, in contrast to the truncation
    // of the fixed integer commands.
    rows.push_back({a, get_int("get_extra"), {{"Extra", 41.5}}, 0, {}, 42});
    rows.push_back({a, value("set_nothing", 1), {}, -2, {}});
    rows.push_back({a, value("Set_power", 1), {}, -2, {}});  // names compare exactly
    // An unknown name fails with -2 and must leave the caller's variable alone, which is why
    // kUnset is expected here and not left open.
    rows.push_back({a, get_int("get_nothing"), {}, -2, {}, kUnset});
    rows.push_back({a, get_double("get_nothing"), {}, -2, {}, kUnset});
  }
  check_rows(s, rows);
}
