// The IEC 104 slave against the scripted master (tests/peers/iec104_master.py)
// on loopback: the map, interrogations, commands, spontaneous and periodic
// reports, clock synchronisation and the masters allowed. The slave runs on
// the injected clock; the master answers at once in real time.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iec104/asdu.h"
#include "logs/event_log.h"
#include "modbus/peer_process.h"
#include "north/iec104_slave.h"
#include "north/north.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "tagdb/virtual_channel.h"

namespace {

namespace iec = vb::iec104;
using vb::test::modbus::PeerProcess;

// The absolute path keeps the script reachable whatever directory the test starts in. It becomes
// argv[0] of a plain execv, which searches no PATH and starts no interpreter by name, so the
// script has to be executable itself.
const std::string kMaster = std::string(VB_SOURCE_DIR) + "/tests/peers/iec104_master.py";

std::string hex(std::span<const uint8_t> bytes) { return vb::test::to_hex(bytes.data(), bytes.size()); }

std::vector<uint8_t> unhex(const std::string &h) { return vb::test::from_hex(h); }

// The map of the fixture site: "EMS" commands and measurements under 1, 60
// single points and three measurements under 2, measurements only under 3.
std::string fixture_map(int period = 0, int interval = 60) {
  // Row i names tag Si at address i + 1, with a comma before each row but the first: i = 3 gives
  // ["PCS1.S3", "4", "bool", 1, 1]. The interrogation test relies on this when it looks for S3 in
  // objects[3] with address 4.
  std::string sp;
  for (int i = 0; i < 60; ++i)
    sp += std::string(i ? "," : "") + "[\"PCS1.S" + std::to_string(i) + "\", \"" + std::to_string(i + 1) +
          "\", \"bool\", 1, 1]";
  // Several rows are here for one test. EMS.Gone names a tag the rig does not create, so 25092 is
  // a command address with nothing behind it. "0x6203" is 25091 in hexadecimal, next to decimal
  // neighbours. PCS1.F appears twice: under 2 without change reports and with coefficient 10,
  // under 3 with change reports and coefficient 1, so a value of 2 tells by address and number
  // which entry reported it.
  return R"({
  // the slave reads comments
  "ver": 2, "server_port": 2404, "periodReportEnable": )" +
         std::to_string(period) + R"(, "reportInterval": )" + std::to_string(interval) + R"(,
  "pts": [
    {"commonAddr": 1, "pointInfo": [
      {"type": "RemotePoint", "points": [["EMS.OnOff", "1", "bool", 1, 1]]},
      {"type": "RemoteMeas", "points": [["EMS.SetPower", "16385", "float", 1, 1], ["EMS.Level", "16386", "short", 1, 0.1]]},
      {"type": "RemoteCtrl", "points": [["EMS.OnOff", "24577", "bool", 1, 1]]},
      {"type": "RemoteRegu", "points": [["EMS.SetPower", "25089", "float", 1, 1], ["EMS.Level", "25090", "short", 1, 0.1],
                                         ["EMS.Iec104Heartbeat", "0x6203", "short", 1, 1], ["EMS.Gone", "25092", "float", 1, 1]]}]},
    {"commonAddr": 2, "pointInfo": [
      {"type": "RemotePoint", "points": [)" +
         sp + R"(]},
      {"type": "RemoteMeas", "points": [["PCS1.U", "16385", "ushort", 1, 1], ["PCS1.Big", "16386", "short", 1, 1],
                                        ["PCS1.F", "16387", "float", 0, 10]]}]},
    {"commonAddr": 3, "pointInfo": [{"type": "RemoteMeas", "points": [["PCS1.F", "16385", "float", 1, 1]]}]}
  ]})";
}

// One received ASDU of the master ("rx NS NR HEX").
iec::Asdu next_asdu(PeerProcess &p, int limit_ms = 10000) {
  // wait_line drops the lines it passes over, so other output printed before this ASDU can no
  // longer be waited for afterwards. Tests have to read the master's lines in the order it prints
  // them.
  const std::string line = p.wait_line("rx ", limit_ms);
  iec::Asdu a;
  std::string err;
  // The hex text is the last field, hence the search from the right. A timeout gives an empty line
  // without a space; that and a parse error both end as type 0, so the caller's own check of the
  // type fails and no exception or hang hides the cause.
  const auto at = line.rfind(' ');
  if (at == std::string::npos || !iec::parse_asdu(unhex(line.substr(at + 1)), a, err)) a.type = 0;
  return a;
}

// Returns once the station has read the master's acknowledgement of every
// I-frame the master received: an S-frame for all of them, then a test
// frame, which the station confirms after it read the S-frame. The master
// prints an I-frame before it acknowledges it, so a test that moves the
// clock on at once could find the station's last frame unconfirmed past t1,
// and the station would close the connection.
void acknowledge_all(PeerProcess &m) {
  // Call this after the expected ASDUs have been read: both waits below skip lines that do not
  // match, and an "rx" line still unread would be lost with them.
  EXPECT_TRUE(m.send_line("ack"));
  EXPECT_EQ(m.wait_line("ok ack"), "ok ack");
  EXPECT_TRUE(m.send_line("testfr"));
  EXPECT_EQ(m.wait_line("u TESTFR_CON"), "u TESTFR_CON");
}

// A running slave over a small tag tree, with the masters connected to it. The members are ordered
// on purpose: the manual clock comes first, so it is in place before the slave starts and goes
// last, and the two saved settings are read by their initialisers before the constructor body
// changes the log level. A test must check info for null before it calls port() or connect(),
// because a refused map leaves the rig without a slave.
struct SlaveRig {
  vb::ScopedManualClock clk;
  vb::LogCapture log;
  vantor_bridge_t *var = nullptr;
  iec104_slave_s *info = nullptr;
  std::vector<std::unique_ptr<PeerProcess>> masters;
  int saved_control = get_north_control();
  int saved_level = g_ems_log_level;

  // The tags are added before the map is loaded because the loader binds its rows to tags by name;
  // a tag added later would leave its row unbound. The names and types have to match
  // fixture_map(), apart from EMS.Gone.
  explicit SlaveRig(const std::string &map = fixture_map()) {
    g_ems_log_level = LOG_DEBUG;
    vb::event_log_reset_for_test();
    vb::tagdb::clear_root_for_test();
    var = vb::tagdb::make_root();
    channel_t *ems_chan = vb::tagdb::add_channel(var, "EMS", PROTOCOL_TYPE_EMS);
    device_t *ems = vb::tagdb::add_device(ems_chan, "EMS", "EMS");
    vb::tagdb::add_tag(ems, "OnOff", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    vb::tagdb::add_tag(ems, "SetPower", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
    vb::tagdb::add_tag(ems, "Level", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    vb::tagdb::add_tag(ems, "Iec104Heartbeat", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    channel_t *chan = vb::tagdb::add_channel(var, "tcp", PROTOCOL_TYPE_MODBUS_TCP);
    device_t *pcs = vb::tagdb::add_device(chan, "PCS1", "PCS");
    for (int i = 0; i < 60; ++i) vb::tagdb::add_tag(pcs, ("S" + std::to_string(i)).c_str(), TYPE_TAG_INT);
    vb::tagdb::add_tag(pcs, "U", TYPE_TAG_INT);
    vb::tagdb::add_tag(pcs, "Big", TYPE_TAG_INT);
    vb::tagdb::add_tag(pcs, "F", TYPE_TAG_FLOAT);
    iec::ServerSettings s;
    s.address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; port()
    // reads back the one chosen.
    s.port = 0;
    info = iec104_slave_from_text(map.c_str(), s);
    if (info == nullptr) return;
    iec104_server_start(info);
    // The server comes up on a thread of its own, so the constructor waits here before port() is
    // used. It is EXPECT because the fatal ASSERT macros do not compile in a constructor.
    EXPECT_TRUE(vb::test::eventually([this] { return info->started.load(); }));
  }
  ~SlaveRig() {
    // The order matters. Ending the master processes first closes their connections while the
    // slave still exists. The slave then goes before the tag tree, since its points were bound to
    // tags of that tree and their change callbacks lead back to it. The global settings are
    // restored last, when no slave uses them any more.
    masters.clear();
    iec104_slave_free_for_test(info);
    vb::tagdb::clear_root_for_test();
    set_north_control(saved_control);
    vb::event_log_reset_for_test();
    g_ems_log_level = saved_level;
  }

  // The lock is needed because the server's thread may reset info->slave when it gives up
  // listening. Both info and the slave must exist, which holds once the constructor has seen
  // started.
  uint16_t port() {
    std::shared_lock lk(info->slave_mu);
    return info->slave->port();
  }
  // The master is held by pointer, so the returned reference stays valid when a later connect()
  // makes the vector grow; one test keeps two of them. Waiting for STARTDT_CON matters as well:
  // before data transfer is started a station sends no I-frames, and a value stored too early
  // would not arrive as the report a test waits for.
  PeerProcess &connect(bool start = true) {
    masters.push_back(std::make_unique<PeerProcess>(std::vector<std::string>{kMaster, "--port", std::to_string(port())}));
    PeerProcess &m = *masters.back();
    EXPECT_NE(m.wait_line("ready "), "");
    if (start) {
      EXPECT_TRUE(m.send_line("startdt"));
      EXPECT_EQ(m.wait_line("u STARTDT_CON"), "u STARTDT_CON");
    }
    return m;
  }
  tag_t *tag(const char *key) { return find_tag_by_name(var, key); }
  // Goes through proto_set_tag, the way a channel stores a value it has read, so a changed value
  // runs the callbacks that queue spontaneous reports. An integer tag drops the fraction of v. The
  // key must name an existing tag, as the pointer is used unchecked.
  void store(const char *key, double v) {
    tag_t *t = tag(key);
    tag_value_t tv{};
    tv.type = t->data_type;
    if (t->data_type == TYPE_TAG_FLOAT)
      tv.value.to_float = v;
    else
      tv.value.to_int = static_cast<int64_t>(v);
    proto_set_tag(t, tv, vb::clock().mono_ms());
  }
  // The last write queued on the tag's channel, as the tag holds it.
  bool last_write(const char *key, double &v) {
    // The search runs from the newest entry back, so an earlier write to the same tag does not
    // hide the latest. v is left alone when nothing is found. The lock is taken because the slave
    // queues commands from its own thread while the test reads.
    tag_t *t = tag(key);
    std::lock_guard lk(t->chan_ptr->list_rwlock);
    for (auto it = t->chan_ptr->wirte_list.rbegin(); it != t->chan_ptr->wirte_list.rend(); ++it) {
      if ((*it)->pw_tag != t) continue;
      v = t->data_type == TYPE_TAG_FLOAT ? (*it)->w_tag.write_cache.to_float()
                                         : static_cast<double>((*it)->w_tag.write_cache.to_int());
      return true;
    }
    return false;
  }
  // Counts the queued writes of all channels together, so comparing it before and after a command
  // also shows a write that landed on the wrong tag. Each list is locked just while it is counted.
  std::size_t writes() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < var->channels.size(); ++i) {
      std::lock_guard lk(var->channels[i]->list_rwlock);
      n += var->channels[i]->wirte_list.size();
    }
    return n;
  }
};

// The events of code 70115 as "source|value|text".
std::vector<std::string> write_events() {
  std::vector<std::string> out;
  // The callback captures nothing, so that it can be passed as a plain function pointer; the
  // result vector travels through ctx instead. Missing strings become empty ones, as building a
  // std::string from a null pointer is undefined.
  client_get_log_with_offset(
      -1, 1, get_all_log_num(),
      [](ONE_LOG_INFO *e, void *ctx) {
        if (e->log_code == LOG_CODE_NORTH_MQTT_WRITE_POINT)
          static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(e->no ? e->no : "") + "|" +
                                                                   std::to_string(e->value) + "|" +
                                                                   (e->add ? e->add : ""));
        return 0;
      },
      &out);
  return out;
}

// ---- the map ----------------------------------------------------------------

TEST(Iec104Slave, TheMapLoaderKeepsWhatItCanUseAndRefusesTheRest) {
  vb::LogCapture log;
  vb::tagdb::clear_root_for_test();
  vantor_bridge_t *var = vb::tagdb::make_root();
  device_t *d = vb::tagdb::add_device(vb::tagdb::add_channel(var, "EMS", PROTOCOL_TYPE_EMS), "EMS", "EMS");
  vb::tagdb::add_tag(d, "A", TYPE_TAG_INT);
  vb::tagdb::add_tag(d, "B", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
  // One map text and what the loader makes of it: its return value, then the number of common
  // addresses, of lists kept, of points bound to a tag and of command points. The last four are
  // not looked at when the result is not 0.
  struct row {
    const char *what;
    const char *map;
    int result;
    int cas, lists, used_points, commands;
  };
  // In the second map the first three set-point rows fail in turn on a missing field, an address
  // that is not a string and a coefficient of 0; the fourth is good, which leaves one used point
  // and one command. The third map has six lists but three count: the one without a type takes up
  // a place and is not kept, so the second to fourth remain. Its two real rows sit in the first
  // and the sixth, so no point is used.
  const row rows[] = {
      {"layout 1: the root is the one common address",
       R"({"commonAddr": 5, "periodReportEnable": 1, "reportInterval": 30,
           "pointInfo": [{"type": "RemoteMeas", "points": [["EMS.A", "0x10", "short", 1, 1]]}]})",
       0, 1, 1, 1, 0},
      {"malformed rows stay empty",
       R"({"ver": 2, "pts": [{"commonAddr": 1, "pointInfo": [{"type": "RemoteRegu", "points": [
           ["EMS.B", "25089", "float", 1], ["EMS.B", 25090, "float", 1, 1], ["EMS.B", "25091", "float", 1, 0],
           ["EMS.B", "25092", "float", 1, 1]]},
           {"type": "RemoteMeas", "points": [["EMS.Nothing", "16385", "float", 1, 1]]}]}]})",
       0, 1, 2, 1, 1},
      {"a fifth list and a list without type take no part",
       R"({"ver": 2, "pts": [{"commonAddr": 1, "pointInfo": [{"points": [["EMS.A", "1", "bool", 1, 1]]},
           {"type": "RemotePoint", "points": []}, {"type": "RemoteMeas", "points": []},
           {"type": "RemoteCtrl", "points": []}, {"type": "RemoteRegu", "points": []},
           {"type": "RemotePoint", "points": [["EMS.A", "2", "bool", 1, 1]]}]}]})",
       0, 1, 3, 0, 0},
      {"no pointInfo", R"({"ver": 2, "pts": [{"commonAddr": 1}]})", -1, 0, 0, 0, 0},
      {"no points", R"({"ver": 2, "pts": [{"commonAddr": 1, "pointInfo": [{"type": "RemoteMeas"}]}]})", -1, 0, 0, 0, 0},
      {"not JSON", "{\"ver\": 2, ", -1, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    iec104_info_t info;
    ASSERT_EQ(paser_iec104_info_file(&info, r.map), r.result);
    if (r.result != 0) continue;
    ASSERT_EQ(info.cacnt, r.cas);
    const iec104_param_t &ca = *info.param[0];
    EXPECT_EQ(static_cast<int>(ca.point_param_arry.size()), r.lists);
    // A row that could not be used keeps its place in points with a null list, so the size of the
    // vector would count it too; the pointer tells the two apart.
    int used = 0;
    for (const auto &l : ca.point_param_arry)
      for (const point_info_104_t &p : l->points) used += p.list != nullptr;
    EXPECT_EQ(used, r.used_points);
    EXPECT_EQ(static_cast<int>(ca.point_map_hash.size()), r.commands);
  }
  {
    iec104_info_t info;
    ASSERT_EQ(paser_iec104_info_file(&info, rows[0].map), 0);
    EXPECT_EQ(info.param[0]->ca, 5);
    EXPECT_EQ(info.periodRepEn, 1);
    EXPECT_EQ(info.reportInterval, 30);
    EXPECT_EQ(info.param[0]->point_param_arry[0]->points[0].addr, 16);
    EXPECT_EQ(info.monitored.count("EMS.A"), 1u);
  }
  EXPECT_GE(log.count(vb::LOG_STREAM_PROGRAM, "invalid number of params"), 1);
  EXPECT_GE(log.count(vb::LOG_STREAM_PROGRAM, "invalid params list:1"), 1);
  EXPECT_GE(log.count(vb::LOG_STREAM_PROGRAM, "(EMS.B: coefficient 0), not used"), 1);
  EXPECT_GE(log.count(vb::LOG_STREAM_PROGRAM, "no find:[EMS.Nothing]'s tag pr"), 1);
  EXPECT_GE(log.count(vb::LOG_STREAM_PROGRAM, "list 1 has no \"type\""), 1);
  EXPECT_GE(log.count(vb::LOG_STREAM_PROGRAM, "list 6 is beyond the fourth"), 1);
  vb::tagdb::clear_root_for_test();
}

// An empty temporary root holds no map file, so init gives null. Starting with that null is a
// logged no-op, so a caller may hand the result of init straight on.
TEST(Iec104Slave, WithoutAMapThereIsNoSlave) {
  vb::test::TempRoot root;
  vb::LogCapture log;
  EXPECT_EQ(iec104_server_init(), nullptr);
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "加载北向设备信息失败,文件名:/app/config/north/iec104_north_map.json"), 1);
  iec104_server_start(nullptr);
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "param is NULL or server init err task return!"), 1);
}

// ---- interrogation ------------------------------------------------------------

TEST(Iec104Slave, StationInterrogationSendsEveryPointInAsdusOfAtMost26) {
  // The values are stored before the master connects. Stored afterwards, S3 and U would also go
  // out as spontaneous reports and mix with the answers that next_asdu reads in strict order.
  SlaveRig r;
  ASSERT_NE(r.info, nullptr);
  r.store("PCS1.S3", 1);
  r.store("PCS1.U", 7);
  r.store("PCS1.Big", 40000);
  r.store("PCS1.F", 1.5);
  PeerProcess &m = r.connect();
  ASSERT_TRUE(m.send_line("gi 2"));
  iec::Asdu a = next_asdu(m);
  EXPECT_EQ(a.type, iec::C_IC_NA_1);
  EXPECT_EQ(a.cause, iec::kCotActivationCon);
  EXPECT_FALSE(a.negative);
  std::vector<int> counts;
  for (int i = 0; i < 3; ++i) {
    a = next_asdu(m);
    EXPECT_EQ(a.type, iec::M_SP_NA_1);
    EXPECT_EQ(a.cause, iec::kCotInterrogatedByStation);
    EXPECT_EQ(a.common_address, 2);
    counts.push_back(a.count());
    // The first ASDU starts at address 1, so objects[3] is S3, stored as 1, and objects[2] is S2,
    // which was not stored and reads as off.
    if (i == 0) {
      EXPECT_EQ(a.objects[3].ioa, 4u);
      EXPECT_TRUE(a.objects[3].on);
      EXPECT_FALSE(a.objects[2].on);
    }
  }
  // 60 single points split into two full ASDUs and a rest: 26 + 26 + 8.
  EXPECT_EQ(counts, (std::vector<int>{26, 26, 8}));
  // The measurements: scaled first, then the short floats (the ushort too).
  a = next_asdu(m);
  // A scaled value is a signed 16-bit number, so the 40000 stored in PCS1.Big cannot be sent: it
  // goes as 32767 with the overflow bit set, which tells the master the figure is a limit and not
  // a reading.
  ASSERT_EQ(a.type, iec::M_ME_NB_1);
  ASSERT_EQ(a.count(), 1);
  EXPECT_EQ(a.objects[0].value, 32767) << "clamped";
  EXPECT_EQ(a.objects[0].quality, iec::kQualityOverflow);
  a = next_asdu(m);
  ASSERT_EQ(a.type, iec::M_ME_NC_1);
  ASSERT_EQ(a.count(), 2);
  EXPECT_EQ(a.objects[0].fvalue, 7.0f) << "a ushort point goes as a short float";
  EXPECT_EQ(a.objects[0].quality, 0);
  EXPECT_EQ(a.objects[1].fvalue, 15.0f) << "times its coefficient";
  a = next_asdu(m);
  EXPECT_EQ(a.type, iec::C_IC_NA_1);
  EXPECT_EQ(a.cause, iec::kCotActivationTermination);

  // Group 1: only a negative confirmation.
  ASSERT_TRUE(m.send_line("gi 2 21"));
  a = next_asdu(m);
  EXPECT_EQ(a.type, iec::C_IC_NA_1);
  EXPECT_TRUE(a.negative);
  // An unknown common address: confirmation and termination only.
  ASSERT_TRUE(m.send_line("gi 9"));
  EXPECT_EQ(next_asdu(m).cause, iec::kCotActivationCon);
  a = next_asdu(m);
  EXPECT_EQ(a.cause, iec::kCotActivationTermination) << "nothing between";
  // The group interrogation brought nothing after its confirmation either.
  EXPECT_EQ(a.common_address, 9);
}

// ---- commands -----------------------------------------------------------------

struct command_case {
  const char *what;
  std::vector<uint8_t> asdu;
  uint8_t cause;
  bool negative;
  const char *tag;  // the tag written, or nullptr: nothing written
  double value;
};

// Control 0 lets this interface write, control 1 gives it to another. The table runs with 0 over
// one connection, so a refused command must also leave the connection usable for the next case.
TEST(Iec104Slave, CommandsAreAnsweredAndWrittenOnlyWhileThisInterfaceHoldsControl) {
  SlaveRig r;
  ASSERT_NE(r.info, nullptr);
  set_north_control(0);
  PeerProcess &m = r.connect();
  // The test value is overwritten in place: the float follows the ASDU header and the object
  // address, so the rest of the set-point stays valid and the value alone is the reason for the
  // refusal.
  std::vector<uint8_t> nan_setpoint = iec::setpoint_float(1, 25089, 1.0f);
  const float nan = std::nanf("");
  std::memcpy(nan_setpoint.data() + iec::kAsduHeaderSize + iec::kIoaSize, &nan, sizeof nan);
  std::vector<uint8_t> deactivation = iec::single_command(1, 24577, true);
  // Byte 2 of an ASDU is its cause and byte 0 its type, so each change turns a good single command
  // into one the slave has to refuse. The command byte of the double command stays 1, which as a
  // double command state means off; that is why its event below ends in 0.
  deactivation[2] = iec::kCotDeactivation;
  std::vector<uint8_t> double_command = iec::single_command(1, 24577, true);
  double_command[0] = iec::C_DC_NA_1;
  // Received values are divided by the coefficient of the point: 25 on EMS.Level with 0.1 is
  // written as 250. The refusals use addresses fixture_map() really has or lacks: 16385 is a
  // measurement, 25092 is EMS.Gone, common address 3 has no commands and 7 does not exist.
  const std::vector<command_case> cases = {
      {"a float set-point", iec::setpoint_float(1, 25089, 12.5f), iec::kCotActivationCon, false, "EMS.SetPower", 12.5},
      {"a scaled set-point on coefficient 0.1", iec::setpoint_scaled(1, 25090, 25), iec::kCotActivationCon, false,
       "EMS.Level", 250},
      {"a single command", iec::single_command(1, 24577, true), iec::kCotActivationCon, false, "EMS.OnOff", 1},
      {"the heartbeat", iec::setpoint_scaled(1, 25091, 3), iec::kCotActivationCon, false, "EMS.Iec104Heartbeat", 3},
      {"IOA 0", iec::setpoint_scaled(1, 0, 3), iec::kCotUnknownIoa, true, nullptr, 0},
      {"a monitored IOA", iec::setpoint_float(1, 16385, 1.0f), iec::kCotUnknownIoa, true, nullptr, 0},
      {"a command point without tag", iec::setpoint_float(1, 25092, 1.0f), iec::kCotUnknownIoa, true, nullptr, 0},
      {"a common address without command points", iec::setpoint_float(3, 25089, 1.0f), iec::kCotUnknownIoa, true,
       nullptr, 0},
      {"an unknown common address", iec::setpoint_float(7, 25089, 1.0f), iec::kCotUnknownCommonAddress, true,
       nullptr, 0},
      {"a set-point that is not a number", nan_setpoint, iec::kCotActivationCon, true, nullptr, 0},
      {"a deactivation", deactivation, iec::kCotUnknownCause, true, nullptr, 0},
      {"a double command", double_command, iec::kCotUnknownType, true, nullptr, 0},
  };
  for (const command_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Counted before sending, and compared after the answer has arrived. The checks below rely on
    // the slave having queued its write by the time it confirms.
    const std::size_t before = r.writes();
    ASSERT_TRUE(m.send_line("send " + hex(c.asdu)));
    const iec::Asdu a = next_asdu(m);
    EXPECT_EQ(a.type, c.asdu[0]);
    EXPECT_EQ(a.cause, c.cause);
    EXPECT_EQ(a.negative, c.negative);
    if (c.tag == nullptr) {
      EXPECT_EQ(r.writes(), before);
      continue;
    }
    double v = 0;
    ASSERT_TRUE(r.last_write(c.tag, v));
    EXPECT_DOUBLE_EQ(v, c.value);
  }
  // The list is compared whole, so it also shows that the other refused commands recorded nothing.
  // A float tag is printed with six decimals, an integer tag without any.
  EXPECT_EQ(write_events(), (std::vector<std::string>{"EMS|1|IEC104/:SetPower/12.500000", "EMS|1|IEC104/:Level/250",
                                                      "EMS|1|IEC104/:OnOff/1", "EMS|2|IEC104/:OnOff/0"}))
      << "the heartbeat records no event; the double command one of value 2";

  // Another interface holds control: confirmed, nothing written.
  set_north_control(1);
  // The master gets a positive confirmation all the same, so the unchanged number of writes is the
  // one sign that the value went nowhere; the command log still shows it.
  const std::size_t before = r.writes();
  ASSERT_TRUE(m.send_line("send " + hex(iec::setpoint_float(1, 25089, 99.0f))));
  const iec::Asdu a = next_asdu(m);
  EXPECT_EQ(a.cause, iec::kCotActivationCon);
  EXPECT_FALSE(a.negative);
  EXPECT_EQ(r.writes(), before);
  EXPECT_GE(r.log.count(vb::LOG_STREAM_IEC104, "Value: 99.000000"), 1) << "the command log";
  EXPECT_GE(r.log.count(vb::LOG_STREAM_IEC104, "Type ID: C_SE_NC_1 (50)"), 1);
}

// ---- spontaneous and periodic reports ------------------------------------------

TEST(Iec104Slave, ATagChangeReachesEveryMasterOnceAsSpontaneous) {
  SlaveRig r;
  ASSERT_NE(r.info, nullptr);
  PeerProcess &a = r.connect();
  PeerProcess &b = r.connect();
  r.store("PCS1.U", 9);
  for (PeerProcess *m : {&a, &b}) {
    const iec::Asdu s = next_asdu(*m);
    EXPECT_EQ(s.type, iec::M_ME_NC_1) << "a ushort point goes as a short float";
    EXPECT_EQ(s.cause, iec::kCotSpontaneous);
    EXPECT_EQ(s.common_address, 2);
    ASSERT_EQ(s.count(), 1);
    EXPECT_EQ(s.objects[0].ioa, 16385u);
    EXPECT_EQ(s.objects[0].fvalue, 9.0f);
  }
  // The same value again is no change; a point without changeReport sends
  // nothing (PCS1.F under 2), but under 3 it has one.
  r.store("PCS1.U", 9);
  // Stored after the repeated 9 on purpose: had that been reported, it would arrive first and with
  // common address 2, and the check below would fail. The value 2.0 comes unscaled from the entry
  // under 3; the one under 2 would have made it 20.
  r.store("PCS1.F", 2.0);
  const iec::Asdu s = next_asdu(a);
  EXPECT_EQ(s.common_address, 3) << "the entry loaded last reports the tag";
  EXPECT_EQ(s.objects.at(0).fvalue, 2.0f);
  EXPECT_EQ(a.wait_line("rx ", 300), "");
}

TEST(Iec104Slave, AnEmsTagWrittenThroughItsChannelIsReportedToo) {
  SlaveRig r;
  ASSERT_NE(r.info, nullptr);
  PeerProcess &m = r.connect();
  // The "EMS" channel stores a queued write and runs the change callbacks
  // on the write's copy of the tag.
  tag_t *live = r.tag("EMS.SetPower");
  // The entry holds the live tag and a copy of it, so a callback that runs on the copy sees
  // another address than the one the map was bound to.
  write_list_t entry{live, *live};
  entry.w_tag.write_cache.set_float(30.0);
  ASSERT_EQ(sync_wtag_read_cache(&entry), 0);
  const iec::Asdu s = next_asdu(m);
  EXPECT_EQ(s.type, iec::M_ME_NC_1);
  EXPECT_EQ(s.cause, iec::kCotSpontaneous);
  EXPECT_EQ(s.common_address, 1);
  ASSERT_EQ(s.count(), 1);
  EXPECT_EQ(s.objects[0].ioa, 16385u);
  EXPECT_EQ(s.objects[0].fvalue, 30.0f);
  // This line would mean the callback got no point from the copied tag.
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_PROGRAM, "pointInfo pr is NULL!"), 0);
}

TEST(Iec104Slave, ThePeriodicReportGoesOutEveryIntervalWhileAMasterIsConnected) {
  SlaveRig r(fixture_map(1, 60));
  ASSERT_NE(r.info, nullptr);
  // No master: the report falls due and is skipped.
  for (int i = 0; i < 3; ++i) {
    // The clock may move on only when the report thread is asleep on it. Advanced earlier, the
    // thread would start its 60 seconds from the new time and miss this round. The extra wait
    // after the loop makes sure the third round is over before the log is counted.
    ASSERT_TRUE(r.clk->wait_for_sleepers(1));
    r.clk->advance(60'000);
  }
  ASSERT_TRUE(r.clk->wait_for_sleepers(1));
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_PROGRAM, "report all data!"), 0);
  PeerProcess &m = r.connect();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(r.clk->wait_for_sleepers(1));
    r.clk->advance(60'000);
    // Every common address with cause 1: 1 (one single point, two
    // measurements), 2 (three single-point ASDUs, a scaled one, a float
    // one), 3 (one float).
    std::vector<int> cas;
    std::vector<uint8_t> types;
    // One report is nine ASDUs: three for address 1, five for address 2 and one for address 3. The
    // first eight are collected here, the ninth is checked after the loop.
    for (int i = 0; i < 8; ++i) {
      const iec::Asdu a = next_asdu(m);
      EXPECT_EQ(a.cause, iec::kCotPeriodic);
      cas.push_back(a.common_address);
      types.push_back(a.type);
      if (a.common_address == 2 && a.type == iec::M_ME_NC_1) {
        EXPECT_EQ(a.objects.at(0).ioa, 16385u) << "the ushort";
      }
    }
    EXPECT_EQ(cas, (std::vector<int>{1, 1, 1, 2, 2, 2, 2, 2})) << "round " << round;
    EXPECT_EQ(types, (std::vector<uint8_t>{iec::M_SP_NA_1, iec::M_ME_NB_1, iec::M_ME_NC_1, iec::M_SP_NA_1,
                                           iec::M_SP_NA_1, iec::M_SP_NA_1, iec::M_ME_NB_1, iec::M_ME_NC_1}));
    EXPECT_EQ(next_asdu(m).common_address, 3);
    acknowledge_all(m);
  }
  // Two rounds with a master; the three that fell due without one must not have logged.
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_PROGRAM, "report all data!"), 2);
}

// SlaveRig cannot be used here, as it waits for a server that comes up. The socket binds to port 0
// and is asked for the number it got, and it stays open to the end so that each try finds the port
// taken.
TEST(Iec104Slave, AServerThatCannotListenIsGivenUpAfterFourTries) {
  vb::ScopedManualClock clk;
  vb::LogCapture log;
  // The port is taken.
  vb::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
  iec::ServerSettings s;
  s.address = "127.0.0.1";
  s.port = ntohs(a.sin_port);
  vb::tagdb::clear_root_for_test();
  vb::tagdb::make_root();
  iec104_slave_s *info = iec104_slave_from_text(R"({"commonAddr": 1, "pointInfo": []})", s);
  ASSERT_NE(info, nullptr);
  iec104_server_start(info);
  // Four tries with a second between them make three steps; two more sleeps, of 1500 and 500 ms,
  // follow before the slave is dropped. Waiting for a sleeper before each step keeps an advance
  // from slipping in before the sleep it is meant to end.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clk->wait_for_sleepers(1));
    clk->advance(1000);
  }
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  clk->advance(1500);
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  clk->advance(500);
  EXPECT_TRUE(vb::test::eventually([&] {
    std::shared_lock lk(info->slave_mu);
    return info->slave == nullptr;
  }));
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "IEC104 Starting server failed!"), 4);
  EXPECT_EQ(log.count(vb::LOG_STREAM_BUSINESS, "[北向]:IEC104 Starting server failed"), 1) << "said once (repeats)";
  EXPECT_FALSE(info->started.load());
  iec104_slave_free_for_test(info);
  vb::tagdb::clear_root_for_test();
}

// ---- clock, masters, statistics -------------------------------------------------

TEST(Iec104Slave, ClockSyncIsAnsweredWithTheControllersTime) {
  SlaveRig r;
  ASSERT_NE(r.info, nullptr);
  // The manual clock stands still unless a test moves it, so the answer can be compared for
  // equality with a time read before the request.
  const int64_t before = vb::clock().epoch_ms();
  PeerProcess &m = r.connect();
  ASSERT_TRUE(m.send_line("clock 1"));
  const iec::Asdu a = next_asdu(m);
  ASSERT_EQ(a.type, iec::C_CS_NA_1);
  EXPECT_EQ(a.cause, iec::kCotActivationCon);
  EXPECT_EQ(a.objects.at(0).time, iec::Cp56Time::from_epoch_ms(before));
  EXPECT_EQ(vb::clock().epoch_ms(), before) << "the controller's clock is not set";
}

TEST(Iec104Slave, AMasterOutsideTheAllowedOnesIsRefused) {
  // Declared before the rig, so the variable is set while the slave is made and is restored after
  // the slave is gone.
  vb::test::ScopedEnv allow("VANTOR_IEC104_ALLOW", "127.0.0.9, 10.0.0.1");
  SlaveRig r;
  ASSERT_NE(r.info, nullptr);
  const uint32_t opened_before = iec104_conn_stats().opened_cnt.load();
  // The master's connection is closed at once (it may not even get to say
  // it is ready).
  PeerProcess m({kMaster, "--port", std::to_string(r.port())});
  EXPECT_TRUE(vb::test::eventually([&] {
    return r.log.count(vb::LOG_STREAM_PROGRAM, "IEC104 connection request from 127.0.0.1 refused") == 1;
  }));
  EXPECT_EQ(iec104_conn_stats().opened_cnt.load(), opened_before);
}

TEST(Iec104Slave, ConnectionStatisticsCountOpensClosesAndThePeak) {
  SlaveRig r;
  ASSERT_NE(r.info, nullptr);
  // The counters are shared by the whole process and keep what earlier tests added, so the checks
  // compare with readings taken here. The peak may already be higher from before, hence "at least"
  // and not an exact number.
  iec104_conn_stats_t &s = iec104_conn_stats();
  const uint32_t opened = s.opened_cnt.load(), closed = s.closed_cnt.load(), act = s.activated_cnt.load();
  const int32_t open_now = s.open_now.load();
  r.connect();
  r.connect();
  // Activation is the last step of a connection coming up, so once both are counted the opens can
  // be checked without waiting.
  EXPECT_TRUE(vb::test::eventually([&] { return s.activated_cnt.load() == act + 2; }));
  EXPECT_EQ(s.opened_cnt.load(), opened + 2);
  EXPECT_GE(s.open_peak.load(), open_now + 2);
  // Destroying the masters ends their processes, and the system closes their sockets; the slave
  // notices that in its own time, so the closes are waited for.
  r.masters.clear();
  EXPECT_TRUE(vb::test::eventually([&] { return s.closed_cnt.load() == closed + 2; }));
  EXPECT_EQ(s.open_now.load(), open_now);
  EXPECT_GE(r.log.count(vb::LOG_STREAM_BUSINESS, "[北向]:IEC104 Connection activated"), 1);
}

}  // namespace
