// The runtime's start as the start-up sequence makes it: servers, north
// enables, one thread per channel, and the orderly stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "tagdb/seams.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tagdb.h"

using namespace std::chrono_literals;

namespace {

std::atomic<int> ua_started{0}, modbus_started{0}, polls{0};
int ua_start(void *) { return ++ua_started, 0; }
int modbus_start(vantor_bridge_t *) { return ++modbus_started, 0; }
int fake_channel(channel_t *) { return ++polls, 0; }

// A database of its own with fake servers and a fake UPS channel function;
// the hooks, the registration, the north settings and the process stop are
// put back afterwards.
class Schedule : public ::testing::Test {
 protected:
  Schedule() : saved_seams_(vb::tagdb::seams()), saved_ups_(tagdb_channel_protocol(PROTOCOL_TYPE_UPS)) {
    ua_started = 0;
    modbus_started = 0;
    polls = 0;
    vb::tagdb::seams().ua_server_thread_start = ua_start;
    vb::tagdb::seams().modbus_tcp_ser_start = modbus_start;
    tagdb_register_channel_function(PROTOCOL_TYPE_UPS, fake_channel);
  }
  ~Schedule() override {
    // The stop comes first, so that no channel thread is still inside fake_channel when the saved
    // function goes back. The test body has already stopped the runtime once, which makes this a
    // second stop on the same root.
    vantor_bridge_stop(var);
    vb::tagdb::process_stop_reset_for_test();
    // These pointed at locals of the test body, which are gone by the time the fixture is
    // destroyed.
    var->ua_server_param = nullptr;
    var->modbus_server_param = nullptr;
    var->iec104_enable = 0;
    var->modbus_enable = 0;
    set_north_control(-1);
    tagdb_register_channel_protocol(PROTOCOL_TYPE_UPS, saved_ups_);
    vb::tagdb::seams() = saved_seams_;
  }

  // Declared before var, so the old database is cleared before make_root supplies the root, and
  // cleared again only after the destructor body has used var.
  vb::test::EmptyDatabase db_;
  vantor_bridge_t *var = vb::tagdb::make_root();

 private:
  vb::tagdb::runtime_seams saved_seams_;
  channel_protocol_t saved_ups_;
};

}  // namespace

TEST_F(Schedule, StartsServersChannelsAndReadsTheNorthEnables) {
  vb::test::TempRoot root;
  vb::test::spit(root.path("/app/config/north/mqtt_north_cfg.json"),
                 R"({"north_control": 2, "standard": [{"name": "iec104", "enable": 1}, {"name": "modbus", "enable": 1}]})");
  int ua_record = 0, modbus_record = 0;
  // The fake starters never look at these records; plain ints give them distinct non-null
  // addresses.
  var->ua_server_param = &ua_record;
  var->modbus_server_param = &modbus_record;
  channel_t *ch = vb::tagdb::add_channel(var, "RS485_9", PROTOCOL_TYPE_UPS);
  ASSERT_NE(ch, nullptr);
  ASSERT_NE(vb::tagdb::add_device(ch, "UPS1", "UPS"), nullptr);

  vb::LogCapture cap;
  EXPECT_EQ(vantor_bridge_schedule(var), 0);
  EXPECT_TRUE(vb::test::eventually([] { return polls.load() >= 1; }, 2s)) << "the channel thread runs its function";
  EXPECT_EQ(ua_started.load(), 1);
  EXPECT_EQ(modbus_started.load(), 1);
  EXPECT_EQ(get_north_control(), 2);
  EXPECT_EQ(var->iec104_enable, 1);
  EXPECT_EQ(var->modbus_enable, 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, "[北向]:modbus tcp 功能使能，线程启动"), 1);

  const auto t0 = std::chrono::steady_clock::now();
  vantor_bridge_stop(var);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the runtime stops within a second";
  EXPECT_FALSE(ch->thread.joinable());
}
