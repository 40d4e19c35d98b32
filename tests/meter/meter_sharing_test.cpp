// Sharing the grid meter's readings between cabinets, on a datagram
// socketpair standing in for the group transport: the meter table, the
// payload bytes and what a receiver takes, the refusal of blocks no
// receiver would accept, the watcher that tells a poller to listen, and
// the receiver's stores, online checks and give-up on the manual clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meter/meter_sharing.h"
#include "meter/modbus_channel.h"
#include "meter/raw_frames.h"
#include "meter/raw_transport.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/online.h"
#include "tagdb/site_fixture.h"

using vb::test::dev_entry;

namespace {

using vb::test::Mac;
constexpr Mac kLow = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Mac kOwn = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
constexpr Mac kHigh = {0x00, 0x11, 0x22, 0x33, 0x44, 0x77};
constexpr const char *kGroup = "G1";
// The shared channel of the site last made: each site its own, as the
// tag database keeps the devices of every site a test loads.
std::string g_channel;
std::string group_channel() { return std::string(kGroup) + "-" + g_channel; }

// Registers 0-3 and discrete inputs 0-7 of a meter; registers 0-3 of the PCS.
const char kMeter[] = R"({"info":{"protocol":["modbus_tcp"],"model":"M","vendor":"V","adapter":"none"},
  "poll_list":[{"scan_rate":1000,"prot":[3,"0",4]},{"scan_rate":1000,"prot":[2,"0",8]}],
  "read_reg":[{"tag":"P","type":"int","scale":1,"prot":[3,"0","int","AB",0,0,0]},
              {"tag":"E","type":"int","scale":1,"prot":[3,"2","uint","ABCD",0,0,0]},
              {"tag":"D3","type":"int","scale":1,"prot":[2,"3","bool","A",0,0,0]}]})";
const char kPcs[] = R"({"info":{"protocol":["modbus_tcp"],"model":"M","vendor":"V","adapter":"none"},
  "poll_list":[{"scan_rate":1000,"prot":[3,"0",4]}],
  "read_reg":[{"tag":"P","type":"int","scale":1,"prot":[3,"0","int","AB",0,0,0]}]})";

// One channel: the grid meter (unit 1, blocks 0 and 1), a PV meter (unit
// 3, blocks 2 and 3) and a PCS behind the same gateway as unit 1 (block
// 4); a second channel holds a PCS alone. Nothing polls.
struct SharedSite {
  vb::test::Site site;
  channel_t *chan = nullptr;
  channel_t *plain = nullptr;
  std::string sfx;  // of the device numbers: the site's own
  int saved_timeout;
  int saved_level;
  std::string saved_group;

  SharedSite() {
    static int sites = 0;
    ++sites;
    g_channel = "127.0.0.1:" + std::to_string(5020 + 2 * sites);
    sfx = "_" + std::to_string(sites);
    const std::string other = "127.0.0.1:" + std::to_string(5021 + 2 * sites);
    saved_level = g_proto_log_level;
    g_proto_log_level = LOG_INFO;
    saved_timeout = get_pcs_ctrl_var()->ch_broadcast_timeout;
    saved_group = get_cabinet_info()->cnt_id;
    std::snprintf(get_cabinet_info()->cnt_id, sizeof get_cabinet_info()->cnt_id, "%s", kGroup);
    meter_register_channel_functions();
    site.write_template("meter.json", kMeter);
    site.write_template("pcs.json", kPcs);
    const std::string offline = ",\"user_def\":\"offline_time_interval=3;\"";
    site.load(R"({"dev_class":[{"type":"METER","devs":[)" +
              dev_entry("GRID_M" + sfx, g_channel, "modbus_tcp", "meter.json", ",\"addr\":\"1\",\"type\":\"GRID\"" + offline) +
              "," + dev_entry("PV_M" + sfx, g_channel, "modbus_tcp", "meter.json", ",\"addr\":\"3\",\"type\":\"PV\"" + offline) +
              R"(]},{"type":"PCS","devs":[)" +
              dev_entry("PCS1" + sfx, g_channel, "modbus_tcp", "pcs.json", ",\"addr\":\"1\"" + offline) + "," +
              dev_entry("PCS2" + sfx, other, "modbus_tcp", "pcs.json", ",\"addr\":\"1\"") + "]}]}");
    vantor_bridge_later_handle();
    chan = site.channel(g_channel);
    plain = site.channel(other);
    EXPECT_NE(chan, nullptr);
    EXPECT_NE(plain, nullptr);
  }
  ~SharedSite() {
    get_pcs_ctrl_var()->ch_broadcast_timeout = saved_timeout;
    g_proto_log_level = saved_level;
    std::snprintf(get_cabinet_info()->cnt_id, sizeof get_cabinet_info()->cnt_id, "%s", saved_group.c_str());
  }
  modbus_poll_info_t *block(int index) const {
    return static_cast<modbus_poll_info_t *>(chan->chunks_interv[static_cast<std::size_t>(index)]->chunk_proto_ptr);
  }
  int64_t value(const std::string &no, const std::string &tag) const {
    return site.tag(no + sfx + "." + tag)->read_cache.to_int();
  }
  int online(const std::string &no) const { return dev_is_online(site.device(no + sfx)); }
};

// The pairs of the shared header with this file's MACs and channel.
struct PairOpener : vb::test::PairOpener {
  explicit PairOpener(int receive_timeout_ms = 1000) : vb::test::PairOpener(kOwn, receive_timeout_ms) {}
  void send(std::size_t end, const Mac &src, const std::vector<uint8_t> &payload, bool bad_sum = false,
            const std::string &name = group_channel()) const {
    vb::test::PairOpener::send(end, src, name, payload, bad_sum);
  }
  std::vector<uint8_t> sent(std::size_t end, const std::string &name = group_channel()) const {
    return vb::test::PairOpener::sent(end, name, kLow);
  }
};

std::vector<uint8_t> payload(int index, int len, int slave, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(index & 0xFF), static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8),
                            static_cast<uint8_t>(slave)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Registers 0x1234, 0x0000, 0x0001, 0x86A0 (E = 100000), least significant byte first.
const std::vector<uint8_t> kRegs = {0x34, 0x12, 0x00, 0x00, 0x01, 0x00, 0xA0, 0x86};

}  // namespace

TEST(MeterSharing, TheTableHoldsEachMeterWithItsOwnBlocks) {
  SharedSite s;
  EXPECT_EQ(contain_meter(s.chan), 1);
  EXPECT_EQ(contain_meter(s.plain), 0);
  EXPECT_EQ(net_get_modbus_task(s.plain), 0);  // at once: nothing to share

  std::vector<meter_dev_poll_t> table;
  ASSERT_EQ(find_modbus_meter_dev_poll(s.chan, &table), 2);
  EXPECT_EQ(table[0].dev->no, "GRID_M" + s.sfx);
  EXPECT_EQ(table[0].addr, 1);
  ASSERT_EQ(table[0].poll_num, 2);
  EXPECT_EQ(table[0].poll[0]->index, 0);
  EXPECT_EQ(table[0].poll[1]->index, 1);  // not the PCS's block 4, though it is unit 1 too
  EXPECT_EQ(table[1].dev->no, "PV_M" + s.sfx);
  EXPECT_EQ(table[1].addr, 3);
  EXPECT_EQ(table[1].poll_num, 2);
  EXPECT_EQ(find_modbus_meter_dev_poll(s.plain, &table), -1);
}

TEST(MeterSharing, PayloadsCarryRegistersLeastSignificantByteFirstAndReceiversTakeOnlyTheMetersBlocks) {
  SharedSite s;
  // What the poller sends: the host's registers as a read leaves them.
  const uint16_t regs[4] = {0x1234, 0x0000, 0x0001, 0x86A0};
  PairOpener o;
  RAW_SOCK *raw = protocol_Init_with_group("lo", kGroup, g_channel.c_str());
  ASSERT_NE(raw, nullptr);
  ASSERT_EQ(modbus_broadcast(raw, 1, s.block(0), reinterpret_cast<const uint8_t *>(regs), 8), 0);
  EXPECT_EQ(o.sent(0), payload(0, 8, 1, kRegs));
  const uint8_t bits[8] = {0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_EQ(modbus_broadcast(raw, 1, s.block(1), bits, 8), 0);
  EXPECT_EQ(o.sent(0), payload(1, 8, 1, {0, 0, 0, 1, 0, 0, 0, 1}));
  raw_config_deinit(raw);

  std::vector<meter_dev_poll_t> table;
  find_modbus_meter_dev_poll(s.chan, &table);
  struct Case {
    const char *what;
    std::vector<uint8_t> p;
    int block;  // -1: ignored
  } cases[] = {
      {"a register block of the grid meter", payload(0, 8, 1, kRegs), 0},
      {"its bit block", payload(1, 8, 1, std::vector<uint8_t>(8, 1)), 1},
      {"the PCS's block under the meter's unit", payload(4, 8, 1, kRegs), -1},
      {"a block of the PV meter, not shared", payload(2, 8, 3, kRegs), -1},
      {"an unknown slave", payload(0, 8, 9, kRegs), -1},
      {"an index past the blocks", payload(5, 8, 1, kRegs), -1},
      {"a length that is not the block's", payload(0, 6, 1, {0x34, 0x12, 0, 0, 1, 0}), -1},
      {"a length past the payload", payload(0, 8, 1, {0x34, 0x12}), -1},
      {"a short head", {0, 0, 8, 0}, -1},
  };
  for (const Case &c : cases) {
    device_t *dev = nullptr;
    const char *why = nullptr;
    modbus_poll_info_t *blk =
        vb::meter::shared_payload_block(table, c.p.data(), static_cast<int>(c.p.size()), &dev, &why);
    if (c.block < 0) {
      EXPECT_EQ(blk, nullptr) << c.what;
      EXPECT_STRNE(why, "") << c.what;
    } else {
      ASSERT_EQ(blk, s.block(c.block)) << c.what;
      EXPECT_EQ(dev->no, "GRID_M" + s.sfx) << c.what;
    }
  }

  // Stored as a poll would store them.
  const std::vector<uint8_t> p = payload(0, 8, 1, kRegs);
  vb::meter::shared_payload_store(s.block(0), p.data());
  EXPECT_EQ(s.value("GRID_M", "P"), 0x1234);
  EXPECT_EQ(s.value("GRID_M", "E"), 100000);
}

TEST(MeterSharing, ABlockNoReceiverWouldAcceptIsNotSent) {
  // A name of 15 characters leaves 194 data bytes: 97 registers.
  PairOpener o;
  RAW_SOCK *raw = protocol_Init_with_group("lo", "G1", "RS485_123456");
  ASSERT_NE(raw, nullptr);
  ASSERT_EQ(raw->channel_name.size(), 15u);
  for (const auto &[count, sent] : std::vector<std::pair<int, bool>>{{97, true}, {98, false}, {125, false}}) {
    modbus_poll_info_t blk{};
    blk.func_code = 3;
    blk.size = static_cast<uint16_t>(count);
    blk.index = 2;
    std::vector<uint8_t> data(static_cast<std::size_t>(count * 2), 0x01);
    EXPECT_EQ(modbus_broadcast(raw, 1, &blk, data.data(), count * 2), sent ? 0 : -1) << count;
    EXPECT_EQ(o.sent(0, "G1-RS485_123456").size(), sent ? static_cast<std::size_t>(5 + count * 2) : 0u) << count;
  }
  raw_config_deinit(raw);
}

TEST(MeterSharing, TheWatcherCountsOnlyWhatAReceiverWouldTakeFromALowerAddress) {
  SharedSite s;
  PairOpener o;
  ASSERT_EQ(check_broadcast_data_start(s.chan), 0);
  ASSERT_TRUE(o.wait_open(1));
  struct Case {
    const char *what;
    Mac src;
    std::vector<uint8_t> p;
    bool bad_sum;
    std::string name;
  } ignored[] = {
      {"a higher address", kHigh, payload(0, 8, 1, kRegs), false, ""},
      {"its own address", kOwn, payload(0, 8, 1, kRegs), false, ""},
      {"a bad sum", kLow, payload(0, 8, 1, kRegs), true, ""},
      {"another channel's name", kLow, payload(0, 8, 1, kRegs), false, group_channel() + "0"},
      {"the PCS's block", kLow, payload(4, 8, 1, kRegs), false, ""},
      {"a wrong length", kLow, payload(0, 6, 1, {1, 2, 3, 4, 5, 6}), false, ""},
      {"an unknown slave", kLow, payload(0, 8, 7, kRegs), false, ""},
  };
  for (const Case &c : ignored) {
    if (c.name.empty())
      o.send(0, c.src, c.p, c.bad_sum);
    else
      o.send(0, c.src, c.p, c.bad_sum, c.name);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(get_channel_rx_broadcast_data(s.chan), 0);
  EXPECT_EQ(get_is_rx_broadcast_data(), 0);

  o.send(0, kLow, payload(0, 8, 1, kRegs));
  EXPECT_TRUE(vb::test::eventually([&] { return get_channel_rx_broadcast_data(s.chan) == 1; }));
  EXPECT_EQ(get_is_rx_broadcast_data(), 1);
  EXPECT_EQ(get_channel_rx_broadcast_data(s.plain), 0);  // the cabinet's other channels poll on

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(check_broadcast_data_stop(s.chan), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_TRUE(vb::test::no_thread_named("check_bdcast"));
  // A new start listens afresh.
  ASSERT_EQ(check_broadcast_data_start(s.chan), 0);
  EXPECT_EQ(get_channel_rx_broadcast_data(s.chan), 0);
  check_broadcast_data_stop(s.chan);
}

TEST(MeterSharing, TheReceiverStoresTheMetersBlocksAgesThemAndGivesUpAfterTheTimeout) {
  vb::ScopedManualClock clock;
  auto &manual = static_cast<vb::ManualClock &>(vb::clock());
  SharedSite s;
  get_pcs_ctrl_var()->ch_broadcast_timeout = 4;
  PairOpener o(300);
  const int64_t pcs_before = s.value("PCS1", "P");
  std::future<int> receiver = std::async(std::launch::async, [&] { return net_get_modbus_task(s.chan); });
  // However the test ends, the receiver gives up before the site goes.
  const auto give_up = [&] {
    for (int i = 0; i < 20 && receiver.valid() && receiver.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
      manual.advance(1000);
  };
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{give_up};
  ASSERT_TRUE(o.wait_open(1));

  // A payload in a later second than the receiver last looked at the time:
  // its count starts there, the payloads it ignores next add nothing.
  manual.advance(1000);
  o.send(0, kLow, payload(0, 8, 1, kRegs));
  ASSERT_TRUE(vb::test::eventually([&] { return s.value("GRID_M", "P") == 0x1234 && s.online("GRID_M") == 1; }));
  // What is no payload of the meter changes nothing and keeps no receiver.
  o.send(0, kLow, payload(4, 8, 1, {0x99, 0x99, 0, 0, 0, 0, 0, 0}));
  o.send(0, kLow, payload(0, 6, 1, {0x99, 0x99, 0, 0, 0, 0}));
  // Long enough for a receive to time out once.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); };
  for (int second = 1; second <= 4; ++second) {
    manual.advance(1000);
    settle();
    o.send(0, kLow, payload(2, 8, 3, kRegs));  // the PV meter's block
    settle();
    EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << second;
    // The meter's offline interval is 3 s.
    EXPECT_EQ(s.online("GRID_M"), second <= 3 ? 1 : 0) << second;

  }
  EXPECT_EQ(s.value("GRID_M", "P"), 0x1234);
  EXPECT_EQ(s.value("PCS1", "P"), pcs_before);
  manual.advance(1000);
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(receiver.get(), -1);
  EXPECT_EQ(s.site.program("shared payload for block 4 ignored"), 1);
  EXPECT_EQ(s.site.program("shared payload for block 2 ignored"), 1);  // once, though sent three times
  EXPECT_EQ(s.site.program("found 2 meters in channel"), 1);
  EXPECT_EQ(s.site.program("its other devices (PV_M" + s.sfx + ", PCS1" + s.sfx + ")"), 1);
}

TEST(MeterSharing, AReceiverThatCannotOpenTheGroupChannelTriesFiveTimesAndLetsTheChannelPoll) {
  vb::ScopedManualClock clock;
  auto &manual = static_cast<vb::ManualClock &>(vb::clock());
  SharedSite s;
  PairOpener o;
  o.refuse = true;
  std::future<int> receiver = std::async(std::launch::async, [&] { return net_get_modbus_task(s.chan); });
  for (int i = 0; i < 20 && receiver.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    manual.wait_for_sleepers(1, std::chrono::milliseconds(200));
    manual.advance(1000);
  }
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(receiver.get(), -1);
  EXPECT_EQ(o.opens, 5);
  EXPECT_EQ(s.site.program("cannot be opened"), 1);
}
