// The PCS group: start, stop, connect and mode of every PCS with their
// event-log entries, the present power of a cabinet and of a group, the
// energy totals of the meters and the PV power limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ems/actuation.h"
#include "ems/cabinet_fixture.h"
#include "ems/ems_seams.h"
#include "ems/group_commands.h"
#include "logs/event_log.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "tagdb/short_seams.h"

using vb::test::CabinetSite;
using vb::test::meter_device;
using vb::test::pcs_device;
using vb::test::PeDevice;

namespace {

// One call seen at the facade (or the OPC UA event), with the number of
// event-log entries recorded before it.
struct Call {
  std::string op;
  std::string dev;
  // The commanded value, 0 for a state read, or the severity for the OPC UA event.
  int value;
  int events_before;
  bool operator==(const Call &o) const {
    return op == o.op && dev == o.dev && value == o.value && events_before == o.events_before;
  }
};
// gtest finds this operator when a comparison fails and prints readable calls instead of raw
// bytes.
std::ostream &operator<<(std::ostream &os, const Call &c) {
  return os << c.op << "(" << c.dev << "," << c.value << ") after " << c.events_before << " events";
}
using Calls = std::vector<Call>;

// Records the PCS commands and state reads on their way to the facade, and
// the OPC UA event, while it lives; the calls still reach the facade.
class Recorder {
 public:
  // Keeps two copies of the facade's functions: saved_pe_ for the destructor, and real() for the
  // lambdas, which have no capture and can reach only static data. Forwarding through real() also
  // avoids calling the recorder's own functions again.
  Recorder() : saved_pe_(*short_get_pe_seams()), saved_ems_(vb::ems::ems_seams()) {
    real() = saved_pe_;
    calls().clear();
    // Starts from the present functions, so those not replaced below go on working as before.
    short_pe_seams s = saved_pe_;
    s.pe_set_onoff = [](const char *d, int v) { return record("onoff", d, v, real().pe_set_onoff); };
    s.pe_set_connect = [](const char *d, int v) { return record("connect", d, v, real().pe_set_connect); };
    s.pe_set_mode = [](const char *d, int v) { return record("mode", d, v, real().pe_set_mode); };
    s.pe_get_onoff = [](const char *d) {
      calls().push_back({"get_onoff", d, 0, get_all_log_num()});
      return real().pe_get_onoff(d);
    };
    short_set_pe_seams(&s);
    // Replaced outright and not forwarded. The source goes into dev and the severity into value;
    // the text has no field in Call and is kept apart.
    vb::ems::ems_seams().callBaseEvent = [](const char *source, int severity, const char *message) {
      calls().push_back({"event", source, severity, get_all_log_num()});
      message_text() = message;
    };
  }
  // Puts both sets of functions back. The tests declare the recorder after the site, so this runs
  // before the site is taken down.
  ~Recorder() {
    short_set_pe_seams(&saved_pe_);
    vb::ems::ems_seams() = saved_ems_;
  }
  // A copy would restore the functions a second time when it is destroyed, and both would share
  // the same static list.
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Static because the capture-less lambdas write to it. It therefore belongs to all recorders,
  // and the constructor empties it.
  static Calls &calls() {
    static Calls c;
    return c;
  }
  static std::string &message_text() {
    static std::string m;
    return m;
  }

 private:
  static short_pe_seams &real() {
    static short_pe_seams s;
    return s;
  }
  // Notes the call before forwarding it, so the count holds the entries written up to the moment
  // the command arrives. A count of 1 at the first PCS means that its own entry was already there.
  static int record(const char *op, const char *d, int v, int (*forward)(const char *, int)) {
    calls().push_back({op, d, v, get_all_log_num()});
    return forward(d, v);
  }
  short_pe_seams saved_pe_;
  vb::ems::ems_seams_t saved_ems_;
};

struct Event {
  int code;
  std::string no;
  int value;
  bool operator==(const Event &o) const { return code == o.code && no == o.no && value == o.value; }
};
std::ostream &operator<<(std::ostream &os, const Event &e) {
  return os << e.code << " " << e.no << "=" << e.value;
}
using Events = std::vector<Event>;

// The event log, oldest first.
Events events() {
  // The callback has no capture, so the list travels through the context pointer. A null device
  // number becomes an empty text, because a std::string cannot be built from null.
  Events out;
  client_get_log_with_offset(
      -1, 1, -1,
      [](ONE_LOG_INFO *i, void *ctx) {
        static_cast<Events *>(ctx)->push_back({i->log_code, i->no ? i->no : "", i->value});
        return 0;
      },
      &out);
  return out;
}

// The settings these tests change, restored afterwards.
class SettingsGuard {
 public:
  // Reads the values in the initializers, so a guard has to be created before the test changes its
  // first setting.
  SettingsGuard()
      : cabinet_cnt_(get_pcs_ctrl_var()->cabinet_cnt),
        pv_pcs_num_(get_pcs_ctrl_var()->pv_pcs_num),
        num_of_pcs_(g_usercfg_variant.numOfPcs),
        en_lc_ctrl_(get_cabinet_info()->en_lc_ctrl) {}
  ~SettingsGuard() {
    pcs_ctrl_var_t *v = get_pcs_ctrl_var();
    v->cabinet_cnt = cabinet_cnt_;
    v->pv_pcs_num = pv_pcs_num_;
    g_usercfg_variant.numOfPcs = num_of_pcs_;
    get_cabinet_info()->en_lc_ctrl = en_lc_ctrl_;
  }

 private:
  int cabinet_cnt_, pv_pcs_num_;
  vb::ScopedLcList members_;
  int num_of_pcs_, en_lc_ctrl_;
};

// The test name of a row of a parameter table.
struct ByName {
  template <class Row>
  std::string operator()(const testing::TestParamInfo<Row> &i) const {
    // gtest accepts only letters, digits and underscores here and wants each name once in a suite,
    // so the row names are written without spaces.
    return i.param.name;
  }
};

std::vector<PeDevice> pcs_devices(const std::vector<std::string> &names) {
  std::vector<PeDevice> out;
  for (const std::string &n : names) out.push_back(pcs_device(n));
  return out;
}

// ---- start and stop, by cabinet count ----------------------------------------------------------

struct OnOffRow {
  const char *name;
  std::vector<std::string> devices;
  // How many PCS get the command, starting at "PCS"; with 0 the command goes to "PCS" alone.
  int cabinet_cnt;
  // Passed on as it stands; 7 is expected to reach the PCS as 1.
  int val;
  bool with_time;  // through set_total_pcs_onoff_reflush_time
  Calls calls;     // after the OPC UA event
  Events events;
};

// Makes gtest show the row's name for the parameter instead of a dump of its bytes.
void PrintTo(const OnOffRow &r, std::ostream *os) { *os << r.name; }

class GroupCommandsOnOff : public testing::TestWithParam<OnOffRow> {};

TEST_P(GroupCommandsOnOff, EveryPcsByCabinetCountWithItsEventLogEntry) {
  const OnOffRow &row = GetParam();
  CabinetSite c(pcs_devices(row.devices));
  SettingsGuard settings;
  get_pcs_ctrl_var()->cabinet_cnt = row.cabinet_cnt;
  // Neither 0 nor 1, so the StartStop check further down can pass only through a command that
  // arrived.
  for (const std::string &d : row.devices) c.report(d, "StartStop", 9);
  // A known start value: the call without the time must leave this 0 alone.
  set_last_turn_off_time(0);
  c.advance_s(5);
  // Emptied before the recorder starts, so that events_before counts from 0.
  vb::event_log_reset_for_test();
  Recorder rec;

  if (row.with_time)
    set_total_pcs_onoff_reflush_time(row.val);
  else
    set_total_pcs_onoff(row.val);

  // The OPC UA event comes first, ahead of any log entry, hence its count of 0; 100 is its
  // severity.
  Calls want{{"event", "客户端1", 100, 0}};
  want.insert(want.end(), row.calls.begin(), row.calls.end());
  EXPECT_EQ(Recorder::calls(), want);
  EXPECT_EQ(Recorder::message_text(), "操作了pcs");
  EXPECT_EQ(events(), row.events);
  // The time is kept in seconds while the clock counts milliseconds, hence the division.
  EXPECT_EQ(get_last_turn_off_time(), row.with_time ? vb::clock().epoch_ms() / 1000 : 0);
  // The commands have to be carried over to the devices before their fields can show them.
  c.apply();
  for (const Call &call : row.calls) EXPECT_EQ(c.field(call.dev, "StartStop"), call.value) << call.dev;
  // The line carries the value as passed in, not as commanded: AnyNonZeroStarts looks for "val:7"
  // although its PCS receives 1. Without a cabinet count the line is not checked.
  if (row.cabinet_cnt > 0) {
    EXPECT_EQ(c.program("pcs_no:PCS, val:" + std::to_string(row.val) +
                        ", cur_rack_sum:" + std::to_string(row.cabinet_cnt)),
              1);
  }
}

// The logged value is not the commanded one: a stop sends 0 and is logged as 2, a start sends 1
// and is logged as 1. In StopTwo the commands see 1 and 2 entries because each PCS has its entry
// written first; in StartWithoutCount the command sees 0.
INSTANTIATE_TEST_SUITE_P(
    GroupCommands, GroupCommandsOnOff,
    testing::Values(
        // Each entry goes before its command.
        OnOffRow{"StopTwo", {"PCS", "PCS2"}, 2, 0, false,
                 {{"onoff", "PCS", 0, 1}, {"onoff", "PCS2", 0, 2}},
                 {{LOG_CODE_PCS_ONOFF, "PCS", 2}, {LOG_CODE_PCS_ONOFF, "PCS2", 2}}},
        // Without a cabinet count the single entry comes after the command.
        OnOffRow{"StartWithoutCount", {"PCS", "PCS2"}, 0, 1, false, {{"onoff", "PCS", 1, 0}},
                 {{LOG_CODE_PCS_ONOFF, "PCS", 1}}},
        OnOffRow{"AnyNonZeroStarts", {"PCS"}, 1, 7, false, {{"onoff", "PCS", 1, 1}}, {{LOG_CODE_PCS_ONOFF, "PCS", 1}}},
        OnOffRow{"StopRemembersTheTime", {"PCS", "PCS2", "PCS3"}, 3, 0, true,
                 {{"onoff", "PCS", 0, 1}, {"onoff", "PCS2", 0, 2}, {"onoff", "PCS3", 0, 3}},
                 {{LOG_CODE_PCS_ONOFF, "PCS", 2}, {LOG_CODE_PCS_ONOFF, "PCS2", 2}, {LOG_CODE_PCS_ONOFF, "PCS3", 2}}}),
    ByName());

// ---- connect, mode and the on/off state, by numOfPcs ---------------------------------------

struct NumberingRow {
  const char *name;
  std::vector<std::string> devices;
  int num_of_pcs;
  // The PCS expected to get the commands, in this order; the other devices of the row must stay
  // untouched.
  std::vector<std::string> addressed;
};

void PrintTo(const NumberingRow &r, std::ostream *os) { *os << r.name; }

class GroupCommandsNumbering : public testing::TestWithParam<NumberingRow> {};

TEST_P(GroupCommandsNumbering, ConnectModeAndStateAddressThePcsOfTheSetting) {
  const NumberingRow &row = GetParam();
  CabinetSite c(pcs_devices(row.devices));
  SettingsGuard settings;
  g_usercfg_variant.numOfPcs = row.num_of_pcs;
  for (const std::string &d : row.devices) {
    // 7 is a value no command here sends, so a PCS that was left out can be recognised by it.
    c.report(d, "Connect", 7);
    c.report(d, "WorkMode", 7);
  }
  vb::event_log_reset_for_test();
  Recorder rec;

  set_total_pcs_connect(5);  // any non-zero value connects
  set_total_pcs_connect(0);
  set_total_pcs_mode(3);

  const int n = static_cast<int>(row.addressed.size());
  Calls want;
  Events logged;
  // Each entry precedes its command. With two PCS the connects see 1 and 2 entries and the
  // disconnects 3 and 4. As with start and stop, the log has 1 for connecting and 2 for
  // disconnecting.
  for (int i = 0; i < n; ++i) {
    want.push_back({"connect", row.addressed[i], 1, i + 1});
    logged.push_back({LOG_CODE_PCS_GRID_ONOFF, row.addressed[i], 1});
  }
  for (int i = 0; i < n; ++i) {
    want.push_back({"connect", row.addressed[i], 0, n + i + 1});
    logged.push_back({LOG_CODE_PCS_GRID_ONOFF, row.addressed[i], 2});
  }
  // The mode command writes no entry, so the count stays at 2 * n for every PCS: 4 with two of
  // them.
  for (int i = 0; i < n; ++i) want.push_back({"mode", row.addressed[i], 3, 2 * n});
  EXPECT_EQ(Recorder::calls(), want);
  EXPECT_EQ(events(), logged);
  c.apply();
  for (const std::string &d : row.devices) {
    const bool addressed = std::find(row.addressed.begin(), row.addressed.end(), d) != row.addressed.end();
    // The disconnect came last, so an addressed PCS ends at 0 and not at 1.
    EXPECT_EQ(c.field(d, "Connect"), addressed ? 0 : 7) << d;
    EXPECT_EQ(c.field(d, "WorkMode"), addressed ? 3 : 7) << d;
  }

  // The on/off state: the OR over the same PCS; a PCS outside them does not count.
  for (const std::string &d : row.devices) c.report(d, "RunState", 0);
  // Drops the commands recorded above, so that the list holds the state reads alone.
  Recorder::calls().clear();
  EXPECT_EQ(get_total_pcs_onoff(0), 0);
  Calls reads;
  // With every state at 0, each addressed PCS is read once and in order. Reading adds no log
  // entry, so the count is still 2 * n.
  for (const std::string &d : row.addressed) reads.push_back({"get_onoff", d, 0, 2 * n});
  EXPECT_EQ(Recorder::calls(), reads);
  // Sets running only the PCS outside the setting, which must not turn the result to 1. In a row
  // that addresses all its devices this changes nothing.
  for (const std::string &d : row.devices)
    if (std::find(row.addressed.begin(), row.addressed.end(), d) == row.addressed.end()) c.report(d, "RunState", 1);
  EXPECT_EQ(get_total_pcs_onoff(0), 0);
  // The last PCS is chosen because a loop ending one too early would miss it.
  c.report(row.addressed.back(), "RunState", 1);
  EXPECT_EQ(get_total_pcs_onoff(0), 1);
}

// The rows settle whether the first PCS is "PCS" or "PCS1". With two PCS it is whichever of the
// names exists. Where both exist, the setting 3 takes PCS1 and the setting 0 takes PCS.
INSTANTIATE_TEST_SUITE_P(
    GroupCommands, GroupCommandsNumbering,
    testing::Values(
        // A single PCS numbered "PCS" with the setting 1 still gets the commands.
        NumberingRow{"SinglePcsWithoutNumber", {"PCS"}, 1, {"PCS"}},
        NumberingRow{"FirstPcsWithoutNumber", {"PCS", "PCS2"}, 2, {"PCS", "PCS2"}},
        NumberingRow{"NumberedFromOne", {"PCS1", "PCS2"}, 2, {"PCS1", "PCS2"}},
        NumberingRow{"ThreeNeverThePlainPcs", {"PCS", "PCS1", "PCS2", "PCS3"}, 3, {"PCS1", "PCS2", "PCS3"}},
        NumberingRow{"SettingZeroIsThePlainPcs", {"PCS", "PCS1"}, 0, {"PCS"}}),
    ByName());

// ---- present power ------------------------------------------------------------------------------

// A tag of a device outside the field channel, set at once.
void put(CabinetSite &c, const std::string &no, const std::string &tag, double v, int type = TYPE_TAG_FLOAT) {
  tag_t *t = c.ems.other(no, tag, type);
  // The value is stored in the kind the tag was made with, so Online is held as an integer and the
  // powers as floats.
  if (type == TYPE_TAG_INT)
    t->read_cache.set_int(static_cast<int64_t>(v));
  else
    t->read_cache.set_float(v);
}

// With en_lc_ctrl at 0 the functions answer with the cabinet's own values, with 1 from the list of
// members. The same tags are changed from cycle to cycle, so each result has to follow the present
// values.
TEST(GroupCommands, PresentPowerOfTheCabinetOrOfTheOnlineMembers) {
  CabinetSite c;
  SettingsGuard settings;
  lc_it members[4] = {};
  const std::pair<const char *, LC_TYPE> list[] = {
      {"LC1", eLC_TYPE_LC}, {"EMS2", eLC_TYPE_EMS}, {"VLC3", eLC_TYPE_VLC}, {"EMS4", eLC_TYPE_EMS}};
  for (int i = 0; i < 4; ++i) {
    std::strcpy(members[i].no, list[i].first);
    members[i].type = list[i].second;
  }
  vb::lc_list_publish(std::vector<lc_it>(members, members + 4));
  // The cabinet's own values.
  c.report("PCS", "ActivePower", 42);
  c.report("PCS", "ReactivePower", 4);
  // Differs from the 4 of the PCS to show which source is read: get_rea_power gives 4 for the
  // cabinet alone and this 9 with en_lc_ctrl on, where get_cur_reactive_power adds up the members
  // instead.
  c.set_ems("ReactivePower", 9, TYPE_TAG_FLOAT);
  c.set_ems("PhaseAPower", 100, TYPE_TAG_FLOAT);
  // A local controller counts with its "PCS"; the others with their own
  // device. VLC3 has no reactive power and EMS4 no power at all: skipped.
  put(c, "LC1", "ActivePower", 1000);  // not the member's PCS: never counted
  // The phase power comes from the member's own device and not from "LC1.PCS": 1 here and 2 from
  // EMS2 make the 3 of the group cycles, against 100 for the cabinet alone.
  put(c, "LC1", "PhaseAPower", 1);
  put(c, "EMS2", "PhaseAPower", 2);
  // Online but without any power tag, so it has to be passed over without spoiling the sum.
  put(c, "EMS4", "Online", 1, TYPE_TAG_INT);

  struct Cycle {
    int en_lc_ctrl;
    int lc1_pcs_online, ems2_online, vlc3_online;
    double lc1_pcs_p, ems2_p, vlc3_p;
    // The expected results of the four functions called below, in the order of the calls.
    double power, reactive, rea, phase_a;
  };
  // In the third cycle LC1.PCS and EMS2 are online: 30 + 50 = 80, and 31 + 51 = 82 reactive. In
  // the fourth VLC3 replaces EMS2: 30 + 20 = 50, but the reactive sum is the 31 of LC1.PCS alone.
  // In the last one an Online of 2 does not count, so both sums are 0.
  const Cycle cycles[] = {
      {0, 1, 1, 1, 30, 50, 20, 42, 4, 4, 100},
      // A local controller whose PCS is offline and an online slave EMS.
      {1, 0, 1, 0, 30, 50, 20, 50, 51, 9, 3},
      {1, 1, 1, 0, 30, 50, 20, 80, 82, 9, 3},
      {1, 1, 0, 1, 30, 50, 20, 50, 31, 9, 3},
      // Online means 1; the phase power asks no one whether it is online.
      {1, 2, 0, 0, 30, 50, 20, 0, 0, 9, 3},
  };
  for (const Cycle &k : cycles) {
    get_cabinet_info()->en_lc_ctrl = k.en_lc_ctrl;
    put(c, "LC1.PCS", "Online", k.lc1_pcs_online, TYPE_TAG_INT);
    put(c, "EMS2", "Online", k.ems2_online, TYPE_TAG_INT);
    put(c, "VLC3", "Online", k.vlc3_online, TYPE_TAG_INT);
    put(c, "LC1.PCS", "ActivePower", k.lc1_pcs_p);
    // One more than the active power, so that a function reading the wrong tag gives a different
    // sum.
    put(c, "LC1.PCS", "ReactivePower", k.lc1_pcs_p + 1);
    put(c, "EMS2", "ActivePower", k.ems2_p);
    put(c, "EMS2", "ReactivePower", k.ems2_p + 1);
    put(c, "VLC3", "ActivePower", k.vlc3_p);
    const std::string at = "cycle with en_lc_ctrl " + std::to_string(k.en_lc_ctrl) + ", online " +
                           std::to_string(k.lc1_pcs_online) + std::to_string(k.ems2_online) +
                           std::to_string(k.vlc3_online);
    EXPECT_DOUBLE_EQ(get_cur_power(), k.power) << at;
    EXPECT_DOUBLE_EQ(get_cur_reactive_power(), k.reactive) << at;
    EXPECT_DOUBLE_EQ(get_rea_power(), k.rea) << at;
    EXPECT_DOUBLE_EQ(get_cur_phase_power_by_name("PhaseAPower"), k.phase_a) << at;
    // A null name gives 0 whether or not the group is in use.
    EXPECT_DOUBLE_EQ(get_cur_phase_power_by_name(nullptr), 0) << at;
  }
}

// ---- energy totals ------------------------------------------------------------------------------

TEST(GroupCommands, EnergyTotalsFromOnlineGridMetersElsePcsMeters) {
  CabinetSite c({meter_device("GRID_METER", "GRID"), meter_device("GRID_METER2", "GRID"),
                 meter_device("PCS_METER", "PCS"), meter_device("PCS_METER2", "PCS")});
  // Each meter's four readings: energy, reactive energy, power, reactive power.
  const std::pair<const char *, double> base[] = {
      {"GRID_METER", 1000}, {"GRID_METER2", 2000}, {"PCS_METER", 300}, {"PCS_METER2", 400}};
  // Each reading is a tenth of the one before: GRID_METER has 1000, 100, 10 and 1. One expected
  // number a cycle is then enough for all four totals, and a mixed-up reading shows by its size.
  for (const auto &[no, b] : base) {
    c.report(no, "ActiveEnergy", b);
    c.report(no, "ReactiveEnergy", b / 10);
    c.report(no, "ActivePower", b / 100);
    c.report(no, "ReactivePower", b / 1000);
  }
  struct Cycle {
    int online[4];  // GRID_METER, GRID_METER2, PCS_METER, PCS_METER2
    double forward;
    bool pcs_meters_read;
  };
  // Two online grid meters give 1000 + 2000 = 3000. The PCS meters, 300 + 400 = 700, are not added
  // to a grid meter; they count only when no grid meter is online.
  const Cycle cycles[] = {
      {{1, 0, 1, 1}, 1000, false},  // one grid meter offline: the other alone
      {{1, 1, 1, 1}, 3000, false},
      {{0, 0, 1, 1}, 700, true},  // both offline: the PCS meters
      {{0, 0, 0, 1}, 400, true},
      {{0, 0, 0, 0}, 0, true},  // nothing online: zeros
  };
  for (const Cycle &k : cycles) {
    for (int i = 0; i < 4; ++i) c.online(base[i].first, k.online[i] != 0);
    // The program log keeps the lines of earlier cycles, so the counts are taken before the call
    // and compared as differences afterwards.
    const int switched = c.program("未使用关口表，切换到PCS电表获取数据");
    const int pcs_found = c.program("找到 2 个PCS电表设备");
    const int grid_offline = c.program("关口表设备[1]离线: 设备号='GRID_METER2'");
    update_total_energy();
    ASSERT_TRUE(c.settled());
    const std::string at = "online " + std::to_string(k.online[0]) + std::to_string(k.online[1]) +
                           std::to_string(k.online[2]) + std::to_string(k.online[3]);
    EXPECT_DOUBLE_EQ(c.ems_value("TotalForwardEnergy"), k.forward) << at;
    EXPECT_DOUBLE_EQ(c.ems_value("TotalReverseEnergy"), k.forward / 10) << at;
    EXPECT_DOUBLE_EQ(c.ems_value("TotalActivePower"), k.forward / 100) << at;
    EXPECT_DOUBLE_EQ(c.ems_value("TotalReactivePower"), k.forward / 1000) << at;
    EXPECT_EQ(c.program("未使用关口表，切换到PCS电表获取数据") - switched, k.pcs_meters_read ? 1 : 0) << at;
    // Two PCS meters are reported even when one or both are offline: the line counts the devices
    // found, not those that are read.
    EXPECT_EQ(c.program("找到 2 个PCS电表设备") - pcs_found, k.pcs_meters_read ? 1 : 0) << at;
    // The index in the line counts from zero, so [1] is the second grid meter; its line is due
    // once in each cycle that has it offline.
    EXPECT_EQ(c.program("关口表设备[1]离线: 设备号='GRID_METER2'") - grid_offline, k.online[1] ? 0 : 1) << at;
  }
}

TEST(GroupCommands, ElevenGridMetersTheFirstTenCount) {
  std::vector<PeDevice> meters;
  for (int i = 1; i <= 11; ++i) meters.push_back(meter_device("GM" + std::to_string(i), "GRID"));
  CabinetSite c(meters);
  // Meter i reports i, so the first ten add up to 55; with the eleventh it would be 66.
  for (int i = 1; i <= 11; ++i) c.report("GM" + std::to_string(i), "ActivePower", i);
  update_total_energy();
  ASSERT_TRUE(c.settled());
  EXPECT_DOUBLE_EQ(c.ems_value("TotalActivePower"), 55);
  // The text speaks of PCS meters, but it is logged for the grid meters here too, once for the
  // whole list.
  EXPECT_EQ(c.program("PCS_meter num > 10 "), 1);
  EXPECT_EQ(c.program("找到 10 个关口表设备"), 1);
}

TEST(GroupCommands, NoGridMeterAtAll) {
  CabinetSite c({meter_device("PCS_METER", "PCS")});
  c.report("PCS_METER", "ActiveEnergy", 12);
  update_total_energy();
  ASSERT_TRUE(c.settled());
  // With no grid meter among the devices, the total comes from the PCS meter, just as when all
  // grid meters are offline.
  EXPECT_DOUBLE_EQ(c.ems_value("TotalForwardEnergy"), 12);
  EXPECT_EQ(c.program("未找到 GRID_METER 类型的关口表设备"), 1);
}

TEST(GroupCommands, DevicesByClassAndChildType) {
  CabinetSite c({pcs_device("PCS"), meter_device("GRID_METER", "GRID"), meter_device("PCS_METER", "PCS"),
                 meter_device("GRID2", "GRID")});
  struct Row {
    const char *type;
    const char *child;
    // The most names the caller accepts; it may not exceed the ten entries of the list below.
    int max;
    // The number of names written, or -1 when the type is null.
    int result;
    std::vector<std::string> found;
    int too_many_lines;
  };
  // The second row has two matches but room for one: it returns 1 with the first name and logs the
  // too-many line. The fifth finds nothing because the class has to match along with the child
  // type.
  const Row rows[] = {
      {"METER", "GRID", 10, 2, {"GRID_METER", "GRID2"}, 0},
      {"METER", "GRID", 1, 1, {"GRID_METER"}, 1},
      {"METER", "PCS", 10, 1, {"PCS_METER"}, 0},
      {"METER", "grid", 10, 0, {}, 0},  // exact text
      {"PCS", "GRID", 10, 0, {}, 0},
      {nullptr, "GRID", 10, -1, {}, 0},
  };
  for (const Row &r : rows) {
    // Cleared anew for each row, so the entry after the last expected name is empty unless the
    // function wrote too much.
    char list[10][32] = {};
    const int too_many = c.program("PCS_meter num > 10 ");
    const int invalid = c.program("Invalid param ,need a specific type");
    // The null type needs its own text, as a std::string must not be built from a null pointer.
    const std::string at = std::string(r.type ? r.type : "(null)") + "/" + r.child + " max " + std::to_string(r.max);
    ASSERT_EQ(get_same_child_type_devs_list(r.type, r.child, list, r.max), r.result) << at;
    for (std::size_t i = 0; i < r.found.size(); ++i) EXPECT_EQ(list[i], r.found[i]) << at;
    EXPECT_EQ(list[r.found.size()][0], '\0') << at;
    EXPECT_EQ(c.program("PCS_meter num > 10 ") - too_many, r.too_many_lines) << at;
    EXPECT_EQ(c.program("Invalid param ,need a specific type") - invalid, r.type ? 0 : 1) << at;
  }
}

// ---- PV limit -----------------------------------------------------------------------------------

TEST(GroupCommands, PvLimitToEachInverterOfTheCount) {
  CabinetSite c;
  SettingsGuard settings;
  // A value outside any percentage set below, so an inverter that was never addressed keeps it;
  // PV4 does so throughout.
  for (const char *pv : {"PV", "PV2", "PV3", "PV4"}) put(c, pv, "PvPercentLimit", -1);
  struct Cycle {
    int pv_pcs_num;
    double percent;
    double limits[4];  // PV, PV2, PV3, PV4 afterwards
  };
  // The limits carry over between cycles: after 80 went to three inverters, the 40 with a count of
  // 0 reaches PV alone, while PV2 and PV3 keep their 80.
  const Cycle cycles[] = {
      {3, 80, {80, 80, 80, -1}},
      {0, 40, {40, 80, 80, -1}},  // at least the first
      {1, 30, {30, 80, 80, -1}},
  };
  for (const Cycle &k : cycles) {
    get_pcs_ctrl_var()->pv_pcs_num = k.pv_pcs_num;
    set_total_pv_power(k.percent);
    // The limits reach the inverters only when the field channel is applied, so this has to come
    // before they are read.
    c.pe.apply("FIELD");
    ASSERT_TRUE(c.settled());
    EXPECT_DOUBLE_EQ(c.ems_value("PvCurPercent"), k.percent);
    const char *pvs[] = {"PV", "PV2", "PV3", "PV4"};
    for (int i = 0; i < 4; ++i)
      EXPECT_DOUBLE_EQ(c.field(pvs[i], "PvPercentLimit"), k.limits[i]) << pvs[i] << " with " << k.pv_pcs_num;
  }
}

}  // namespace
