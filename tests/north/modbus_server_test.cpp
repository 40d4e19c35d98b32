// The north Modbus TCP server against pymodbus 3.0 masters
// (tests/peers/modbus_north_master.py) and raw sockets on loopback: reads
// from the image, writes while this interface holds control, the plan
// write, the requests that change nothing, idle clients on the injected
// clock.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "logs/event_log.h"
#include "common/json.h"
#include "settings/process.h"
#include "modbus/peer_process.h"
#include "north/modbus_server.h"
#include "north/north.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::modbus::PeerProcess;

const std::string kMaster = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_north_master.py";

// Unit 1 the "EMS" (holding rows: a float at 40001, the plan pairs at
// 40015..40019, an ushort and a short one-register row; a coil), unit 2 a
// PCS with a plan-range row of its own, unit 162 a shared meter unit.
constexpr const char *kMap = R"({
  "ver": 2, "server_port": 502, "pts": [
  {"addr": 1, "start_bits": "1", "nb_bits": 200, "start_input_bits": "10001", "nb_input_bits": 500,
   "start_registers": "40001", "nb_registers": 2000, "start_input_registers": "30001", "nb_input_registers": 2000,
   "pointInfo": [
     ["EMS.OnOff", 1, "1", "bool", "A", 1],
     ["EMS.SetPower", 3, "40001", "float", "ABCD", 1],
     ["EMS.Limit", 3, "40003", "int", "ABCD", 10],
     ["EMS.S1StHour", 3, "40015", "int", "ABCD", 1],
     ["EMS.S1StMin", 3, "40017", "int", "ABCD", 1],
     ["EMS.S1EnHour", 3, "40019", "int", "ABCD", 1],
     ["EMS.Word", 3, "40101", "ushort", "AB", 1],
     ["EMS.Signed", 3, "40102", "short", "BA", 1],
     ["EMS.Zero", 3, "40103", "float", "ABCD", 0],
     ["EMS.ModbusTcpHeartbeat", 3, "40105", "int", "ABCD", 1],
     ["EMS.Temp", 4, "30001", "float", "ABCD", 1]]},
  {"addr": 2, "start_bits": "1", "nb_bits": 200, "start_input_bits": "10001", "nb_input_bits": 500,
   "start_registers": "40001", "nb_registers": 2000, "start_input_registers": "30001", "nb_input_registers": 2000,
   "pointInfo": [["PCS1.Setp", 3, "40015", "int", "ABCD", 1], ["PCS1.Setq", 3, "40017", "int", "ABCD", 1]]},
  {"addr": 162, "start_bits": "1", "nb_bits": 500, "start_input_bits": "10001", "nb_input_bits": 500,
   "start_registers": "40001", "nb_registers": 500, "start_input_registers": "30001", "nb_input_registers": 500,
   "pointInfo": [["GM1.Online", 2, "10001", "bool", "A", 1], ["GM1.P", 4, "30001", "int", "ABCD", 10]]}]})";

// Runs a server on a tag database of its own for one test. The order of the members matters: the
// temporary root, the manual clock, the log capture and the port setting exist before the
// constructor body starts the server, and go only after the destructor body has stopped it. param
// has to live as long, since the server is given its address.
struct ServerRig {
  vb::test::TempRoot root;
  vb::ScopedManualClock clk;
  vb::LogCapture log;
  // Port 0 lets the kernel choose a free port, so no test needs the 502 of the map. Clients ask
  // modbus_tcp_ser_port() for the real number.
  vb::test::ScopedEnv port_env{"VANTOR_MODBUS_TCP_PORT", "0"};
  vantor_bridge_t *var = nullptr;
  // Both values are taken by member initializers, so they are read before the constructor body
  // raises the log level and before a test calls set_north_control.
  int saved_control = get_north_control();
  int saved_level = g_ems_log_level;
  MODBUS_SERVER_BASE_PARAM param;
  std::vector<std::unique_ptr<PeerProcess>> masters;

  // The order is tags, map file, server: the names in the map's pointInfo have to match tags of
  // the root, and the map has to be on disk before modbus_tcp_ser_init. A test with another map
  // still gets these same devices and tags.
  explicit ServerRig(const char *map = kMap) {
    g_ems_log_level = LOG_DEBUG;
    vb::event_log_reset_for_test();
    vb::tagdb::clear_root_for_test();
    var = vb::tagdb::make_root();
    device_t *ems = vb::tagdb::add_device(vb::tagdb::add_channel(var, "EMS", PROTOCOL_TYPE_EMS), "EMS", "EMS");
    for (const char *n : {"OnOff", "Limit", "S1StHour", "S1StMin", "S1EnHour", "Word", "Signed", "ModbusTcpHeartbeat"})
      vb::tagdb::add_tag(ems, n, TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    for (const char *n : {"SetPower", "Zero", "Temp"}) vb::tagdb::add_tag(ems, n, TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
    channel_t *chan = vb::tagdb::add_channel(var, "tcp", PROTOCOL_TYPE_MODBUS_TCP);
    device_t *pcs = vb::tagdb::add_device(chan, "PCS1", "PCS");
    vb::tagdb::add_tag(pcs, "Setp", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    vb::tagdb::add_tag(pcs, "Setq", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    device_t *gm = vb::tagdb::add_device(chan, "GM1", "METER");
    vb::tagdb::add_tag(gm, "Online", TYPE_TAG_INT, vb::tagdb::tag_list::sys);
    vb::tagdb::add_tag(gm, "P", TYPE_TAG_INT);
    vb::test::spit(root.path("/app/config/north/modbustcp_north_map.json"), map);
    EXPECT_NE(modbus_tcp_ser_init(&param), nullptr);
    EXPECT_EQ(modbus_tcp_ser_start(var), 0);
    // A port other than 0 is the sign that a client may connect, so the constructor waits for it
    // instead of trusting the return of the start call.
    EXPECT_TRUE(vb::test::eventually([] { return modbus_tcp_ser_port() != 0; }));
  }
  // The masters go first, then the server, and only then the tag root the server was started with.
  // Control and log level are process-wide, so they are put back for the tests that follow.
  ~ServerRig() {
    masters.clear();
    modbus_tcp_ser_stop();
    vb::tagdb::clear_root_for_test();
    set_north_control(saved_control);
    vb::event_log_reset_for_test();
    g_ems_log_level = saved_level;
  }

  PeerProcess &master() {
    // The list holds pointers, so a reference returned earlier stays good when a second master
    // makes the vector grow. Waiting for "ready" keeps a command from being sent before the script
    // can take it.
    masters.push_back(std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", kMaster, "--port", std::to_string(modbus_tcp_ser_port())}));
    EXPECT_EQ(masters.back()->wait_line("ready"), "ready");
    return *masters.back();
  }
  // One command and its answer line.
  std::string ask(PeerProcess &m, const std::string &command) {
    EXPECT_TRUE(m.send_line(command));
    return m.wait_line("", 10000);
  }
  // Puts the value straight into the read cache, with no channel or device involved. The key has
  // to be one the rig has added, because the tag is used without a check. An integer tag drops the
  // fraction of v.
  void set(const char *key, double v) {
    tag_t *t = find_tag_by_name(var, key);
    if (t->data_type == TYPE_TAG_FLOAT)
      t->read_cache.set_float(v);
    else
      t->read_cache.set_int(static_cast<int64_t>(v));
  }
  // The writes queued so far, as "key=value".
  std::vector<std::string> writes() {
    // Nothing is taken off the queues, so a later call returns the earlier writes again, followed
    // by new ones of the same channel. The order is by channel first and by queue position second,
    // not by time across channels. Each list is read under its channel's lock, as the server may
    // be adding to it.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < var->channels.size(); ++i) {
      channel_t *c = var->channels[i];
      std::lock_guard lk(c->list_rwlock);
      for (const auto &w : c->wirte_list) {
        const tag_t *t = w->pw_tag;
        char v[64];
        // With %g a float of 50.0 becomes "50", which is why the expected texts carry no decimals.
        if (t->data_type == TYPE_TAG_FLOAT)
          std::snprintf(v, sizeof v, "%g", w->w_tag.write_cache.to_float());
        else
          std::snprintf(v, sizeof v, "%lld", static_cast<long long>(w->w_tag.write_cache.to_int()));
        out.push_back(std::string(t->dev_tag_name) + "=" + v);
      }
    }
    return out;
  }
};

// A raw Modbus TCP connection for the frames pymodbus would not send.
struct RawClient {
  vb::UniqueFd fd;
  explicit RawClient(int port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The two-second limit turns a server that stays silent into a failed recv, which exchange
    // reports as "", so a missing answer cannot hang the test.
    timeval tv{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Sends the frame (MBAP with transaction 1 and the right length, then
  // pdu); the reply's PDU ("" for none).
  std::string exchange(uint8_t unit, const std::vector<uint8_t> &pdu) {
    // The length field counts the unit byte as well as the PDU: a read PDU of 5 bytes gives 6.
    // Only its low byte is filled in, so a PDU may have at most 254 bytes.
    std::vector<uint8_t> f = {0, 1, 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), unit};
    f.insert(f.end(), pdu.begin(), pdu.end());
    // MSG_NOSIGNAL makes a send on a closed connection return an error; without it SIGPIPE could
    // end the whole test program.
    if (::send(fd.get(), f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return "send failed";
    uint8_t buf[300];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // Seven bytes are the MBAP header with the unit. The test also catches 0 for a closed
    // connection and -1 for a timeout, so "" means no reply PDU without telling which.
    if (n <= 7) return "";
    return vb::test::to_hex(buf + 7, static_cast<std::size_t>(n - 7));
  }
};

TEST(ModbusNorthServer, ReadsComeFromTheTagsThroughTheImage) {
  ServerRig r;
  r.set("EMS.SetPower", 12.5);
  // The coefficient multiplies on the way out: -3 times 10 is -30, or 0xFFFFFFE2, read as the
  // registers 65535 and 65506.
  r.set("EMS.Limit", -3);
  r.set("EMS.Signed", -2);
  r.set("EMS.OnOff", 1);
  r.set("GM1.Online", 1);
  r.set("GM1.P", 7);
  PeerProcess &m = r.master();
  EXPECT_EQ(r.ask(m, "read 1 3 40001 4"), "regs 16712 0 65535 65506") << "12.5 as 0x4148 0x0000; -30 high word first";
  // -2 is 0xFFFE, or 65534. With its bytes exchanged it would read 0xFEFF, or 65279.
  EXPECT_EQ(r.ask(m, "read 1 3 40102 1"), "regs 65534") << "\"BA\" is not swapped";
  // Coil 1 is EMS.OnOff. Coil 2 lies in the table but has no row in the map, and reads 0.
  EXPECT_EQ(r.ask(m, "read 1 1 1 2"), "bits 1 0");
  EXPECT_EQ(r.ask(m, "read 162 2 10001 1"), "bits 1");
  EXPECT_EQ(r.ask(m, "read 162 4 30001 2"), "regs 0 70");
  EXPECT_EQ(r.ask(m, "read 1 3 0 2"), "exception 2") << "the holding table starts at 40001";
  EXPECT_EQ(r.ask(m, "read 9 3 40001 2"), "none") << "an unknown unit gets no answer";
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_PROGRAM, "modbus addr not supported 9"), 1);
  // The next read refreshes again.
  r.set("EMS.SetPower", -1.0);
  // -1.0 is 0xBF800000, so the first register is 0xBF80, or 49024. An image filled only once would
  // still give 16712.
  EXPECT_EQ(r.ask(m, "read 1 3 40001 2"), "regs 49024 0");
}

TEST(ModbusNorthServer, WritesReachTheTagsOnlyWhileThisInterfaceHoldsControl) {
  ServerRig r;
  PeerProcess &m = r.master();
  set_north_control(0);
  // The four registers would set SetPower to 50.0 (0x4248 0x0000) and Limit from the raw value 5.
  // The master is told the write was done although nothing is queued, so the answer alone does not
  // show that a write took effect.
  EXPECT_EQ(r.ask(m, "write16 1 40001 16968 0 0 5"), "done 16 40001");
  EXPECT_TRUE(r.writes().empty()) << "another interface holds control";
  set_north_control(1);
  // 49.97 (0x4247 0xE148) is written as 50.0.
  EXPECT_EQ(r.ask(m, "write16 1 40001 16967 57672"), "done 16 40001");
  EXPECT_EQ(r.ask(m, "write16 1 40003 0 250"), "done 16 40003") << "divided by the coefficient 10";
  // The same register value 65535 goes to an ushort row here and to a short row next, and comes
  // out as 65535 and as -1.
  EXPECT_EQ(r.ask(m, "write6 1 40101 65535"), "done 6 40101");
  EXPECT_EQ(r.ask(m, "write6 1 40102 65535"), "done 6 40102");
  EXPECT_EQ(r.ask(m, "write6 1 40001 7"), "done 6 40001") << "a one-register write to a two-register row: nothing";
  EXPECT_EQ(r.ask(m, "write5 1 1 1"), "done 5 1");
  EXPECT_EQ(r.ask(m, "write16 1 40105 0 1"), "done 16 40105");
  EXPECT_EQ(r.writes(), (std::vector<std::string>{"EMS.SetPower=50", "EMS.Limit=25", "EMS.Word=65535",
                                                   "EMS.Signed=-1", "EMS.OnOff=1", "EMS.ModbusTcpHeartbeat=1"}));
  // Each event is flattened to code|no|add, with a null text taken as empty, so that one
  // comparison checks the number, order and content of the events.
  std::vector<std::string> events;
  client_get_log_with_offset(
      -1, 1, get_all_log_num(),
      [](ONE_LOG_INFO *e, void *ctx) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(std::to_string(e->log_code) + "|" + (e->no ? e->no : "") +
                                                                 "|" + (e->add ? e->add : ""));
        return 0;
      },
      &events);
  EXPECT_EQ(events, (std::vector<std::string>{"70115|EMS|MODBUS_TCP/:SetPower/50.000000", "70115|EMS|MODBUS_TCP/:Limit/25",
                                               "70115|EMS|MODBUS_TCP/:Word/65535", "70115|EMS|MODBUS_TCP/:Signed/-1",
                                               "70115|EMS|MODBUS_TCP/:OnOff/1"}))
      << "the heartbeat records no event";
  EXPECT_GE(r.log.count(vb::LOG_STREAM_NORTH_MODBUS, "Received MODBUS: 00 "), 1);
}

TEST(ModbusNorthServer, APlanWriteOnTheEmsUnitAppliesEveryPairAndSavesThePlan) {
  ServerRig r;
  const int saved_segments = get_pcs_ctrl_var()->tou_max_num;
  get_pcs_ctrl_var()->tou_max_num = 1;
  // A destructor puts the segment count back, because a failing ASSERT leaves the test function at
  // once and would skip a plain assignment at its end.
  struct restore {
    int n;
    ~restore() { get_pcs_ctrl_var()->tou_max_num = n; }
  } restore_segments{saved_segments};
  set_north_control(1);
  PeerProcess &m = r.master();
  // Six registers make three int pairs, high word first: 0 8 at 40015, 0 30 at 40017 and 0 18 at
  // 40019.
  EXPECT_EQ(r.ask(m, "write16 1 40015 0 8 0 30 0 18"), "done 16 40015");
  EXPECT_EQ(r.writes(), (std::vector<std::string>{"EMS.S1StHour=8", "EMS.S1StMin=30", "EMS.S1EnHour=18"}));
  // The plan of control index 1 holds what was written, though the "EMS"
  // channel has not carried the writes out yet.
  vb::JsonPtr plan(cJSON_Parse(vb::test::slurp(r.root.path("/app/config/north/mqtt_north_plan_channel1.json")).c_str()));
  ASSERT_TRUE(plan);
  EXPECT_EQ(cJSON_GetArraySize(plan.get()), 366);
  const cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetArrayItem(plan.get(), 0), "Schedule"), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItem(first, "StartTime")->valuestring, "08:30");
  // The map has no row for an end minute, and the end time comes out on the full hour.
  EXPECT_STREQ(cJSON_GetObjectItem(first, "EndTime")->valuestring, "18:00");
  // Counts over the whole event log and not since the last call, so an unchanged 1 after the
  // second write means that write added none.
  auto plan_events = [] {
    int n = 0;
    client_get_log_with_offset(
        -1, 1, get_all_log_num(),
        [](ONE_LOG_INFO *e, void *ctx) {
          if (e->log_code == LOG_CODE_NORTH_MQTT_WRITE_PLAN) ++*static_cast<int *>(ctx);
          return 0;
        },
        &n);
    return n;
  };
  EXPECT_EQ(plan_events(), 1);
  // The same to the PCS unit applies its pairs but is no plan write.
  EXPECT_EQ(r.ask(m, "write16 2 40015 0 1 0 2 0 3"), "done 16 40015");
  EXPECT_EQ(plan_events(), 1);
  EXPECT_EQ(r.writes().size(), 5u);
}

TEST(ModbusNorthServer, RequestsThatDoNotAgreeChangeNoTagAndTheServerGoesOn) {
  ServerRig r;
  set_north_control(1);
  RawClient c(modbus_tcp_ser_port());
  struct row {
    const char *what;
    std::vector<uint8_t> pdu;
    const char *reply;  // PDU hex
  };
  // In these PDUs 0x9c41 is the address 40001. A refusal is the function code plus 0x80 and then
  // the exception code, so FC16 refused with code 3 reads 9003.
  const std::vector<row> rows = {
      {"FC5 with 0x1234", {0x05, 0x00, 0x01, 0x12, 0x34}, "8503"},
      {"FC16 whose quantity disagrees with its byte count", {0x10, 0x9c, 0x41, 0x00, 0x02, 0x02, 0x00, 0x01}, "9003"},
      {"FC16 of 124 registers", [] {
         // The 246 data bytes are those of 123 registers, the most FC16 may carry. The PDU is thus
         // 6 + 246 = 252 bytes, within the Modbus limit of 253, while the quantity of 124 is over
         // its own.
         std::vector<uint8_t> p = {0x10, 0x9c, 0x41, 0x00, 124, 246};
         p.resize(p.size() + 246, 0);
         return p;
       }(), "9003"},
      {"FC16 of a float that is not a number", {0x10, 0x9c, 0x41, 0x00, 0x02, 0x04, 0x7f, 0xc0, 0x00, 0x00}, "10 9c410002"},
      {"FC6 outside the table", {0x06, 0x00, 0x05, 0x00, 0x01}, "8602"},
  };
  for (const row &x : rows) {
    SCOPED_TRACE(x.what);
    std::string want = x.reply;
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    // The rows share one connection, so each exchange after the first also shows that the request
    // before it did not cost the client its connection.
    EXPECT_EQ(c.exchange(1, x.pdu), want);
  }
  EXPECT_TRUE(r.writes().empty());
  EXPECT_EQ(r.log.count(vb::LOG_STREAM_PROGRAM, "modbus write of EMS.SetPower: the value is not a number"), 1);
  // A long write is logged in hexadecimal, cut at 255 characters.
  bool cut = false;
  for (const auto &l : r.log.lines(vb::LOG_STREAM_NORTH_MODBUS)) {
    // The marker is 17 characters long, hence the 17 taken off below. The frame of the
    // 124-register row has 7 + 252 = 259 bytes, whose hexadecimal is well over 255 characters.
    const auto at = l.text.find("Received MODBUS: ");
    if (at != std::string::npos && l.text.size() - at - 17 == 255) cut = true;
  }
  EXPECT_TRUE(cut);
  // A truncated frame: the connection goes, the server stays.
  {
    RawClient t(modbus_tcp_ser_port());
    // The header announces 6 bytes after the length field but only the unit and the function code
    // follow. Leaving the block closes the socket, so the stream ends inside the frame.
    const std::vector<uint8_t> half = {0, 1, 0, 0, 0, 6, 1, 0x03};
    ASSERT_EQ(::send(t.fd.get(), half.data(), half.size(), MSG_NOSIGNAL), 8);
  }
  PeerProcess &m = r.master();
  EXPECT_EQ(r.ask(m, "read 1 3 40001 2"), "regs 0 0");
}

TEST(ModbusNorthServer, ASilentClientIsClosedAfterSixtySecondsAndTwoClientsAreServedInTurn) {
  ServerRig r;
  RawClient a(modbus_tcp_ser_port());
  RawClient b(modbus_tcp_ser_port());
  const std::vector<uint8_t> read = {0x03, 0x9c, 0x41, 0x00, 0x02};
  // Taking turns for three rounds shows that neither open connection keeps the other from being
  // answered.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.exchange(1, read), "030400000000");
    EXPECT_EQ(b.exchange(1, read), "030400000000");
  }
  // b speaks again at 50 s; a is silent from 0.
  for (int s = 0; s < 50; s += 5) r.clk->advance(5000);
  EXPECT_EQ(b.exchange(1, read), "030400000000");
  for (int s = 50; s < 70; s += 5) r.clk->advance(5000);
  EXPECT_TRUE(vb::test::eventually(
      [&] { return r.log.count(vb::LOG_STREAM_PROGRAM, "timeout (idle for") == 1; }));
  uint8_t buf[8];
  // 0 is the end of the stream. A connection still open would run into the receive timeout and
  // give -1.
  EXPECT_EQ(::recv(a.fd.get(), buf, sizeof buf, 0), 0) << "a is closed";
  EXPECT_EQ(b.exchange(1, read), "030400000000") << "b, silent 20 s, stays";
}

}  // namespace

namespace {

TEST(ModbusNorthServer, AMasterOutsideTheAllowedOnesIsClosed) {
  vb::test::ScopedEnv allow("VANTOR_MODBUS_TCP_ALLOW", "127.0.0.9,10.0.0.2");
  ServerRig r;
  RawClient c(modbus_tcp_ser_port());
  EXPECT_EQ(c.exchange(1, {0x03, 0x9c, 0x41, 0x00, 0x02}), "") << "closed without an answer";
  // An empty reply could also be a timeout, so the refusal itself is proved by the log line.
  EXPECT_TRUE(vb::test::eventually([&] {
    return r.log.count(vb::LOG_STREAM_PROGRAM, "modbus tcp connection from 127.0.0.1 refused") == 1;
  }));
}

}  // namespace
