// The CAN frame adapters: the look-ups, and "olipower" devices on a channel
// of the loopback port, whose multiplexed frames fill three tags per group
// while every other block (and every other device) decodes per tag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fieldbus/can_site.h"
#include "tagdb/online.h"

using vb::test::CanSite;
using vb::test::dev_entry;
using vb::test::frame;
using vb::test::fresh;
using vb::test::open_port;

namespace {

// Tags t0 .. t<count-1> on id, each per tag the first data byte, so that a
// per-tag decode is told apart from the adapter's.
std::string tags_on(const std::string &id, int count, const std::string &prefix) {
  std::string s;
  for (int i = 0; i < count; ++i)
    s += std::string(i ? "," : "") + R"({"tag":")" + prefix + std::to_string(i) +
         R"(","type":"int","scale":1,"prot":[")" + id + R"(",0,"uint","A",0,0,0]})";
  return s;
}

std::string template_of(const std::string &adapter, int tags_3221) {
  return R"({"info":{"protocol":["can_raw"],"model":"M","vendor":"V","adapter":")" + adapter +
         R"("},"poll_list":[{"scan_rate":0,"prot":["0x00003221"]},{"scan_rate":0,"prot":["0x00003231"]},
                           {"scan_rate":0,"prot":["0x00003241"]}],"read_reg":[)" +
         tags_on("0x00003221", tags_3221, "a") + "," + tags_on("0x00003231", 3, "b") + "," +
         tags_on("0x00003241", 1, "c") + "]}";
}

}  // namespace

TEST(CanAdapters, LookUps) {
  const void *adp = find_proto_can_adp("olipower");
  ASSERT_NE(adp, nullptr);
  EXPECT_EQ(find_proto_can_adp("Olipower"), nullptr) << "names compare exactly";
  EXPECT_EQ(find_proto_can_adp(""), nullptr);
  EXPECT_EQ(find_proto_can_adp(nullptr), nullptr);
  can_frame_fun a = find_proto_can_adp_handle(adp, 0x80003221u);
  can_frame_fun b = find_proto_can_adp_handle(adp, 0x80003231u);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(find_proto_can_adp_handle(adp, 0x3221u), nullptr) << "the extended flag is part of the id";
  EXPECT_EQ(find_proto_can_adp_handle(adp, 0x80003241u), nullptr);
  EXPECT_EQ(find_proto_can_adp_handle(nullptr, 0x80003221u), nullptr);
}

TEST(CanAdapters, OlipowerFramesFillThreeTagsPerGroup) {
  CanSite s;
  const std::string chan = fresh("CANoli");
  s.ports(open_port(chan));
  s.site.write_template("oli9.json", template_of("olipower", 9));
  s.site.write_template("oli8.json", template_of("olipower", 8));
  s.site.write_template("plain.json", template_of("", 9));
  s.site.write_template("other.json", template_of("olipower2", 9));
  const std::string nine = fresh("O9_"), eight = fresh("O8_"), plain = fresh("PL"), other = fresh("OT");
  s.load({dev_entry(nine, chan, "can_raw", "oli9.json", ",\"addr\":\"1\""),
          dev_entry(eight, chan, "can_raw", "oli8.json", ",\"addr\":\"1\""),
          dev_entry(plain, chan, "can_raw", "plain.json", ",\"addr\":\"1\""),
          dev_entry(other, chan, "can_raw", "other.json", ",\"addr\":\"1\"")});
  EXPECT_EQ(s.site.program("find adp handle:0x80003221"), 2);
  EXPECT_EQ(s.site.program("not find adp handle:0x80003241"), 2);
  s.start(chan);
  ASSERT_TRUE(s.gate->waiting());

  // Group 2 of 0x80003221: tags 6, 7 and 8.
  ASSERT_TRUE(s.port->deliver(frame(0x80003221u, {0x02, 0x00, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00})));
  ASSERT_TRUE(s.gate->pass());
  for (int i = 0; i < 9; ++i) {
    const int64_t want = i == 6 ? 16 : i == 7 ? 32 : i == 8 ? 48 : 0;
    EXPECT_EQ(s.integer(nine + ".a" + std::to_string(i)), want) << i;
  }
  // Eight tags are too few for group 2: none changes, the device is on line all the same.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s.integer(eight + ".a" + std::to_string(i)), 0) << i;
  EXPECT_EQ(s.site.program("0x80003221 tag sum:8, cur index:6"), 1);
  EXPECT_EQ(dev_is_online(s.site.device(eight)), 1);
  // Without the adapter each tag takes its own field (byte 0).
  for (const std::string &d : {plain, other}) EXPECT_EQ(s.integer(d + ".a0"), 2) << d;

  // The other identifier's handler, unsigned words.
  ASSERT_TRUE(s.port->deliver(frame(0x80003231u, {0x00, 0x00, 0xFF, 0xFF, 0x01, 0x02, 0x34, 0x12})));
  ASSERT_TRUE(s.gate->pass());
  EXPECT_EQ(s.integer(nine + ".b0"), 65535) << "not -1";
  EXPECT_EQ(s.integer(nine + ".b1"), 0x0201);
  EXPECT_EQ(s.integer(nine + ".b2"), 0x1234);
  EXPECT_EQ(s.integer(plain + ".b1"), 0) << "per tag: byte 0 for every tag";

  // A block of another id has no handler and decodes per tag.
  ASSERT_TRUE(s.port->deliver(frame(0x80003241u, {0x07})));
  ASSERT_TRUE(s.gate->pass());
  for (const std::string &d : {nine, eight, plain, other}) EXPECT_EQ(s.integer(d + ".c0"), 7) << d;

  // A group number is little-endian: 0x0100 is group 256, beyond every block.
  ASSERT_TRUE(s.port->deliver(frame(0x80003221u, {0x00, 0x01, 0x05, 0x00, 0x06, 0x00, 0x07, 0x00})));
  ASSERT_TRUE(s.gate->pass());
  EXPECT_EQ(s.integer(nine + ".a0"), 0);
  EXPECT_EQ(s.site.program("0x80003221 tag sum:9, cur index:768"), 1);
}
