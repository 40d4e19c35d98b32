// The north Modbus TCP link end to end on the demo site: the site runs in
// manual mode, the operator's 30 kW at the simulator's PCS; the link, not
// yet up, times out once (its alarm, no shutdown); then a pymodbus master
// (tests/peers/modbus_north_master.py) toggles the heartbeat point of the
// "EMS" unit through the north server, the north-link monitor sees the link
// come up, and once the master falls silent the monitor takes the link down
// and shuts the storage system down: the operator's "OnOff", "ControlMode"
// and "SetPower" go to 0, the link's alarm to 1, one down event follows the
// up event, and the simulator's PCS set-point register goes to 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/plan_loop_site.h"
#include "logs/event_log.h"
#include "modbus/peer_process.h"
#include "north/modbus_server.h"
#include "north/north.h"
#include "tagdb/dispatch.h"

using vb::test::PlanLoopOptions;
using vb::test::PlanLoopSite;
using vb::test::show;
using vb::test::SimPlant;
using vb::test::modbus::PeerProcess;

namespace {

const std::string kMaster = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_north_master.py";
constexpr int64_t kMonitorCycleMs = 5000;
constexpr int kLinkEvent = LOG_CODE_MODBUSTCP_CONNECTION;

// What the test changes outside the site, put back after it: the north
// control switch (the site's start-up sets it from its file), the monitor's
// link states (reset before the site too, so that its first time-out is the
// first since the start, as in a fresh process) and the north server's port.
struct NorthGlobalsGuard {
  int saved_control = get_north_control();
  int saved_status[NORTH_CONN_STATUS_COUNT] = {};
  vb::test::ScopedEnv port_env{"VANTOR_MODBUS_TCP_PORT", "0"};
  NorthGlobalsGuard() {
    for (int i = 0; i < NORTH_CONN_STATUS_COUNT; ++i) saved_status[i] = north_conn_status[i].load();
    vb::north::north_monitor_reset_for_test();
  }
  ~NorthGlobalsGuard() {
    vb::north::north_monitor_reset_for_test();
    for (int i = 0; i < NORTH_CONN_STATUS_COUNT; ++i) north_conn_status[i] = saved_status[i];
    set_north_control(saved_control);
  }
};

// The north server the test (re)started on the site's root, stopped and the
// root's Modbus switch put back before the site goes.
struct NorthServerGuard {
  vantor_bridge_t *root = nullptr;
  int saved_enable = 0;
  MODBUS_SERVER_BASE_PARAM param;
  explicit NorthServerGuard(vantor_bridge_t *r) : root(r), saved_enable(r->modbus_enable.load()) {}
  ~NorthServerGuard() {
    modbus_tcp_ser_stop();
    root->modbus_enable = saved_enable;
  }
};

// The holding register of key in unit 1 of the generated map, or -1.
int holding_addr(const std::string &map_text, const char *key, std::string *type) {
  vb::JsonPtr map(cJSON_Parse(map_text.c_str()));
  if (!map) return -1;
  const cJSON *unit = nullptr;
  cJSON_ArrayForEach(unit, cJSON_GetObjectItem(map.get(), "pts")) {
    const cJSON *a = cJSON_GetObjectItem(unit, "addr");
    if (!cJSON_IsNumber(a) || a->valueint != 1) continue;
    const cJSON *row = nullptr;
    cJSON_ArrayForEach(row, cJSON_GetObjectItem(unit, "pointInfo")) {
      const cJSON *name = cJSON_GetArrayItem(row, 0);
      if (!cJSON_IsString(name) || std::string(name->valuestring) != key) continue;
      const cJSON *fc = cJSON_GetArrayItem(row, 1);
      const cJSON *addr = cJSON_GetArrayItem(row, 2);
      const cJSON *t = cJSON_GetArrayItem(row, 3);
      if (!cJSON_IsNumber(fc) || fc->valueint != 3 || !cJSON_IsString(addr)) return -1;
      if (type != nullptr && cJSON_IsString(t)) *type = t->valuestring;
      return std::stoi(addr->valuestring);
    }
  }
  return -1;
}

// The link's events in the log, oldest first (their values).
std::vector<int> link_events() {
  std::vector<int> out;
  client_get_log_with_offset(
      -1, 1, LOG_MODULE_MAX_NUM,
      [](ONE_LOG_INFO *info, void *ctx) {
        if (info->log_code == kLinkEvent) static_cast<std::vector<int> *>(ctx)->push_back(info->value);
        return 0;
      },
      &out);
  return out;
}

std::string show(const std::vector<int> &v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

int ems_int(const PlanLoopSite &s, const char *name) {
  return static_cast<int>(s.tag((std::string("EMS.") + name).c_str())->read_cache.to_int());
}
double ems_float(const PlanLoopSite &s, const char *name) {
  return s.tag((std::string("EMS.") + name).c_str())->read_cache.to_float();
}

std::string state(const PlanLoopSite &s) {
  return "at " + std::to_string(s.clock_ms()) + " ms: OnOff " + std::to_string(ems_int(s, "OnOff")) +
         ", ControlMode " + std::to_string(ems_int(s, "ControlMode")) + ", SetPower " +
         std::to_string(ems_float(s, "SetPower")) + ", ModbusTcpConnAlarm " +
         std::to_string(ems_int(s, "ModbusTcpConnAlarm")) + ", heartbeat " +
         std::to_string(ems_int(s, "ModbusTcpHeartbeat")) + ", link status " +
         std::to_string(north_conn_status[1].load()) + ", events " + show(link_events()) + ", " + show(s.plant());
}

// 60 kW of load, no PV: a 30 kW discharge stays an import.
PlanLoopOptions manual_site() {
  PlanLoopOptions o;
  o.knobs = {"--load-kw", "60", "--load-kvar", "0", "--pv-kw", "0"};
  return o;
}

}  // namespace

TEST(NorthLink, AModbusMasterThatFallsSilentShutsTheSiteDownAndRaisesTheLinkAlarm) {
  NorthGlobalsGuard globals;
  PlanLoopSite s(manual_site());
  ASSERT_TRUE(s.ready) << s.why_not_ready << s.program_log();
  // The demo's north settings leave the Modbus server off and control with
  // nobody: the link switched on, writes through this interface applied.
  NorthServerGuard server(s.root);
  s.root->modbus_enable = 1;
  set_north_control(1);

  // The north map from the live tag database, then the server on it.
  char reply[NORTH_CFG_REPLY_SIZE] = {};
  ASSERT_EQ(create_north_cfg(2, reply), 0) << reply;
  const std::string map = vb::test::slurp(vb_path("/app/config/north/modbustcp_north_map.json"));
  std::string type;
  const int heartbeat = holding_addr(map, "EMS.ModbusTcpHeartbeat", &type);
  ASSERT_GT(heartbeat, 0) << "no holding row of EMS.ModbusTcpHeartbeat in unit 1";
  ASSERT_EQ(type, "int") << "the heartbeat is written as a two-register int";
  modbus_tcp_ser_stop();
  ASSERT_NE(modbus_tcp_ser_init(&server.param), nullptr);
  ASSERT_EQ(modbus_tcp_ser_start(get_vantor_bridge_var()), 0);
  ASSERT_TRUE(vb::test::eventually([] { return modbus_tcp_ser_port() != 0; }));

  // Manual mode (the site's settings): the operator starts the storage and
  // asks 30 kW, which reaches the PCS's set-point register.
  ASSERT_EQ(ems_int(s, "ControlMode"), 0);
  for (const auto &[key, value, type_] : {std::tuple{"EMS.OnOff", 1.0, TYPE_TAG_INT},
                                          std::tuple{"EMS.SetPower", 30.0, TYPE_TAG_FLOAT}}) {
    tag_value_t v{};
    v.type = type_;
    if (type_ == TYPE_TAG_FLOAT)
      v.value.to_float = value;
    else
      v.value.to_int = static_cast<int64_t>(value);
    ASSERT_EQ(write_data_to_tag_by_name(s.root, key, &v), 0) << key;
  }
  SimPlant p;
  ASSERT_TRUE(s.run_until([&] { return std::fabs((p = s.plant()).pcs_set - 30) < 0.05; }, 10'000))
      << "30 kW did not reach the PCS: " << state(s) << s.program_log();
  EXPECT_EQ(ems_int(s, "OnOff"), 1);
  const int64_t up_from = s.clock_ms();

  // Before any master: the link, which never came up, times out once (at
  // the monitor's 12th unchanged read, a minute after the start). That
  // raises its alarm and records its first event, and shuts nothing down.
  const std::vector<int> at_start = link_events();
  ASSERT_TRUE(s.run_until([&] { return ems_int(s, "ModbusTcpConnAlarm") == 1; }, 70'000))
      << "the link that never came up raised no alarm: " << state(s);
  const int64_t never_up_at = s.clock_ms();
  EXPECT_GE(never_up_at, 60'000) << state(s);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.step());
  std::vector<int> seen = link_events();
  ASSERT_GE(seen.size(), at_start.size());
  EXPECT_EQ(std::vector<int>(seen.begin() + static_cast<std::ptrdiff_t>(at_start.size()), seen.end()),
            std::vector<int>{1})
      << "the first time-out of a link that never came up: " << show(seen);
  EXPECT_EQ(north_conn_status[1].load(), NORTH_COMM_STATUS_DISCONNECT) << state(s);
  EXPECT_EQ(ems_int(s, "OnOff"), 1) << state(s);
  EXPECT_NEAR(ems_float(s, "SetPower"), 30, 1e-6) << state(s);
  EXPECT_NEAR(s.plant().pcs_set, 30, 0.05) << "a link that never came up stopped the site: " << state(s);

  auto master = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/bin/python3", kMaster, "--port", std::to_string(modbus_tcp_ser_port())});
  ASSERT_EQ(master->wait_line("ready"), "ready");

  // The heartbeat toggled every 5 s of the clock for 30 s, each write
  // halfway between two of the monitor's reads (they fall on multiples of
  // 5 s of the clock from the start).
  const std::vector<int> before = link_events();
  int toggles = 0;
  for (int value = 1; toggles < 6; value ^= 1, ++toggles) {
    while (s.clock_ms() % kMonitorCycleMs != kMonitorCycleMs / 2) ASSERT_TRUE(s.step());
    const std::string cmd = "write16 1 " + std::to_string(heartbeat) + " 0 " + std::to_string(value);
    ASSERT_TRUE(master->send_line(cmd));
    ASSERT_EQ(master->wait_line("", 10000), "done 16 " + std::to_string(heartbeat)) << cmd;
    ASSERT_TRUE(vb::test::eventually([&] { return ems_int(s, "ModbusTcpHeartbeat") == value; }))
        << "the heartbeat write did not reach the tag: " << state(s);
    ASSERT_TRUE(s.step());
  }
  // The monitor's read after the last write.
  ASSERT_TRUE(s.run_until([&] { return s.clock_ms() % kMonitorCycleMs == 0; }, kMonitorCycleMs));
  EXPECT_EQ(north_conn_status[1].load(), NORTH_COMM_STATUS_CONNECTED) << state(s);
  EXPECT_EQ(ems_int(s, "ModbusTcpConnAlarm"), 0) << state(s);
  std::vector<int> now = link_events();
  ASSERT_GT(now.size(), before.size()) << "no link event while the heartbeat moved: " << state(s);
  EXPECT_EQ(now.back(), 2) << "the link came up: " << show(now);
  EXPECT_EQ(std::count(now.begin() + static_cast<std::ptrdiff_t>(before.size()), now.end(), 2), 1) << show(now);
  // Still running as the operator left it.
  EXPECT_EQ(ems_int(s, "OnOff"), 1) << state(s);
  EXPECT_NEAR(s.plant().pcs_set, 30, 0.05) << state(s);

  // The master falls silent (its connection stays open). About a minute
  // later the link is down and the site shut down.
  const int64_t silent_from = s.clock_ms();
  const int control_mode_writes = s.log.count(vb::LOG_STREAM_PROGRAM, "EMS.ControlMode  -> [0]");
  const bool down = s.run_until(
      [&] {
        return ems_int(s, "ModbusTcpConnAlarm") == 1 && ems_int(s, "OnOff") == 0 &&
               std::fabs(ems_float(s, "SetPower")) < 1e-6 && std::fabs(s.plant().pcs_set) < 0.05;
      },
      70'000);
  const int64_t down_at = s.clock_ms();
  ASSERT_TRUE(down) << "not shut down within 70 s of silence: " << state(s) << s.program_log();
  EXPECT_GE(down_at - silent_from, 55'000) << "shut down too early: " << state(s);
  EXPECT_EQ(north_conn_status[1].load(), NORTH_COMM_STATUS_DISCONNECT) << state(s);
  EXPECT_EQ(ems_int(s, "ControlMode"), 0) << state(s);
  EXPECT_GT(s.log.count(vb::LOG_STREAM_PROGRAM, "EMS.ControlMode  -> [0]"), control_mode_writes)
      << "the monitor wrote no ControlMode 0" << s.program_log();
  EXPECT_EQ(s.log.count(vb::LOG_STREAM_PROGRAM, "modbustcp connection status [connect] -> [disconnect]!"), 1)
      << s.program_log();

  // A few steps more: the down event is the only one after the up event,
  // and the shutdown holds.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.step());
  now = link_events();
  const auto up = std::find(now.rbegin(), now.rend(), 2);
  ASSERT_NE(up, now.rend()) << show(now);
  const std::vector<int> after(up.base(), now.end());
  EXPECT_EQ(after, std::vector<int>{1}) << "events of the link " << show(now);
  EXPECT_NEAR(s.plant().pcs_set, 0, 0.05) << state(s);
  EXPECT_EQ(ems_int(s, "ModbusTcpConnAlarm"), 1) << state(s);
  std::printf(
      "[ north link ] set-point at %lld ms, first time-out at %lld ms, silent from %lld ms, shut down at %lld ms\n",
      static_cast<long long>(up_from), static_cast<long long>(never_up_at), static_cast<long long>(silent_from),
      static_cast<long long>(down_at));
  master.reset();

  // The link alarm goes back down before the site ends: the alarm engine
  // keeps its active alarms for the process, and a raised one would follow
  // the next site of this program.
  s.root->modbus_enable = 0;
  tag_value_t clear{};
  clear.type = TYPE_TAG_INT;
  ASSERT_EQ(write_data_to_tag_by_name(s.root, "EMS.ModbusTcpConnAlarm", &clear), 0);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(s.step());
  EXPECT_EQ(ems_int(s, "ModbusTcpConnAlarm"), 0) << state(s);
}
