// A tariff table written into a DL/T 645 meter and read back: the meter
// simulator on a pseudo-terminal behind a polled DL/T 645 channel, its
// model's templates the time-zone table (one zone: its day table, day,
// month) and day table 0 (two segments: tariff, minute, hour) as the
// 2007 edition writes (0x14) and reads (0x11) them.
#include <gtest/gtest.h>

#include <string>

#include "meter/meter_site.h"
#include "meter/rate.h"
#include "modbus/peer_process.h"

using vb::test::MeterSite;
using vb::test::pty_of;
using vb::test::modbus::PeerProcess;

namespace {

const std::string kSim = std::string(VB_SOURCE_DIR) + "/tests/peers/dlt645_sim.py";

const char kTouTpl[] = R"({"info":{"protocol":["dlt645_2007"],"model":"TOU-645","vendor":"VantorSim","adapter":"dlt645"},
  "poll_list":[{"scan_rate":200,"prot":["0x02010100","unsigned",1,2]}],
  "read_reg":[{"tag":"Ua","type":"float","scale":1,"prot":["0x02010100",0]}]})";

// The text with its DL/T 645 sum and end mark.
std::string with_sum(const std::string &hex) {
  char cs[3];
  calculate_crc_645(hex.c_str(), cs);
  return hex + cs + "16";
}

// Meter 000000000001 (on the wire 01 00 00 00 00 00); identifiers
// 04010000 (the time zones) and 04010001 (day table 1) plus 0x33, lowest
// byte first; password 02 000000, operator code 00000000.
std::string model() {
  const std::string head = R"("68","010000000000","68")";
  const std::string who = R"("35333333","33333333")";
  const std::string ack = with_sum("68010000000000689400");
  return std::string(R"([{"vendor":"VantorSim","mode":"TOU-645","agreement":"DLT645","adapter":[0,0,0,0,0,0],)") +
         R"("read_en":true,"write_en":"TRUE","delay_time":500,"protocol":"A",)" +
         R"("write":{"send_zones":[)" + head + R"(,"14","0F","33333437",)" + who +
         R"(,"33","zone0_DAY","zone0_MON","645_CR","16"],"read_zones":[")" + ack + R"("],)" +
         R"("send_day":[)" + head + R"(,"14","12","34333437",)" + who +
         R"(,"row0_col0_MODE","row0_col0_MIN","row0_col0_HOUR","row0_col1_MODE","row0_col1_MIN","row0_col1_HOUR",)" +
         R"("645_CR","16"],"read_day":[")" + ack + R"("]},)" +
         R"("read":{"send_zones":[")" + with_sum("6801000000000068110433333437") + R"("],)" +
         R"("read_zones":[)" + head + R"(,"91","07","33333437","tab645_0","zone0_DAY","zone0_MON","645_CR","16"],)" +
         R"("send_day":[")" + with_sum("6801000000000068110434333437") + R"("],)" + R"("read_day":[)" + head +
         R"(,"91","0A","34333437","row0_col0_MODE","row0_col0_MIN","row0_col0_HOUR",)" +
         R"("row0_col1_MODE","row0_col1_MIN","row0_col1_HOUR","645_CR","16"]}}])";
}

}  // namespace

TEST(RateDlt645Meter, ATableWrittenIsReadBackWhileTheChannelPolls) {
  MeterSite s;
  PeerProcess m({"/usr/bin/python3", kSim, "--addr", "000000000001", "--pty", "--value", "02010100=2:1:u:230.5"});
  s.link(11, pty_of(m));
  s.site.write_template("tou645.json", kTouTpl);
  vb::test::spit(s.site.root.path("/app/config/rate_fig.json"), model());
  ASSERT_EQ(get_rate_cfg(), 0);
  ASSERT_EQ(check_rate_support("VantorSim", "TOU-645"), 2);
  s.load({vb::test::meter_entry("T645", "RS485_11", "dlt645_2007", "tou645.json", "000000000001")});
  ASSERT_NE(s.start("RS485_11"), nullptr);
  ASSERT_TRUE(s.shows("T645.Ua", 230.5));

  // From 15 March: flat (3) from 08:30, peak (2) from 18:00.
  tags_matrix table{};
  std::snprintf(table.dev_no, sizeof table.dev_no, "T645");
  tags_matrix_row row{};
  tags_matrix_Node segs[2] = {{8, 30, 3}, {18, 0, 2}};
  row.mon = 3;
  row.day = 15;
  row.Node = segs;
  row.Node_num = 2;
  table.rows = &row;
  table.row_num = 1;
  ASSERT_EQ(rate_cfg_write("T645", &table), 0);
  EXPECT_FALSE(m.wait_line("write 04010000").empty());
  EXPECT_FALSE(m.wait_line("write 04010001").empty());

  tags_matrix read{};
  std::snprintf(read.dev_no, sizeof read.dev_no, "T645");
  ASSERT_EQ(rate_cfg_read("T645", &read), 0);
  ASSERT_EQ(read.row_num, 1);
  EXPECT_EQ(read.rows[0].mon, 3);
  EXPECT_EQ(read.rows[0].day, 15);
  ASSERT_EQ(read.rows[0].Node_num, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read.rows[0].Node[i].hour, segs[i].hour) << i;
    EXPECT_EQ(read.rows[0].Node[i].min, segs[i].min) << i;
    EXPECT_EQ(read.rows[0].Node[i].type, segs[i].type) << i;
  }
  rate_matrix_free_rows(&read);

  // The channel's polls go on after the bus comes back.
  const tag_t *ua = s.site.tag("T645.Ua");
  const auto stamp = ua->read_cache_time.load();
  EXPECT_TRUE(vb::test::eventually([&] { return ua->read_cache_time > stamp; }));
  EXPECT_EQ(s.program("dlt645 read timeout"), 0);
}
