// The daily meter clock sync end to end: at 01:00 local time the main
// loop's routine writes "PCS_METER.SyncTime", the meter's channel hands the
// write to its adapter, and the Modbus meter's clock registers get the time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/main_loop.h"
#include "meter/modbus_channel.h"
#include "modbus/peer_process.h"
#include "modbus/peer_registers.h"
#include "platform/clock.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"

TEST(MeterClockSync, AtOneInTheMorningThePcsMetersClockIsSet) {
  vb::test::ScopedEnv tz("TZ", "UTC");
  tzset();
  vb::ScopedManualClock clock;
  auto &manual = static_cast<vb::ManualClock &>(vb::clock());
  // The day of the last sync lives in the process: the 4th first (no meter
  // yet), whatever an earlier test left.
  manual.set_epoch_ms(int64_t{1709600405 - 86400} * 1000);
  check_sync_date_time();
  // 2024-03-05 01:00:05, a Tuesday.
  manual.set_epoch_ms(int64_t{1709600405} * 1000);

  vb::test::modbus::PeerProcess peer(
      {"/usr/bin/python3", std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_peer.py", "servers"});
  const std::string ready = peer.wait_line("ready ");
  const std::size_t at = ready.find("\"tcp\": ");
  ASSERT_NE(at, std::string::npos) << ready;
  const int port = std::atoi(ready.c_str() + at + 7);
  const std::string channel = "127.0.0.1:" + std::to_string(port);

  vb::test::Site site;
  meter_register_channel_functions();
  site.write_template("meter.json", R"({"info":{"protocol":["modbus_tcp"],"model":"M","vendor":"V",
    "adapter":"at_at182g"},"poll_list":[{"scan_rate":1000,"prot":[3,"0",2]}],
    "read_reg":[{"tag":"H0","type":"int","scale":1,"prot":[3,"0","int","AB",0,0,0]}]})");
  site.load(vb::test::one_class(
      "METER", {vb::test::dev_entry("PCS_METER", channel, "modbus_tcp", "meter.json", ",\"addr\":\"1\"")}));
  vantor_bridge_later_handle();
  channel_t *chan = site.channel(channel);
  ASSERT_NE(chan, nullptr);
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan), 0);

  auto clock_regs = [&] { return vb::test::modbus::holding_registers(port, 0x501A, 4); };
  EXPECT_EQ(check_sync_date_time(), 0);
  EXPECT_TRUE(vb::test::eventually([&] { return clock_regs() == std::vector<uint16_t>{0x2420, 0x0503, 0x0102, 0x0500}; }))
      << clock_regs().size();
  vb::tagdb::stop_channel_thread(chan);
}
