// The controller's DI/DO template, as written for each known board, loaded
// on a Modbus TCP channel to pymodbus: the input tags follow the peer's
// coils (function code 1) with their reversal, an output written through
// the tag reaches its coil and is read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.h"
#include "meter/modbus_channel.h"
#include "modbus/modbus.h"
#include "modbus/peer_process.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/dido_template.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

using vb::test::dev_entry;
using vb::test::one_class;
using vb::test::Site;
using vb::test::modbus::PeerProcess;

namespace {

const std::string kPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_peer.py";

struct Input {
  const char *tag;
  int coil;
  int reversed;
};

struct Board {
  const char *name;
  std::vector<Input> inputs;  // a sample: first, reversed, last
  const char *output;         // an output tag
  int output_coil;
};

const Board kBoards[] = {
    {"TARQVEX_RK3568", {{"DI1", 0x80, 0}, {"DI7", 0x86, 1}, {"DI16", 0x8F, 1}}, "DO1", 0x05},
    {"TARQVEX_PX7200", {{"DI2", 0x81, 0}, {"DI8", 0x87, 1}}, "DO6", 0x00},
    {"TARQVEX_RK3568_QMNP", {{"DI6", 0x85, 0}, {"DI9", 0x88, 1}}, "DO2", 0x04},
    {"TARQVEX_BAU-K52-118", {{"DI3", 0x82, 0}, {"DI15", 0x8E, 1}}, "DO3", 0x03},
    {"TARQVEX_RV340", {{"DI1", 0x80, 0}, {"DI8", 0x87, 1}}, "DO5", 0x01},
    {"TARQVEX_QDN4480", {{"DI0", 0x80, 0}, {"DI10", 0x8A, 0}, {"DI19", 0x93, 0}}, "LSD1", 0x01},
};

void PrintTo(const Board &b, std::ostream *os) { *os << b.name; }

constexpr std::chrono::seconds kLimit{15};  // the output block is polled every 2 s

class DidoPoll : public ::testing::TestWithParam<Board> {};

TEST_P(DidoPoll, TagsFollowTheCoils) {
  const Board &b = GetParam();
  Site site;
  if (!site.var->channels.empty()) GTEST_SKIP() << "needs a database without channels";
  vb::test::ScopedEnv board("VANTOR_BOARD_NAME", b.name);
  PeerProcess peer({"/usr/bin/python3", kPeer, "servers"});
  const std::string ready = peer.wait_line("ready ");
  vb::JsonPtr ports(cJSON_Parse(ready.size() > 6 ? ready.substr(6).c_str() : "{}"));
  const cJSON *tcp = ports ? cJSON_GetObjectItemCaseSensitive(ports.get(), "tcp") : nullptr;
  ASSERT_TRUE(cJSON_IsNumber(tcp)) << ready;
  const int port = tcp->valueint;

  // A fresh installation: the renaming writes the board's template.
  vb::JsonPtr port_cfg(cJSON_Parse(R"({"dev_cfg":{"di":{"attr":[{"name":"DI1","disp_name":"Door"}]}}})"));
  ASSERT_EQ(set_dido_common_config(port_cfg.get()), 0);
  ASSERT_TRUE(vb::test::exists(site.root.path("/app/template/DIO_BRELOX_CFG_MODBUS.json")));

  const std::string chan = "127.0.0.1:" + std::to_string(port);
  site.load(one_class("OTHERS", {dev_entry("DIDO", chan, "modbus_tcp", DIO_TEMPLATE_NAME,
                                           ",\"addr\":\"1\",\"user_def\":\"frame_timeout=300;\"")}));
  vantor_bridge_later_handle();
  meter_register_channel_functions();
  channel_t *c = site.channel(chan);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(vb::tagdb::start_channel_thread(c), 0);
  struct Stop {
    channel_t *c;
    ~Stop() { vb::tagdb::stop_channel_thread(c); }
  } stop{c};

  auto value = [&](const std::string &tag) {
    const tag_t *t = site.tag("DIDO." + tag);
    return t == nullptr ? INT64_MIN : t->read_cache.to_int();
  };
  auto shows = [&](const std::string &tag, int64_t want) {
    return vb::test::eventually([&] { return value(tag) == want; }, kLimit);
  };

  // Every coil is off: a reversed input reads 1.
  for (const Input &in : b.inputs) EXPECT_TRUE(shows(in.tag, in.reversed)) << in.tag << " shows " << value(in.tag);

  // Switch the sampled inputs on through the library.
  std::unique_ptr<modbus_t, void (*)(modbus_t *)> ctx(modbus_new_tcp("127.0.0.1", port), modbus_free);
  ASSERT_TRUE(ctx);
  modbus_set_slave(ctx.get(), 1);
  ASSERT_EQ(modbus_connect(ctx.get()), 0);
  for (const Input &in : b.inputs) ASSERT_EQ(modbus_write_bit(ctx.get(), in.coil, 1), 1) << in.tag;
  for (const Input &in : b.inputs) EXPECT_TRUE(shows(in.tag, 1 - in.reversed)) << in.tag << " shows " << value(in.tag);

  // An output written through its tag reaches the coil.
  tag_value_t tv{};
  tv.value.to_int = 1;
  ASSERT_EQ(write_data_to_tag_by_name(site.var, (std::string("DIDO.") + b.output).c_str(), &tv), 0);
  EXPECT_TRUE(vb::test::eventually(
      [&] {
        uint8_t bit = 0;
        return modbus_read_bits(ctx.get(), b.output_coil, 1, &bit) == 1 && bit == 1;
      },
      kLimit))
      << b.output;
  EXPECT_TRUE(shows(b.output, 1)) << b.output;
  modbus_close(ctx.get());
}

INSTANTIATE_TEST_SUITE_P(Boards, DidoPoll, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<Board> &i) {
                           std::string n = i.param.name;
                           for (char &ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
