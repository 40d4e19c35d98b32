// The engine's stations against peers written from the standard: the
// scripted outstation (tests/peers/iec104_outstation.py) for the client and
// the scripted master (tests/peers/iec104_master.py) for the server, on free
// loopback ports. The engine runs on the injected clock; the peers answer at
// once in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "modbus/peer_process.h"
#include "platform/clock.h"
#include "station_rig.h"

namespace vb::test::iec104 {
namespace {

using vb::test::modbus::PeerProcess;

// VB_SOURCE_DIR has to come from the build; the scripts run from the source tree, which must
// therefore be there when the test runs.
const std::string kOutstation = std::string(VB_SOURCE_DIR) + "/tests/peers/iec104_outstation.py";
const std::string kMaster = std::string(VB_SOURCE_DIR) + "/tests/peers/iec104_master.py";

// Reads the number behind the 8 characters of the key, its colon and the space; stoi stops at the
// first character that is not a digit. Returns 0 when the key is missing, which the rigs check
// before they use the port.
uint16_t ready_port(PeerProcess &p) {
  const std::string line = p.wait_line("ready ");
  const auto at = line.find("\"port\": ");
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(line.substr(at + 8)));
}

// A command whose effect the test then reads from the peer's output goes by
// send_line, not command(): the effect's line may come before the "ok" line,
// and command() would skip past it.

// The ASDU of the peer's next "rx NS NR HEX" line ("" when none comes).
std::string next_rx(PeerProcess &p) {
  const std::string line = p.wait_line("rx ", 10000);
  // The hex is the last field, so the search goes from the end: "rx 0 1 6401" gives "6401".
  const auto at = line.rfind(' ');
  return at == std::string::npos ? "" : line.substr(at + 1);
}

std::string hex(std::span<const uint8_t> bytes) { return vb::test::to_hex(bytes.data(), bytes.size()); }

// ---- the engine's client and the outstation ----------------------------------

struct OutstationRig {
  // Members are built in this order and destroyed in reverse. The clock must be in place before
  // the client starts to use it and must outlast it.
  ScopedManualClock clk;
  PeerProcess peer{{kOutstation}};
  // Declared before the client because the client's handlers write into it from the connection's
  // thread; it must still exist while the client shuts down.
  ClientRecord rec;
  std::unique_ptr<Client> client;
  // The initialiser reads from peer, so this member has to stay below it.
  const uint16_t port = ready_port(peer);  // read before any command's answer

  // Connects; with start, starts data transfer from the opened handler.
  void connect(bool start = true) {
    ASSERT_NE(port, 0);
    client = std::make_unique<Client>(loopback_client(port));
    // The lambda and nullptr have no common type, so the lambda is wrapped in std::function by
    // hand. An empty function makes attach() skip the call.
    rec.attach(*client, start ? std::function<void(Client &)>([](Client &c) { c.start_dt(); }) : nullptr);
    ASSERT_TRUE(client->connect());
    // attach() records Opened after running the callback, so start_dt() has already been called
    // when this wait ends.
    ASSERT_TRUE(rec.wait_event(ClientEvent::Opened));
    ASSERT_EQ(peer.wait_line("connected"), "connected");
    // The STARTDT con and the peer's line for the act can't come unless the act was sent, so a
    // test that starts by itself leaves here.
    if (!start) return;
    ASSERT_TRUE(rec.wait_event(ClientEvent::StartDtCon));
    ASSERT_EQ(peer.wait_line("u STARTDT_ACT"), "u STARTDT_ACT");
  }
  // The link closes within t1 of the act: not before, at once after.
  void expect_closed_after_t1() {
    // Counts from the clock's present time, so the act must already be sent. Callers make sure of
    // that by waiting for the peer's line about it before they call this.
    clk->advance(LinkSettings{}.t1_ms - 1);
    // A close that must not happen can't be waited for. The pause gives the connection's thread
    // real time to close too early; the injected clock does not move.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.count(ClientEvent::Closed), 0);
    clk->advance(1);
    EXPECT_TRUE(rec.wait_event(ClientEvent::Closed));
    EXPECT_EQ(peer.wait_line("closed"), "closed");
  }
};

// Fields not named here keep their defaults. Whole objects are compared later, so these must agree
// with what the parser yields.
Cp56Time cp56(uint16_t ms, uint8_t minute, uint8_t hour, uint8_t day, uint8_t month, uint8_t year) {
  Cp56Time t;
  t.ms = ms;
  t.minute = minute;
  t.hour = hour;
  t.day = day;
  t.month = month;
  t.year = year;
  return t;
}

// The monitoring types of the outstation's table.
constexpr uint8_t kMonitorTypes[] = {M_SP_NA_1, M_DP_NA_1, M_ME_NA_1, M_ME_NB_1, M_ME_NC_1,
                                     M_IT_NA_1, M_SP_TB_1, M_ME_TE_1, M_ME_TF_1};

// Object j of the outstation's monitoring table.
InfoObject table_object(uint8_t type, int j, uint32_t ioa) {
  // The values must equal those in the outstation's script. Each array has three entries, so j
  // must be 0, 1 or 2.
  static const int16_t nva[] = {16384, -32768, 32767};
  static const int16_t sva[] = {1234, -1234, 32767};
  static const float flt[] = {12.5f, -0.25f, 1e6f};
  static const int32_t bcr[] = {100000, -5, 0};
  InfoObject o;
  o.ioa = ioa;
  const Cp56Time t = cp56(5678, 4, 3, 2, 1, 26);
  switch (type) {
    // A time-tagged type is its plain counterpart plus the time, so it sets the time and falls
    // through to the shared case.
    case M_SP_TB_1: o.time = t; [[fallthrough]];
    // Objects 0 and 2 are off and 1 is on; object 2 is also marked invalid, so that a quality bit
    // is tested as well.
    case M_SP_NA_1: o.on = j & 1; o.quality = j == 2 ? kQualityInvalid : 0; break;
    // Gives 1, 2 and 3 for j = 0, 1 and 2, leaving out the value 0.
    case M_DP_NA_1: o.dpi = static_cast<uint8_t>(j % 3 + 1); break;
    // The normalised value is kept as its raw 16-bit number: 16384 stands for 16384 / 32768 = 0.5.
    case M_ME_NA_1: o.value = nva[j]; o.quality = j == 1 ? kQualityOverflow : 0; break;
    case M_ME_TE_1: o.time = t; [[fallthrough]];
    case M_ME_NB_1: o.value = sva[j]; break;
    case M_ME_TF_1: o.time = t; [[fallthrough]];
    case M_ME_NC_1: o.fvalue = flt[j]; o.quality = j == 2 ? kQualityBlocked : 0; break;
    case M_IT_NA_1: o.counter = bcr[j]; o.seq = static_cast<uint8_t>(j); break;
  }
  return o;
}

TEST(Iec104Peers, TheClientStartsDataTransferAndReceivesEveryMonitoringTypeInBothForms) {
  OutstationRig r;
  r.connect();
  EXPECT_TRUE(r.client->started());
  ASSERT_TRUE(r.peer.command("monitor 7"));
  const auto &types = kMonitorTypes;
  // Two ASDUs per type, 18 in all. The wait also keeps the indexes below within range.
  ASSERT_TRUE(r.rec.wait_asdus(2 * std::size(types)));
  const auto got = r.rec.asdus();
  for (std::size_t i = 0; i < std::size(types); ++i) {
    SCOPED_TRACE(type_name(types[i]));
    Asdu sq0;
    sq0.type = types[i];
    sq0.cause = kCotSpontaneous;
    sq0.common_address = 7;
    // The addresses 1001 and 1003 leave a gap, so each object must carry its own address.
    sq0.objects = {table_object(types[i], 0, 1001), table_object(types[i], 1, 1003)};
    Asdu sq1 = sq0;
    sq1.sequence = true;
    // In the sequence form only the first address is sent, and the receiver counts up from it:
    // 2001 yields 2002 and 2003.
    sq1.objects = {table_object(types[i], 0, 2001), table_object(types[i], 1, 2002), table_object(types[i], 2, 2003)};
    EXPECT_EQ(got[2 * i], sq0);
    EXPECT_EQ(got[2 * i + 1], sq1);
  }
}

TEST(Iec104Peers, InterrogationsAndCommandsReachTheOutstationAsTheStandardHasThem) {
  OutstationRig r;
  r.connect();
  struct Case {
    const char *what;
    std::function<SendResult(Client &)> send;
    // The complete ASDU in hex. Multi-octet fields go low octet first: common address 7 is 0700,
    // object address 0x123456 is 563412, -2 is feff and 12.5 is 00004841.
    const char *asdu;
  };
  const std::vector<Case> cases = {
      {"general interrogation", [](Client &c) { return c.interrogation(7); }, "64010600070000000014"},
      {"group 1 interrogation", [](Client &c) { return c.interrogation(7, 21); }, "64010600070000000015"},
      {"counter interrogation", [](Client &c) { return c.counter_interrogation(7); }, "65010600070000000005"},
      {"single command on", [](Client &c) { return c.single_command(7, 0x123456, true); }, "2d010600070056341201"},
      {"normalised set-point 0.5", [](Client &c) { return c.setpoint_normalised(7, 100, 0.5); },
       "300106000700640000004000"},
      {"scaled set-point -2", [](Client &c) { return c.setpoint_scaled(7, 101, -2); }, "310106000700650000feff00"},
      {"float set-point 12.5", [](Client &c) { return c.setpoint_float(7, 102, 12.5f); },
       "3201060007006600000000484100"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.send(*r.client), SendResult::Accepted);
    // Waiting for each line before the next send ties it to its own case.
    EXPECT_EQ(next_rx(r.peer), c.asdu);
  }
  // Every one confirmed (cause 7), the interrogations also terminated (10).
  ASSERT_TRUE(r.rec.wait_asdus(cases.size() + 3));
  // Seven commands give seven confirmations, and the three interrogations add one termination
  // each: ten ASDUs.
  int cons = 0, terms = 0;
  for (const Asdu &a : r.rec.asdus()) {
    cons += a.cause == kCotActivationCon;
    terms += a.cause == kCotActivationTermination;
  }
  EXPECT_EQ(cons, static_cast<int>(cases.size()));
  EXPECT_EQ(terms, 3);
}

TEST(Iec104Peers, TheClientClosesOnTheOutstationsBadFrames) {
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"a length of 3", "raw 680301000000"},
      {"a start byte of 0x67", "raw 670401000000"},
      {"an unknown U function", "raw 68040f000000"},
      {"a STOPDT act, which only the client sends", "raw 680413000000"},
      {"an N(R) for I-frames never sent", "bad nr"},
  };
  for (const auto &[what, command] : cases) {
    SCOPED_TRACE(what);
    // Every case ends with a closed link, so each needs a new peer and a new client.
    OutstationRig r;
    r.connect();
    ASSERT_TRUE(r.peer.send_line(command));
    EXPECT_TRUE(r.rec.wait_event(ClientEvent::Closed));
    EXPECT_EQ(r.peer.wait_line("closed"), "closed");
    EXPECT_EQ(r.client->interrogation(7), SendResult::Closed);
  }
}

TEST(Iec104Peers, TheThirteenthUnacknowledgedIFrameIsRefusedUntilTheSFrame) {
  OutstationRig r;
  // Set before connecting, so that the outstation withholds its acknowledgements from the first
  // I-frame on.
  ASSERT_TRUE(r.peer.command("mode hold"));
  r.connect();
  for (int i = 0; i < 12; ++i) ASSERT_EQ(r.client->interrogation(7), SendResult::Accepted) << i;
  EXPECT_EQ(r.client->interrogation(7), SendResult::WindowFull);
  // Shows that all twelve frames reached the peer, and that the refused thirteenth was not needed
  // to push them out.
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(next_rx(r.peer).empty()) << "12 sent";
  EXPECT_EQ(r.client->single_command(7, 1, true), SendResult::WindowFull);
  ASSERT_TRUE(r.peer.command("ack"));
  // The S-frame is handled on the connection's thread at some later moment, so the send is tried
  // again until the window has room; a refused try sends nothing.
  EXPECT_TRUE(eventually([&] { return r.client->interrogation(7) == SendResult::Accepted; }));
}

TEST(Iec104Peers, AnUnconfirmedStartDtActClosesAfterT1) {
  OutstationRig r;
  ASSERT_TRUE(r.peer.command("mode silent"));
  // A normal connect() would wait for a STARTDT con that a silent outstation never sends.
  r.connect(false);
  ASSERT_TRUE(r.client->start_dt());
  ASSERT_EQ(r.peer.wait_line("u STARTDT_ACT"), "u STARTDT_ACT");
  r.expect_closed_after_t1();
  EXPECT_EQ(r.rec.count(ClientEvent::StartDtCon), 0);
}

TEST(Iec104Peers, AnUnconfirmedTestFrActClosesAfterT1) {
  OutstationRig r;
  r.connect();
  // Silenced only now, because connect() needs the STARTDT con first.
  ASSERT_TRUE(r.peer.command("mode silent"));
  // The clock has stood still since the connection opened, so a single step of t3 makes the idle
  // timer due.
  r.clk->advance(LinkSettings{}.t3_ms);
  ASSERT_EQ(r.peer.wait_line("u TESTFR_ACT"), "u TESTFR_ACT");
  r.expect_closed_after_t1();
}

TEST(Iec104Peers, AStopDtConIsReportedWheneverItArrives) {
  OutstationRig r;
  r.connect();
  ASSERT_TRUE(r.peer.command("raw 680423000000"));  // not asked for
  ASSERT_TRUE(r.rec.wait_event(ClientEvent::StopDtCon));
  EXPECT_FALSE(r.client->started());
  EXPECT_EQ(r.client->interrogation(7), SendResult::NotStarted);
  ASSERT_TRUE(r.client->start_dt()) << "data transfer starts again on the same connection";
  // The record keeps all events, and connect() already brought one con, so only a second one
  // proves the restart.
  EXPECT_TRUE(r.rec.wait_event(ClientEvent::StartDtCon, 2));
  EXPECT_EQ(r.client->interrogation(7), SendResult::Accepted);
}

// ---- the engine's server and the master --------------------------------------

Cp56Time handler_time() { return cp56(1234, 30, 12, 15, 6, 26); }

// Destruction runs in reverse: first the master process, then the server, then the events and the
// mutex that its handler uses, and last the clock.
struct MasterRig {
  ScopedManualClock clk;
  std::mutex mu;
  std::vector<ServerEvent> events;  // outlives the server, whose handler writes it
  Server server{loopback_server()};
  std::unique_ptr<PeerProcess> master;

  MasterRig() {
    server.set_event_handler([this](StationConnection &, ServerEvent e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    });
    server.set_interrogation_handler([](StationConnection &sc, const Asdu &a, std::span<const uint8_t> bytes) {
      // Anything but a station interrogation is confirmed negatively and ends there, with neither
      // data nor a termination.
      if (a.objects.at(0).qualifier != kQoiStation) return sc.answer(bytes, kCotActivationCon, true);
      // The order is part of the exchange: confirmation, then data, then termination. The master's
      // test reads the three lines in just this order.
      sc.answer(bytes, kCotActivationCon);
      AsduBuilder data(M_ME_NC_1, kCotInterrogatedByStation, a.common_address, a.originator);
      InfoObject o;
      o.ioa = 500;
      o.fvalue = 1.5f;
      data.add(o);
      o.ioa = 501;
      o.fvalue = -2.0f;
      data.add(o);
      sc.send(data.take());
      return sc.answer(bytes, kCotActivationTermination);
    });
    server.set_clock_sync_handler([](StationConnection &, const Asdu &, Cp56Time &t) {
      // Overwrites the time passed by reference; the confirmation then carries this value in place
      // of the one the master sent.
      t = handler_time();
      return true;
    });
    server.set_asdu_handler([](StationConnection &sc, const Asdu &a, std::span<const uint8_t> bytes) {
      // Only a single command is accepted. For other types the handler returns false, and the
      // server itself sends the negative reply for an unknown type.
      return a.type == C_SC_NA_1 && sc.answer(bytes, kCotActivationCon);
    });
  }
  void start() {
    // The server is set up with port 0, so its real port is known only after start(); the master
    // can't be launched before.
    ASSERT_TRUE(server.start());
    master = std::make_unique<PeerProcess>(std::vector<std::string>{kMaster, "--port", std::to_string(server.port())});
    ASSERT_NE(ready_port(*master), 0);
    ASSERT_TRUE(master->send_line("startdt"));
    // From here on data transfer runs, and either side may send I-frames.
    ASSERT_EQ(master->wait_line("u STARTDT_CON"), "u STARTDT_CON");
  }
  // Events are never removed, so this finds one that came before the call as well. It proves that
  // the event happened, not when or how often.
  bool saw(ServerEvent e) {
    return eventually([&] {
      std::lock_guard lk(mu);
      return std::find(events.begin(), events.end(), e) != events.end();
    });
  }
};

TEST(Iec104Peers, TheMasterGetsTheServersConfirmationsDataAndTerminations) {
  MasterRig r;
  r.start();
  EXPECT_TRUE(r.saw(ServerEvent::Opened));
  EXPECT_TRUE(r.saw(ServerEvent::Activated));

  ASSERT_TRUE(r.master->send_line("gi 1"));
  EXPECT_EQ(next_rx(*r.master), "64010700010000000014");
  // Object address 500 is f40100 and 1.5 is 0000c03f; then 501 is f50100 and -2.0 is 000000c0.
  EXPECT_EQ(next_rx(*r.master), "0d0214000100f401000000c03f00f50100000000c000");
  EXPECT_EQ(next_rx(*r.master), "64010a00010000000014");

  ASSERT_TRUE(r.master->send_line("gi 1 21"));
  // The cause octet 47 is the confirmation, 7, plus the negative bit, 0x40.
  EXPECT_EQ(next_rx(*r.master), "64014700010000000015") << "a group interrogation is refused";

  ASSERT_TRUE(r.master->send_line("clock 1"));
  std::vector<uint8_t> clock_con = clock_sync(1, handler_time(), kCotActivationCon);
  EXPECT_EQ(next_rx(*r.master), hex(clock_con)) << "the confirmation carries the handler's time";

  ASSERT_TRUE(r.master->send_line("send 2d010600010010000001"));
  EXPECT_EQ(next_rx(*r.master), "2d010700010010000001");
  ASSERT_TRUE(r.master->send_line("send 3a010600010010000001020304"));
  // 6c is 0x40 + 44, and the rest of the command comes back unchanged.
  EXPECT_EQ(next_rx(*r.master), "3a016c00010010000001020304") << "unknown type: cause 44, negative";

  // Queued on the server from the test's thread, not sent as an answer from within a handler.
  ASSERT_EQ(r.server.enqueue(single_command(1, 7, true)), 1);
  EXPECT_EQ(next_rx(*r.master), hex(single_command(1, 7, true)));

  ASSERT_TRUE(r.master->send_line("stopdt"));
  // The link withholds this con until its I-frames are acknowledged, so it also shows that the
  // master acknowledged them.
  EXPECT_EQ(r.master->wait_line("u STOPDT_CON"), "u STOPDT_CON");
  EXPECT_TRUE(r.saw(ServerEvent::Deactivated));
}

TEST(Iec104Peers, TheServerClosesOnTheMastersBadFrames) {
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"a length of 3", "raw 680301000000"},
      {"an unknown U function", "raw 68040f000000"},
      {"a STARTDT con, which only the server sends", "raw 68040b000000"},
      {"an N(R) for I-frames never sent", "bad nr"},
  };
  for (const auto &[what, command] : cases) {
    SCOPED_TRACE(what);
    MasterRig r;
    r.start();
    // Makes sure the connection has been counted; otherwise the check for 0 at the end could pass
    // without a close.
    ASSERT_TRUE(eventually([&] { return r.server.open_connections() == 1; }));
    ASSERT_TRUE(r.master->send_line(command));
    EXPECT_EQ(r.master->wait_line("closed"), "closed");
    EXPECT_TRUE(r.saw(ServerEvent::Closed));
    EXPECT_TRUE(eventually([&] { return r.server.open_connections() == 0; }));
  }
}

// Every type the codec builds, each through the station that sends it: the
// commands from the client to the outstation, the monitoring types from the
// server to the master; each arrives as built. The ports and a summary of
// each ASDU are recorded as test properties, so that
// tests/integration/iec104_tshark_test.sh can check Wireshark's reading of
// a capture of this run.
TEST(Iec104Peers, EveryTypeTheCodecBuildsGoesOutAsBuilt) {
  // Numbers the properties across both halves of the test, so that no name is used twice and
  // overwrites an earlier one.
  int recorded = 0;
  auto expect_on_wire = [&](std::span<const uint8_t> bytes) {
    Asdu a;
    std::string why;
    // A failure returns from the lambda only, so that ASDU goes unrecorded while the test
    // continues.
    ASSERT_TRUE(parse_asdu(bytes, a, why)) << why;
    ::testing::Test::RecordProperty("iec104_asdu_" + std::to_string(recorded++),
                                    std::to_string(a.type) + " " + std::to_string(a.count()) + " " +
                                        std::to_string(a.sequence) + " " + std::to_string(a.cause) + " " +
                                        std::to_string(a.common_address));
  };

  {  // one rig (and its clock) at a time
    OutstationRig out;
    out.connect();
    ::testing::Test::RecordProperty("iec104_port_client", out.port);
    // The double command is put together with the builder, while the other commands come from
    // ready-made functions.
    AsduBuilder dc(C_DC_NA_1, kCotActivation, 7);
    InfoObject dco;
    dco.ioa = 300;
    dco.dpi = 2;
    dc.add(dco);
    const std::vector<std::vector<uint8_t>> commands = {
        interrogation(7),           counter_interrogation(7),          single_command(7, 200, false, 1),
        dc.take(),                  setpoint_normalised(7, 301, -0.25), setpoint_scaled(7, 302, 32767),
        setpoint_float(7, 303, -1.5f), clock_sync(7, Cp56Time::from_epoch_ms(out.clk->epoch_ms())),
    };
    for (const auto &c : commands) {
      ASSERT_EQ(out.client->send_asdu(c), SendResult::Accepted);
      // Each ASDU must arrive before the next is sent, so a mismatch points at the one that caused
      // it.
      EXPECT_EQ(next_rx(out.peer), hex(c));
      expect_on_wire(c);
    }
  }

  MasterRig m;
  m.start();
  ::testing::Test::RecordProperty("iec104_port_server", m.server.port());
  std::vector<std::vector<uint8_t>> monitoring;
  for (uint8_t t : kMonitorTypes)
    for (bool sq : {false, true}) {
      AsduBuilder b(t, kCotSpontaneous, 3, 0, sq);
      // The sequence form needs consecutive addresses, 3000 to 3002; the other form gets 4000,
      // 4002 and 4004, whose gaps only separate addresses can express.
      for (int j = 0; j < 3; ++j)
        ASSERT_TRUE(b.add(table_object(t, j, static_cast<uint32_t>(sq ? 3000 + j : 4000 + 2 * j))));
      monitoring.push_back(b.take());
    }
  AsduBuilder ei(M_EI_NA_1, kCotInitialised, 3);
  ei.add(InfoObject{});
  monitoring.push_back(ei.take());
  // Nine types in two forms plus the end of initialisation make 19 ASDUs, sent one at a time.
  for (const auto &a : monitoring) {
    ASSERT_EQ(m.server.enqueue(a), 1);
    EXPECT_EQ(next_rx(*m.master), hex(a));
    expect_on_wire(a);
  }
}

}  // namespace
}  // namespace vb::test::iec104
