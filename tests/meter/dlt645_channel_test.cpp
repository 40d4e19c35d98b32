// The DL/T 645 channel against the meter simulator on pseudo-terminals
// that the board's RS485 ports reach (and over TCP): the tags follow the
// meter in both editions, timeouts and abnormal replies count as they
// should, writes reach the clock-sync adapter only, a lost connection
// ends the call; an unsynced device is probed every 30 s (manual clock);
// replies go out on the group channel and other cabinets' replies come
// in through "NetGetDltTask" (a socketpair stands in for the group
// transport).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/readiness.h"
#include "meter/dlt645_channel.h"
#include "meter/dlt645_discovery.h"
#include "meter/meter_site.h"
#include "meter/modbus_channel.h"
#include "meter/raw_frames.h"
#include "modbus/peer_process.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/device.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

using vb::test::dev_entry;
using vb::test::Site;
using vb::test::modbus::PeerProcess;
using vb::test::pty_of;

namespace {

const std::string kSim = std::string(VB_SOURCE_DIR) + "/tests/peers/dlt645_sim.py";
constexpr const char *kMeterAddr = "000000123456";
const uint8_t kMeterBcd[6] = {0x56, 0x34, 0x12, 0x00, 0x00, 0x00};
constexpr vb::test::Mac kOwn = {0x02, 0x00, 0x00, 0x00, 0x00, 0x66};
constexpr vb::test::Mac kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x55};
constexpr const char *kGroup = "G645";
const std::string kShare = std::string(kGroup) + "-SUBDLT645";

// Voltages (three values, the template takes indices 0, 1 and 3), a signed
// current with 3 places, a signed power without places, the energy (pos 2,
// read-only and read-write tags) polled round robin.
const char kMeterTpl[] = R"({"info":{"protocol":["dlt645_2007"],"model":"DTSD","vendor":"M","adapter":"dlt645"},
  "poll_list":[{"scan_rate":200,"prot":["0x02010100","unsigned",1,2]},
               {"scan_rate":200,"prot":["0x02020100","signed",3,3]},
               {"scan_rate":200,"prot":["0x02030000","signed",0,3]},
               {"scan_rate":0,"prot":["0x00010000","unsigned",2,4]}],
  "read_reg":[{"tag":"Ua","type":"float","scale":1,"prot":["0x02010100",0]},
              {"tag":"Ub","type":"float","scale":1,"prot":["0x02010100",1]},
              {"tag":"Ud","type":"float","scale":1,"prot":["0x02010100",3]},
              {"tag":"Ia","type":"float","scale":1,"prot":["0x02020100",0]},
              {"tag":"P","type":"int","scale":1,"prot":["0x02030000",0]},
              {"tag":"Ep","type":"float","scale":1,"prot":["0x00010000",0]}],
  "write_reg":[{"tag":"EpSet","type":"float","scale":1,"prot":["0x00010000",0]}]})";
const std::vector<std::string> kMeterValues = {"--value", "02010100=2:1:u:220.1,221.0,219.9",
                                               "--value", "02800002=2:2:u:50.01",
                                               "--value", "02020100=3:3:s:-1.5",
                                               "--value", "02030000=3:0:s:-12345",
                                               "--value", "00010000=4:2:u:785634.12"};

const char kOldTpl[] = R"({"info":{"protocol":["dlt645_1997"],"model":"DT97","vendor":"M","adapter":"dlt645"},
  "poll_list":[{"scan_rate":200,"prot":["0x9010","unsigned",2,4]}],
  "read_reg":[{"tag":"E","type":"float","scale":1,"prot":["0x9010",0]}]})";

// One interval block every 100 ms.
const char kOneBlockTpl[] = R"({"info":{"protocol":["dlt645_2007"],"model":"ONE","vendor":"M","adapter":"dlt645"},
  "poll_list":[{"scan_rate":100,"prot":["0x02010100","unsigned",1,2]}],
  "read_reg":[{"tag":"Ua","type":"float","scale":1,"prot":["0x02010100",0]}]})";

// One interval block every 5 s.
const char kSlowTpl[] = R"({"info":{"protocol":["dlt645_2007"],"model":"SLOW","vendor":"M","adapter":"dlt645"},
  "poll_list":[{"scan_rate":5000,"prot":["0x02010100","unsigned",1,2]}],
  "read_reg":[{"tag":"Ua","type":"float","scale":1,"prot":["0x02010100",0]}]})";

// An item the meter lacks before one it has, and one round robin.
const char kGapTpl[] = R"({"info":{"protocol":["dlt645_2007"],"model":"GAP","vendor":"M","adapter":"dlt645"},
  "poll_list":[{"scan_rate":100,"prot":["0x02090000","unsigned",1,2]},
               {"scan_rate":100,"prot":["0x02010100","unsigned",1,2]},
               {"scan_rate":0,"prot":["0x020A0000","unsigned",1,2]}],
  "read_reg":[{"tag":"Missing","type":"float","scale":1,"prot":["0x02090000",0]},
              {"tag":"Ua","type":"float","scale":1,"prot":["0x02010100",0]},
              {"tag":"Gone","type":"float","scale":1,"prot":["0x020A0000",0]}]})";

// A PV meter's frequency, its one interval block.
const char kPvTpl[] = R"({"info":{"protocol":["dlt645_2007"],"model":"PV","vendor":"M","adapter":"dlt645"},
  "poll_list":[{"scan_rate":200,"prot":["0x02800002","unsigned",2,2]}],
  "read_reg":[{"tag":"F","type":"float","scale":1,"prot":["0x02800002",0]}]})";

int tcp_of(PeerProcess &sim) {
  const std::string ready = sim.wait_line("ready ");
  const std::size_t at = ready.find("\"tcp\": ");
  return at == std::string::npos ? -1 : std::atoi(ready.c_str() + at + 7);
}

std::vector<std::string> sim_args(const std::vector<std::string> &more) {
  std::vector<std::string> a = {"/usr/bin/python3", kSim, "--addr", kMeterAddr, "--pty"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

std::string entry(const std::string &no, const std::string &chan, const std::string &tmpl, const std::string &addr,
                  const std::string &more = "", const std::string &protocol = "dlt645_2007") {
  return vb::test::meter_entry(no, chan, protocol, tmpl, addr, more);
}

// The meter site with this file's templates.
struct Dlt645Site : vb::test::MeterSite {
  Dlt645Site() : MeterSite(kGroup) {
    for (auto [name, text] : {std::pair{"meter.json", kMeterTpl}, {"old.json", kOldTpl}, {"one.json", kOneBlockTpl},
                              {"gap.json", kGapTpl}, {"pv.json", kPvTpl}, {"slow.json", kSlowTpl}})
      site.write_template(name, text);
  }
};

std::string init_line(const std::string &chan) { return "dlt645_proto_init success, in the channel:[" + chan + "]"; }

// A DL/T 645-2007 reply of the meter at addr to data_id with the data bytes
// (as decoded, least significant first).
std::vector<uint8_t> reply(const uint8_t addr[6], uint32_t data_id, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> f = {0x68};
  f.insert(f.end(), addr, addr + 6);
  f.push_back(0x68);
  f.push_back(0x91);
  f.push_back(static_cast<uint8_t>(4 + data.size()));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>((data_id >> (8 * i) & 0xFF) + 0x33));
  for (uint8_t b : data) f.push_back(static_cast<uint8_t>(b + 0x33));
  uint8_t sum = 0;
  for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
  f.push_back(sum);
  f.push_back(0x16);
  return f;
}

// The identifier of a 2007 reply frame.
uint32_t data_id_of(const std::vector<uint8_t> &f) {
  uint32_t id = 0;
  for (int i = 3; i >= 0; --i) id = id << 8 | static_cast<uint8_t>(f[10 + static_cast<std::size_t>(i)] - 0x33);
  return id;
}

// Waits for input on the clock in force: real polls of a millisecond until
// its time has passed, so that the read timeouts of the line run on a
// manual clock.
class ClockedReadiness final : public vb::Readiness {
 public:
  int wait_readable(int fd, int64_t timeout_ms) override {
    const uint64_t deadline = vb::clock().mono_ms() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, timeout_ms == 0 ? 0 : 1);
      if (rc != 0) return rc < 0 ? -1 : 1;
      if (vb::clock().mono_ms() >= deadline) return 0;
    }
  }
};

}  // namespace

TEST(Dlt645Channel, TagsFollowTheMeterInBothEditions) {
  Dlt645Site s;
  PeerProcess meter(sim_args(kMeterValues));
  PeerProcess old(sim_args({"--value", "9010=4:2:u:34.56"}));
  s.link(9, pty_of(meter));
  s.link(8, pty_of(old));
  const std::string timing = ",\"user_def\":\"frame_timeout=500;\"";
  s.load({entry("M07", "RS485_9", "meter.json", kMeterAddr, timing),
          entry("M97", "RS485_8", "old.json", kMeterAddr, timing, "dlt645_1997")});
  s.start("RS485_9");
  s.start("RS485_8");

  EXPECT_TRUE(s.shows("M07.Ua", 220.1));
  EXPECT_TRUE(s.shows("M07.Ub", 221.0));
  EXPECT_TRUE(s.shows("M07.Ia", -1.5));
  EXPECT_TRUE(vb::test::eventually([&] { return s.integer("M07.P") == -12345; }));
  EXPECT_TRUE(s.shows("M07.Ep", 785634.12));
  EXPECT_TRUE(s.shows("M07.EpSet", 785634.12));
  EXPECT_TRUE(s.shows("M97.E", 34.56));
  // Three values for indices 0, 1 and 3: the third tag is left alone.
  EXPECT_TRUE(vb::test::eventually([&] { return s.program("TAG:M07.Ud, index warning, index=3") > 0; }));
  EXPECT_EQ(s.real("M07.Ud"), 0.0);
  EXPECT_EQ(dev_is_online(s.site.device("M07")), 1);
  EXPECT_EQ(dev_is_online(s.site.device("M97")), 1);
  EXPECT_EQ(s.program(init_line("RS485_9")), 1);
  EXPECT_EQ(s.program("dlt645 auto_addr probing"), 0);  // both addresses are configured
}

TEST(Dlt645Channel, WritesReachTheClockAdapterOnly) {
  Dlt645Site s;
  PeerProcess meter(sim_args(kMeterValues));
  PeerProcess old(sim_args({"--value", "9010=4:2:u:34.56"}));
  s.link(7, pty_of(meter));
  s.link(6, pty_of(old));
  s.load({entry("W07", "RS485_7", "meter.json", kMeterAddr), entry("W97", "RS485_6", "old.json", kMeterAddr, "",
                                                                    "dlt645_1997")});
  s.start("RS485_7");
  s.start("RS485_6");
  ASSERT_TRUE(s.shows("W07.EpSet", 785634.12));

  {
    vb::test::ScopedTimeZone utc;
    ASSERT_EQ(s.write("W07.SyncTime", 1772719629), 0);
    EXPECT_EQ(meter.wait_line("timeset "), "timeset 2026-03-05 14:07:09");
  }
  EXPECT_TRUE(vb::test::eventually([&] { return s.integer("W07.SyncTime") == 1772719629; }));

  // A point read from the meter is never written to it.
  ASSERT_EQ(s.write("W07.EpSet", 1), 0);
  EXPECT_TRUE(vb::test::eventually(
      [&] { return s.program("dev:W07, tag:W07.EpSet is read from the meter: DL/T 645 data is never written") == 1; }));
  EXPECT_EQ(s.program(std::string(60, '=')), 1);

  // Without its adapter the clock cannot be set: the write fails.
  device_t *dev = s.site.device("W97");
  ASSERT_NE(dev, nullptr);
  device_adapter *adp = dev->adp;
  dev->adp = nullptr;
  ASSERT_EQ(s.write("W97.SyncTime", 1772719629), 0);
  EXPECT_TRUE(vb::test::eventually(
      [&] { return s.program("dev:W97, write tag error, tag:W97.SyncTime, ret = -3 (no device adapter)") == 1; }));
  dev->adp = adp;
  EXPECT_NE(s.integer("W97.SyncTime"), 1772719629);
}

TEST(Dlt645Channel, SixTimeoutsInARowEndTheCallFiveAndASuccessDoNot) {
  Dlt645Site s;
  PeerProcess meter(sim_args(kMeterValues));
  PeerProcess other(sim_args(kMeterValues));
  s.link(5, pty_of(meter));
  s.link(4, pty_of(other));
  const std::string fast = ",\"user_def\":\"frame_timeout=100;\"";
  std::vector<std::string> meters;
  // RS485_5: five meters that are not there, then the one that is.
  for (int i = 1; i <= 5; ++i) meters.push_back(entry("T5_" + std::to_string(i), "RS485_5", "one.json",
                                                      "00000000009" + std::to_string(i), fast));
  meters.push_back(entry("T5_6", "RS485_5", "one.json", kMeterAddr, fast));
  // RS485_4: six meters that are not there.
  for (int i = 1; i <= 6; ++i) meters.push_back(entry("T4_" + std::to_string(i), "RS485_4", "one.json",
                                                      "00000000008" + std::to_string(i), fast));
  s.load(meters);
  s.start("RS485_5");
  s.start("RS485_4");

  // Six timeouts on RS485_4, then the call ends and starts again 3 s later.
  ASSERT_TRUE(vb::test::eventually([&] { return s.program(init_line("RS485_4")) == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(s.between(init_line("RS485_4"), "RS485_4:dlt645 read timeout"), 6);
  // Meanwhile RS485_5 went round several times and never ended.
  EXPECT_GE(s.program("RS485_5:dlt645 read timeout"), 15);
  EXPECT_EQ(s.program(init_line("RS485_5")), 1);
  EXPECT_EQ(s.real("T5_6.Ua"), 220.1);
}

TEST(Dlt645Channel, AnItemTheMeterLacksLeavesTheOtherBlocksPolled) {
  Dlt645Site s;
  PeerProcess meter(sim_args(kMeterValues));
  s.link(3, pty_of(meter));
  s.load({entry("G1", "RS485_3", "gap.json", kMeterAddr)});
  s.start("RS485_3");
  ASSERT_TRUE(s.shows("G1.Ua", 220.1));
  // Several passes, each with the two abnormal replies.
  const tag_t *ua = s.site.tag("G1.Ua");
  const auto first = ua->read_cache_time.load();
  ASSERT_TRUE(vb::test::eventually([&] { return ua->read_cache_time >= first + 1000; }));
  EXPECT_EQ(s.program("the meter answers data_id 0x02090000 with an abnormal reply"), 1);
  EXPECT_EQ(s.program("the meter answers data_id 0x020a0000 with an abnormal reply"), 1);
  EXPECT_EQ(s.program(init_line("RS485_3")), 1);
  EXPECT_EQ(s.program("dlt645 read timeout"), 0);
  EXPECT_EQ(dev_is_online(s.site.device("G1")), 1);
  EXPECT_EQ(s.real("G1.Missing"), 0.0);
}

TEST(Dlt645Channel, ALostConnectionEndsTheCallAndItStartsAgainThreeSecondsLater) {
  Dlt645Site s;
  auto meter = std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/bin/python3", kSim, "--addr", kMeterAddr,
                                                                      "--value", "02010100=2:1:u:220.1"});
  const std::string chan = "127.0.0.1:" + std::to_string(tcp_of(*meter));
  s.load({entry("C1", chan, "one.json", kMeterAddr)});
  s.start(chan);
  ASSERT_TRUE(s.shows("C1.Ua", 220.1));
  meter.reset();
  ASSERT_TRUE(vb::test::eventually([&] { return s.program(chan + ":dlt645 read error(ret = -3)") == 1; }));
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(vb::test::eventually(
      [&] { return s.program("[数采]:dlt645_proto_init error in the channel:[" + chan + "]") == 1; },
      std::chrono::seconds(10)));
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
  EXPECT_GE(pause.count(), 2800);
  EXPECT_LE(pause.count(), 4500);
  EXPECT_EQ(s.site.channel(chan)->s, -1);
}

TEST(Dlt645Channel, AnUnsyncedDeviceIsProbedEveryThirtySeconds) {
  vb::ScopedManualClock clock;
  vb::ScopedReadiness waits(std::make_shared<ClockedReadiness>());
  // Time runs ten times as fast as it does, until the site has stopped.
  struct Ticker {
    std::atomic<bool> run{true};
    std::thread t;
    explicit Ticker(vb::ManualClock &c)
        : t([this, &c] {
            while (run) {
              c.advance(10);
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }) {}
    ~Ticker() {
      run = false;
      t.join();
    }
  } ticker(*clock);
  Dlt645Site s;
  // The meter answers reads but not the address read.
  PeerProcess meter(sim_args({"--mute-addr", "--value", "02010100=2:1:u:220.1"}));
  s.link(2, pty_of(meter));
  const std::string timing = ",\"user_def\":\"frame_timeout=2000;\"";
  s.load({entry("K1", "RS485_2", "slow.json", kMeterAddr, timing), entry("U1", "RS485_2", "slow.json", "", timing)});
  s.start("RS485_2");
  std::vector<uint64_t> probes;
  while (probes.size() < 18) {
    if (meter.wait_line("addr-read", 30000).empty()) break;
    probes.push_back(clock->mono_ms());
  }
  ASSERT_EQ(probes.size(), 18u);
  // Three probes of six attempts (2 s each, 200 ms apart); a probe starts
  // 30 s after the last ended, give or take a pass of the channel.
  for (int ep = 0; ep < 3; ++ep) {
    const std::size_t at = static_cast<std::size_t>(ep) * 6;
    EXPECT_LT(probes[at + 5] - probes[at], 13000u) << ep;
    if (ep > 0) {
      const uint64_t gap = probes[at] - probes[at - 1];
      EXPECT_GE(gap, 31900u) << ep;
      EXPECT_LE(gap, 35000u) << ep;
    }
  }
  EXPECT_EQ(s.program(init_line("RS485_2")), 1);
  EXPECT_EQ(s.program("dlt645 auto_addr periodic retry, interval_ms=30000 channel=RS485_2"), 2);
}

TEST(Dlt645Channel, AnotherCabinetsRepliesComeInThroughTheReceiver) {
  Dlt645Site s;
  vb::test::PairOpener pairs(kOwn, 1000);
  // A cabinet without the meter on its bus: its channel cannot open.
  s.load({entry("R1", "127.0.0.1:1", "meter.json", kMeterAddr, ",\"type\":\"GRID\"")});
  s.start("127.0.0.1:1");
  ASSERT_TRUE(pairs.wait_open(1));
  ASSERT_TRUE(vb::test::eventually([] { return vb::test::threads_named("NetGetDltTask") == 1; }));

  const uint8_t other[6] = {0x99, 0x00, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    const char *what;
    std::vector<uint8_t> frame;
    const char *key;  // the tag it reaches, or nullptr
    double want;
    const char *trace;  // else the line it gives
  } cases[] = {
      {"an interval block", reply(kMeterBcd, 0x02010100, {0x00, 0x23, 0x10, 0x23, 0x20, 0x23}), "R1.Ub", 231.0,
       nullptr},
      {"a round-robin block", reply(kMeterBcd, 0x00010000, {0x34, 0x12, 0x00, 0x00}), "R1.Ep", 12.34, nullptr},
      {"another meter's reply", reply(other, 0x02020100, {0x00, 0x20, 0x00}), nullptr, 0,
       "R1:dlt645_analysis error: shared frame refused, another meter's address"},
      {"an identifier no block has", reply(kMeterBcd, 0x02800002, {0x01, 0x00}), nullptr, 0, "can't find pr"},
  };
  for (const Case &c : cases) {
    const int before = c.trace != nullptr ? s.program(c.trace) : 0;
    pairs.send(0, kPeer, kShare, c.frame);
    if (c.key != nullptr)
      EXPECT_TRUE(s.shows(c.key, c.want)) << c.what;
    else
      EXPECT_TRUE(vb::test::eventually([&] { return s.program(c.trace) > before; })) << c.what;
  }
  EXPECT_EQ(s.real("R1.Ia"), 0.0);
  EXPECT_EQ(dev_is_online(s.site.device("R1")), 1);
  // Frames of another group channel are not this receiver's.
  pairs.send(0, kPeer, std::string(kGroup) + "-RS485_1", reply(kMeterBcd, 0x02020100, {0x00, 0x20, 0x00}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(s.real("R1.Ia"), 0.0);
}

TEST(Dlt645Channel, RepliesGoOutBesideTheReceiverAndADiscovery) {
  Dlt645Site s;
  vb::test::PairOpener pairs(kOwn, 1000);
  PeerProcess meter(sim_args(kMeterValues));
  const std::string line = pty_of(meter);
  // The first call finds no line (the receiver starts), the second polls.
  s.load({entry("B1", "RS485_1", "meter.json", kMeterAddr, ",\"type\":\"GRID\""),
          entry("B2", "RS485_1", "pv.json", kMeterAddr, ",\"type\":\"PV\""),
          entry("B3", "RS485_1", "one.json", "")});
  s.start("RS485_1");
  ASSERT_TRUE(pairs.wait_open(1));  // the receiver's
  s.link(1, line);
  ASSERT_TRUE(pairs.wait_open(2));  // the channel's, for its replies
  // The meter on the line answers the probe: the unsynced device takes its address.
  device_t *b3 = s.site.device("B3");
  ASSERT_TRUE(vb::test::eventually([&] {
    uint8_t addr[6];
    vb::meter::dlt645_addr_copy(b3, addr);
    return std::memcmp(addr, kMeterBcd, 6) == 0;
  }));
  {
    std::lock_guard lk(vb::meter::dlt645_addr_mutex(b3->chan_ptr));
    EXPECT_EQ(std::string(b3->addr), kMeterAddr);
  }

  // What goes out: the GRID meter's interval and round-robin replies; of
  // the PV meter's only round-robin replies, and its one block is an
  // interval block.
  std::set<uint32_t> ids;
  for (int i = 0; i < 40; ++i) {
    const std::vector<uint8_t> f = pairs.sent(1, kShare, kPeer, 1000);
    if (f.size() >= 14) ids.insert(data_id_of(f));
    // Meanwhile another cabinet's replies come in.
    pairs.send(0, kPeer, kShare, reply(kMeterBcd, 0x02010100, {0x00, 0x22, 0x10, 0x22, 0x20, 0x22}));
  }
  EXPECT_EQ(ids, (std::set<uint32_t>{0x02010100, 0x02020100, 0x02030000, 0x00010000}));
  EXPECT_EQ(s.program(init_line("RS485_1")), 1);
}
