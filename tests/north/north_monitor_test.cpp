// The north-link monitor "monitor_north" cycle by cycle on the injected
// clock: an "EMS" device on a channel without a thread, whose queued writes
// the test applies itself after each cycle (so every write is seen, in
// order, and a written alarm reads back as a channel would leave it), the
// events the cycle recorded and the link states it left.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "logs/business_log.h"
#include "logs/event_log.h"
#include "north/north.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/channel.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "tagdb/virtual_channel.h"

namespace {

constexpr int64_t kCycleMs = 5000;
constexpr int kIec = LOG_CODE_IEC104_CONNECTION;
constexpr int kModbus = LOG_CODE_MODBUSTCP_CONNECTION;

// One applied write of a cycle: the tag of "EMS" and its value.
struct Write {
  std::string tag;
  double value;
  bool operator==(const Write &o) const { return tag == o.tag && value == o.value; }
};
std::ostream &operator<<(std::ostream &os, const Write &w) { return os << w.tag << "=" << w.value; }
using Writes = std::vector<Write>;

// One recorded event: code, source and value.
struct Event {
  int code;
  int value;
  std::string no = "EMS";
  bool operator==(const Event &o) const { return code == o.code && value == o.value && no == o.no; }
};
std::ostream &operator<<(std::ostream &os, const Event &e) {
  return os << e.code << "(" << e.no << ")=" << e.value;
}
using Events = std::vector<Event>;

// The writes of a shutdown followed by the link's alarm.
Writes shutdown(const char *alarm) {
  return {{"OnOff", 0}, {"ControlMode", 0}, {"SetPower", 0.0}, {alarm, 1}};
}

// One cycle of the monitor: what the test sets first ("EMS" tags; a
// heartbeat keeps its value until set again), then what the cycle did.
struct Cycle {
  Cycle(std::string name_, std::map<std::string, double> set_ = {}, Writes writes_ = {}, Events events_ = {},
        int iec_status_ = -1, int modbus_status_ = -1, std::function<void()> before_ = {})
      : name(std::move(name_)),
        set(std::move(set_)),
        writes(std::move(writes_)),
        events(std::move(events_)),
        iec_status(iec_status_),
        modbus_status(modbus_status_),
        before(std::move(before_)) {}
  std::string name;
  std::map<std::string, double> set;  // "EMS" tags set before the cycle
  Writes writes;                      // applied after the cycle, in order
  Events events;                      // recorded by the cycle, in order
  int iec_status = -1;                // north_conn_status[0] after; -1: not checked
  int modbus_status = -1;             // north_conn_status[1] after; -1: not checked
  std::function<void()> before;       // anything else done before the cycle
};

// n cycles alike (their names numbered).
std::vector<Cycle> times(int n, const Cycle &c) {
  std::vector<Cycle> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(c);
    out.back().name = c.name + " #" + std::to_string(i + 1);
  }
  return out;
}

std::vector<Cycle> concat(std::initializer_list<std::vector<Cycle>> parts) {
  std::vector<Cycle> out;
  for (const std::vector<Cycle> &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The site of the monitor: an emptied tag database holding the "EMS"
// device with the tags the monitor reads and writes (the storage system
// running: "OnOff" 1, "ControlMode" 2, "SetPower" 100), the two interfaces
// enabled as given, the event log and business log emptied, a manual clock.
class MonitorRig {
 public:
  MonitorRig(bool iec104, bool modbus) {
    vb::north::north_monitor_reset_for_test();
    vb::event_log_reset_for_test();
    vb::business_log_reset_for_test();
    saved_level_ = g_ems_log_level;
    g_ems_log_level = LOG_INFO;
    vb::tagdb::clear_root_for_test();
    var_ = vb::tagdb::make_root();
    saved_iec104_ = var_->iec104_enable;
    saved_modbus_ = var_->modbus_enable;
    var_->iec104_enable = iec104 ? 1 : 0;
    var_->modbus_enable = modbus ? 1 : 0;
    chan_ = vb::tagdb::add_channel(var_, "EMS", PROTOCOL_TYPE_EMS);
    device_t *ems = vb::tagdb::add_device(chan_, "EMS", "EMS");
    for (const char *t : {"Iec104Heartbeat", "ModbusTcpHeartbeat", "Iec104ConnAlarm", "ModbusTcpConnAlarm", "OnOff",
                          "ControlMode"})
      vb::tagdb::add_tag(ems, t, TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    vb::tagdb::add_tag(ems, "SetPower", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
    set("OnOff", 1);
    set("ControlMode", 2);
    set("SetPower", 100.0);
    reader_ = log_module_client_init();
  }
  ~MonitorRig() {
    vb::north::north_monitor_reset_for_test();
    vb::tagdb::clear_root_for_test();
    var_->iec104_enable = saved_iec104_;
    var_->modbus_enable = saved_modbus_;
    vb::event_log_reset_for_test();
    vb::business_log_reset_for_test();
    g_ems_log_level = saved_level_;
  }
  MonitorRig(const MonitorRig &) = delete;
  MonitorRig &operator=(const MonitorRig &) = delete;

  // Starts the monitor; it waits its first 5 s.
  void start() {
    ASSERT_EQ(create_monitor_north_connect_status_task(), 0);
    ASSERT_TRUE(clk->wait_for_sleepers(1));
  }

  tag_t *tag(const std::string &name) { return find_tag_by_name(var_, ("EMS." + name).c_str()); }
  void set(const std::string &name, double v) {
    tag_t *t = tag(name);
    ASSERT_NE(t, nullptr) << name;
    if (t->data_type == TYPE_TAG_INT)
      t->read_cache.set_int(static_cast<int64_t>(v));
    else
      t->read_cache.set_float(v);
  }
  double value(const std::string &name) {
    tag_t *t = tag(name);
    return t->data_type == TYPE_TAG_INT ? static_cast<double>(t->read_cache.to_int()) : t->read_cache.to_float();
  }

  // The channel applies every queued write: the writes, in order.
  Writes apply() {
    Writes out;
    while (std::unique_ptr<write_list_t> e = get_data_from_list(chan_)) {
      const tag_t &t = e->w_tag;
      out.push_back({t.name, t.data_type == TYPE_TAG_INT ? static_cast<double>(t.write_cache.to_int())
                                                         : t.write_cache.to_float()});
      sync_wtag_read_cache(e.get());
    }
    return out;
  }

  // The events recorded since the last call.
  Events events() {
    Events out;
    client_get_log_with_offset(
        reader_, 1, -1,
        [](ONE_LOG_INFO *info, void *ctx) {
          static_cast<Events *>(ctx)->push_back({info->log_code, info->value, info->no ? info->no : ""});
          return 0;
        },
        &out);
    return out;
  }

  // Each row: its inputs, one cycle (5 s of the clock), then its checks.
  void run(const std::vector<Cycle> &rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Cycle &r = rows[i];
      SCOPED_TRACE("cycle " + std::to_string(++cycles_) + ": " + r.name);
      for (const auto &[name, v] : r.set) set(name, v);
      if (r.before) r.before();
      clk->advance(kCycleMs);
      ASSERT_TRUE(clk->wait_for_sleepers(1));
      EXPECT_EQ(apply(), r.writes);
      EXPECT_EQ(events(), r.events);
      if (r.iec_status >= 0) {
        EXPECT_EQ(north_conn_status[0].load(), r.iec_status);
      }
      if (r.modbus_status >= 0) {
        EXPECT_EQ(north_conn_status[1].load(), r.modbus_status);
      }
    }
  }

  int business(const std::string &needle) const { return log.count(vb::LOG_STREAM_BUSINESS, needle); }
  int program(const std::string &needle) const { return log.count(vb::LOG_STREAM_PROGRAM, needle); }

  vb::ScopedManualClock clk;  // outlives the thread, which the destructor ends
  vb::LogCapture log;
  vantor_bridge_t *var_ = nullptr;

 private:
  channel_t *chan_ = nullptr;
  int reader_ = -1;
  int cycles_ = 0;
  int saved_iec104_ = 0;
  int saved_modbus_ = 0;
  int saved_level_ = 0;
};

// ---- start and stop ----------------------------------------------------------------

TEST(NorthMonitorTask, StartsOneThreadAndStops) {
  MonitorRig rig(true, true);
  const char *started = "id[218]:[北向]:检测北向连接状态[心跳点位] 任务启动成功";
  ASSERT_EQ(create_monitor_north_connect_status_task(), 0);
  EXPECT_EQ(vb::test::threads_named("monitor_north"), 1);
  EXPECT_EQ(rig.business(started), 1);
  // A second start while it runs: no second thread.
  EXPECT_EQ(create_monitor_north_connect_status_task(), 0);
  EXPECT_EQ(vb::test::threads_named("monitor_north"), 1);
  EXPECT_EQ(rig.business(started), 1);
  ASSERT_TRUE(rig.clk->wait_for_sleepers(1));
  EXPECT_EQ(rig.clk->sleepers(), 1);

  north_monitor_stop();
  EXPECT_TRUE(vb::test::no_thread_named("monitor_north"));
  north_monitor_stop();  // not running: nothing

  EXPECT_EQ(create_monitor_north_connect_status_task(), 0);
  EXPECT_EQ(vb::test::threads_named("monitor_north"), 1);
  north_monitor_stop();
  EXPECT_TRUE(vb::test::no_thread_named("monitor_north"));
}

// ---- the heartbeat links ---------------------------------------------------------------

// No master after the start: the enabled links time out at the 12th cycle,
// a minute after the start, with their alarm and one event; nothing is shut
// down, and every further 12 cycles write the alarm again, without an event.
TEST(NorthMonitorLinks, NoMasterRaisesTheAlarmsOfTheEnabledLinks) {
  struct Case {
    bool iec104, modbus;
    Writes timeout;
    Events first;
  };
  const Case cases[] = {
      {true, false, {{"Iec104ConnAlarm", 1}}, {{kIec, 1}}},
      {false, true, {{"ModbusTcpConnAlarm", 1}}, {{kModbus, 1}}},
      {true, true, {{"Iec104ConnAlarm", 1}, {"ModbusTcpConnAlarm", 1}}, {{kIec, 1}, {kModbus, 1}}},
      {false, false, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("iec104 ") + (c.iec104 ? "on" : "off") + ", modbus " + (c.modbus ? "on" : "off"));
    MonitorRig rig(c.iec104, c.modbus);
    rig.start();
    const uint64_t t0 = rig.clk->mono_ms();
    rig.run(concat({times(11, {"no heartbeat", {}, {}, {}, 0, 0}),
                    {{"12th unchanged read", {}, c.timeout, c.first, 0, 0}},
                    times(11, {"still none", {}, {}, {}, 0, 0}),
                    {{"24th", {}, c.timeout, {}, 0, 0}}}));
    EXPECT_EQ(rig.clk->mono_ms() - t0, 24u * kCycleMs);
    EXPECT_EQ(rig.value("OnOff"), 1);
    EXPECT_EQ(rig.value("ControlMode"), 2);
    EXPECT_EQ(rig.value("SetPower"), 100.0);
    EXPECT_EQ(rig.business("connection status"), 0);
    EXPECT_EQ(rig.program("connection status"), 0);
  }
}

// A master toggles the heartbeat, stops, resumes and stops again: the link
// comes up, shuts the storage system down at its 12th unchanged read (the
// first time-out recorded twice), comes back and shuts it down again.
TEST(NorthMonitorLinks, MasterStopsShutsDownAndResumes) {
  struct Case {
    const char *name;
    bool iec104;  // the link under test; the other one is disabled
    const char *heartbeat, *alarm, *text;
    int code, area;
  };
  const Case cases[] = {
      {"iec104", true, "Iec104Heartbeat", "Iec104ConnAlarm", "iec104", kIec, 219},
      {"modbus", false, "ModbusTcpHeartbeat", "ModbusTcpConnAlarm", "modbustcp", kModbus, 220},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MonitorRig rig(c.iec104, !c.iec104);
    rig.start();
    const int up = 1, down = 0;
    const std::string hb = c.heartbeat;
    Cycle held{"held", {}, {}, {}};
    (c.iec104 ? held.iec_status : held.modbus_status) = up;
    Cycle gone = held;
    (c.iec104 ? gone.iec_status : gone.modbus_status) = down;
    const auto row = [&](const std::string &name, double v, Writes w, Events e, int status) {
      Cycle r{name, {{hb, v}}, std::move(w), std::move(e)};
      (c.iec104 ? r.iec_status : r.modbus_status) = status;
      return r;
    };
    rig.run(concat({
        {row("first read: unchanged", 0, {}, {}, down),
         row("toggled: up", 1, {}, {{c.code, 2}}, up),
         row("toggled", 0, {}, {}, up),
         row("toggled", 1, {}, {}, up),
         row("toggled, then the master stops", 0, {}, {}, up)},
        times(11, held),
        {row("12th unchanged read: down", 0, shutdown(c.alarm), {{c.code, 1}, {c.code, 1}}, down)},
        times(3, gone),
        {row("resumed: up, alarm cleared", 5, {{c.alarm, 0}}, {{c.code, 2}}, up)},
        times(11, held),
        {row("down again: recorded once", 5, shutdown(c.alarm), {{c.code, 1}}, down)},
    }));
    const std::string area = "id[" + std::to_string(c.area) + "]:[北向]:" + c.text;
    EXPECT_EQ(rig.business(area + " connection status [disconnect] -> [connect]!"), 2);
    EXPECT_EQ(rig.business(area + " connection status [connect] -> [disconnect]!"), 2);
    EXPECT_EQ(rig.program(std::string(c.text) + " connection status [disconnect] -> [connect]!"), 2);
    EXPECT_EQ(rig.program(std::string(c.text) + " connection status [connect] -> [disconnect]!"), 2);
    EXPECT_EQ(rig.value(c.alarm), 1);
    EXPECT_EQ(rig.value("OnOff"), 0);
  }
}

// How long a heartbeat may stand still: up to 11 unchanged reads after a
// change keep the link up; the 12th ends it, once per stop.
TEST(NorthMonitorLinks, UnchangedReadsBeforeATimeOut) {
  struct Case {
    int hold;        // unchanged reads after each change
    int shutdowns;   // in 48 cycles
  };
  const Case cases[] = {{0, 0}, {1, 0}, {5, 0}, {11, 0}, {12, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE("hold " + std::to_string(c.hold));
    MonitorRig rig(true, false);
    rig.start();
    // The first read counts as unchanged; the heartbeat changes from the
    // second cycle on.
    int v = 0, held = c.hold, shutdowns = 0, ups = 0;
    for (int cycle = 1; cycle <= 48; ++cycle) {
      if (cycle > 1 && held++ == c.hold) {
        rig.set("Iec104Heartbeat", ++v);
        held = 0;
      }
      rig.clk->advance(kCycleMs);
      ASSERT_TRUE(rig.clk->wait_for_sleepers(1));
      for (const Write &w : rig.apply())
        if (w.tag == "OnOff") ++shutdowns;
      for (const Event &e : rig.events())
        if (e.value == 2) ++ups;
    }
    EXPECT_EQ(shutdowns, c.shutdowns);
    EXPECT_EQ(ups, c.shutdowns + 1);
  }
}

// A disabled link never shuts anything down and holds its alarm at 0; its
// ups are still recorded. An enable is looked at on each time-out.
TEST(NorthMonitorLinks, DisabledLinkHoldsItsAlarmAtZero) {
  MonitorRig rig(false, false);
  rig.set("ModbusTcpConnAlarm", 1);  // left from when it was enabled
  rig.start();
  rig.run(concat({
      {{"first read", {}, {}, {}, 0, 0},
       {"toggled: up, alarm cleared", {{"ModbusTcpHeartbeat", 1}}, {{"ModbusTcpConnAlarm", 0}}, {{kModbus, 2}}, 0, 1}},
      times(11, {"stopped", {}, {}, {}, 0, 1}),
      {{"12th unchanged read: down, nothing written", {}, {}, {}, 0, 0}},
      times(11, {"alarm set from outside", {{"ModbusTcpConnAlarm", 1}}, {}, {}, 0, 0}),
      {{"next time-out: alarm back to 0", {}, {{"ModbusTcpConnAlarm", 0}}, {}, 0, 0}},
      {{"toggled: up", {{"ModbusTcpHeartbeat", 2}}, {}, {{kModbus, 2}}, 0, 1}},
      times(10, {"stopped", {}, {}, {}, 0, 1}),
      {{"enabled before its 12th read", {}, {}, {}, 0, 1, [&] { rig.var_->modbus_enable = 1; }}},
      {{"down: shut down", {}, shutdown("ModbusTcpConnAlarm"), {{kModbus, 1}, {kModbus, 1}}, 0, 0}},
  }));
  EXPECT_EQ(rig.value("SetPower"), 0.0);
}

// ---- the station MQTT channels -----------------------------------------------------------

// Each channel's session state is mirrored at 2 + i: logged in 1,
// connected 2, connecting 0; an idle channel (or an unknown state) keeps
// its status; channels past channel_cnt, and past the eighth, are left
// alone.
TEST(NorthMonitorMqtt, MirrorsTheChannelStates) {
  MonitorRig rig(false, false);
  mqt_north_var_s state{};
  vb::north::ScopedMqtNorthVar installed(&state);
  rig.start();
  constexpr int I = COMM_STATUS_IDLE, C = COMM_STATUS_CONNECTING, D = COMM_STATUS_CONNECTED, L = COMM_STATUS_LOGIN;
  struct Row {
    const char *name;
    int count;
    std::vector<int> comm;       // states of channels 0.. (the rest keep theirs)
    std::vector<int> status;     // north_conn_status[2..9] after
  };
  const Row rows[] = {
      {"none", 0, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"three", 3, {L, D, C}, {1, 2, 0, 0, 0, 0, 0, 0}},
      {"idle keeps", 3, {I, I, L}, {1, 2, 1, 0, 0, 0, 0, 0}},
      {"unknown keeps", 3, {C, 9, -1}, {0, 2, 1, 0, 0, 0, 0, 0}},
      {"past the count", 2, {L, L, C, L}, {1, 1, 1, 0, 0, 0, 0, 0}},
      {"eight", 8, {D, D, D, D, D, D, D, L}, {2, 2, 2, 2, 2, 2, 2, 1}},
      {"more than eight", 40, {C, C, C, C, C, C, C, C}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"none again", 0, {L, L, L, L, L, L, L, L}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    state.channel_cnt = r.count;
    for (std::size_t i = 0; i < r.comm.size(); ++i) state.channel[i].comm_status = r.comm[i];
    rig.clk->advance(kCycleMs);
    ASSERT_TRUE(rig.clk->wait_for_sleepers(1));
    std::vector<int> got;
    for (int i = 2; i < NORTH_CONN_STATUS_COUNT; ++i) got.push_back(north_conn_status[i].load());
    EXPECT_EQ(got, r.status);
    EXPECT_EQ(north_conn_status[0].load(), 0);
    EXPECT_EQ(north_conn_status[1].load(), 0);
  }
}

// Without an installed state the monitor reads the station MQTT interface
// (no channels yet): the statuses stay as they are.
TEST(NorthMonitorMqtt, NoChannelsLeaveTheStatuses) {
  MonitorRig rig(false, false);
  rig.start();
  north_conn_status[4] = 2;  // as the OPC UA reader may see it
  for (int i = 0; i < 3; ++i) {
    rig.clk->advance(kCycleMs);
    ASSERT_TRUE(rig.clk->wait_for_sleepers(1));
  }
  EXPECT_EQ(north_conn_status[4].load(), 2);
  EXPECT_EQ(north_conn_status[2].load(), 0);
}

}  // namespace
