// The DL/T 698.45 channel against the meter simulator on pseudo-terminals
// that the board's RS485 ports reach: the tags follow the meter (a steady
// value logged once), an object the meter lacks leaves the other blocks
// polled, a channel of round-robin blocks only reads with the first
// device's timing, six timeouts end the call, writes are refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "meter/meter_site.h"
#include "modbus/peer_process.h"
#include "tagdb/online.h"

using vb::test::MeterSite;
using vb::test::pty_of;
using vb::test::modbus::PeerProcess;

namespace {

const std::string kSim =
    std::string(VB_SOURCE_DIR) + "/tests/peers/dlt698_sim.py";
constexpr const char *kAddr = "000000000001";

// The voltage (long-unsigned, 1 place) and four energies (an array of
// double-long-unsigned, 2 places) of which the template takes indices 0 to 4.
const char kMeterTpl[] =
    R"({"info":{"protocol":["dlt698"],"model":"M698","vendor":"M","adapter":"dlt698"},
  "poll_list":[{"scan_rate":200,"prot":["0x20000200","unsigned",1,0]},
               {"scan_rate":200,"prot":["0x00100200","unsigned",2,0]}],
  "read_reg":[{"tag":"Ua","type":"float","scale":1,"prot":["0x20000200",0]},
              {"tag":"E0","type":"float","scale":1,"prot":["0x00100200",0]},
              {"tag":"E1","type":"float","scale":1,"prot":["0x00100200",1]},
              {"tag":"E2","type":"float","scale":1,"prot":["0x00100200",2]},
              {"tag":"E3","type":"float","scale":1,"prot":["0x00100200",3]},
              {"tag":"E4","type":"float","scale":1,"prot":["0x00100200",4]}]})";
// An object the meter lacks before one it has.
const char kGapTpl[] =
    R"({"info":{"protocol":["dlt698"],"model":"G698","vendor":"M","adapter":"dlt698"},
  "poll_list":[{"scan_rate":100,"prot":["0x20010200","unsigned",3,0]},
               {"scan_rate":100,"prot":["0x20000200","unsigned",1,0]}],
  "read_reg":[{"tag":"Ia","type":"float","scale":1,"prot":["0x20010200",0]},
              {"tag":"Ua","type":"float","scale":1,"prot":["0x20000200",0]}]})";
// Round-robin blocks only; the count as an integer.
const char kRoundTpl[] =
    R"({"info":{"protocol":["dlt698"],"model":"R698","vendor":"M","adapter":"dlt698"},
  "poll_list":[{"scan_rate":0,"prot":["0x20000200","unsigned",1,0]},
               {"scan_rate":0,"prot":["0x00100200","unsigned",0,1]}],
  "read_reg":[{"tag":"Ua","type":"float","scale":1,"prot":["0x20000200",0]},
              {"tag":"E","type":"int","scale":1,"prot":["0x00100200",0]}]})";

const std::vector<std::string> kValues = {
    "--value", "20000200=long-unsigned:2305", "--value",
    "00100200=double-long-unsigned:100,200,300,4294967295"};

struct Dlt698Site : MeterSite {
  Dlt698Site() {
    for (auto [name, text] : {std::pair{"m698.json", kMeterTpl},
                              {"g698.json", kGapTpl},
                              {"r698.json", kRoundTpl}})
      site.write_template(name, text);
  }
  // The simulator (sim: its options) on RS485_<n>, one meter on it.
  void one_meter(int n, const std::vector<std::string> &sim,
                 const std::string &no, const std::string &tmpl,
                 const std::string &more = "") {
    std::vector<std::string> a = {"/usr/bin/python3", kSim, "--addr", kAddr,
                                  "--pty"};
    a.insert(a.end(), sim.begin(), sim.end());
    meter = std::make_unique<PeerProcess>(a);
    link(n, pty_of(*meter));
    const std::string port = "RS485_" + std::to_string(n);
    load({vb::test::meter_entry(no, port, "dlt698", tmpl, kAddr, more)});
    start(port);
  }
  std::unique_ptr<PeerProcess> meter;
};

std::string init_line(const std::string &port) {
  return "dlt698_proto_init success, in the channel:[" + port + "]";
}

} // namespace

TEST(Dlt698Channel, TagsFollowTheMeterAndASteadyValueIsLoggedOnce) {
  Dlt698Site s;
  s.one_meter(1, kValues, "A1", "m698.json");
  EXPECT_TRUE(s.shows("A1.Ua", 230.5));
  EXPECT_TRUE(s.shows("A1.E0", 1.0));
  EXPECT_TRUE(s.shows("A1.E2", 3.0));
  EXPECT_TRUE(
      s.shows("A1.E3", 42949672.95)); // unsigned above 2^31 stays positive
  EXPECT_TRUE(vb::test::eventually(
      [&] { return s.program("TAG:A1.E4, index warning, index=4") >= 3; }));
  EXPECT_EQ(s.real("A1.E4"), 0.0);
  EXPECT_EQ(dev_is_online(s.site.device("A1")), 1);
  // Several polls of a steady value: each line once.
  EXPECT_EQ(
      s.site.business("[数采]: tag=A1.Ua, value=230.50, index=0, it_sum=1"), 1);
  EXPECT_EQ(s.site.business("[数采]: RS485_1 通道开始查询数据"), 1);
  EXPECT_EQ(s.site.business("[数采]: RS485_1 通道初始化成功"), 1);
}

TEST(Dlt698Channel, AnObjectTheMeterLacksLeavesTheOtherBlocksPolled) {
  Dlt698Site s;
  s.one_meter(2, kValues, "G1", "g698.json");
  ASSERT_TRUE(s.shows("G1.Ua", 230.5));
  const tag_t *ua = s.site.tag("G1.Ua");
  const auto first = ua->read_cache_time.load();
  ASSERT_TRUE(vb::test::eventually(
      [&] { return ua->read_cache_time >= first + 1000; }));
  EXPECT_EQ(s.program("the meter answers oad 0x20010200 with a DAR"), 1);
  EXPECT_EQ(s.program(init_line("RS485_2")), 1);
  EXPECT_EQ(s.program("dlt698 read timeout"), 0);
  EXPECT_EQ(dev_is_online(s.site.device("G1")), 1);
  EXPECT_EQ(s.real("G1.Ia"), 0.0);
}

TEST(Dlt698Channel, AChannelOfRoundRobinBlocksOnlyReadsItsMeter) {
  Dlt698Site s;
  s.one_meter(3, kValues, "R1", "r698.json",
              ",\"user_def\":\"frame_timeout=800;\"");
  EXPECT_TRUE(s.shows("R1.Ua", 230.5));
  EXPECT_TRUE(vb::test::eventually([&] { return s.integer("R1.E") == 100; }));
  EXPECT_EQ(s.program("dlt698 read timeout"), 0);
  EXPECT_EQ(s.program(init_line("RS485_3")), 1);
}

TEST(Dlt698Channel, SixTimeoutsEndTheCallAndTheOnlineCheckFollows) {
  Dlt698Site s;
  s.one_meter(4, {"--silent", "--value", "20000200=long-unsigned:2305"}, "S1",
              "m698.json", ",\"user_def\":\"frame_timeout=100;\"");
  ASSERT_TRUE(
      vb::test::eventually([&] { return s.program(init_line("RS485_4")) == 2; },
                           std::chrono::seconds(10)));
  EXPECT_EQ(s.between(init_line("RS485_4"), "RS485_4:dlt698 read timeout"), 6);
  EXPECT_EQ(dev_is_online(s.site.device("S1")), 0);
}

TEST(Dlt698Channel, WritesAreRefused) {
  Dlt698Site s;
  s.one_meter(5, kValues, "W1", "m698.json");
  ASSERT_TRUE(s.shows("W1.Ua", 230.5));
  ASSERT_EQ(s.write("W1.SyncTime", 1772719629), 0);
  EXPECT_TRUE(vb::test::eventually([&] {
    return s.program("dev:W1, write tag error, tag:W1.SyncTime, ret = -88 "
                     "(DL/T 698.45 meters are read only)") == 1;
  }));
  EXPECT_NE(s.integer("W1.SyncTime"), 1772719629);
}
