// The IEC 104 slave under load, for the thread sanitizer's sake: four
// channel threads store changing values into monitored tags (their change
// callbacks queue spontaneous reports), one thread sends the periodic
// report, while masters (the engine's controlling station) connect, start
// data transfer, interrogate and disconnect again and again. Bounded by
// iteration counts; the slave runs on the injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "iec104/asdu.h"
#include "iec104/client.h"
#include "north/iec104_slave.h"
#include "north/north.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

namespace iec = vb::iec104;

constexpr int kStorers = 4;
constexpr int kTagsPerStorer = 3;       // a single point, a short, a float
constexpr int kMasterRounds = 25;       // connect, start, interrogate, close
constexpr int kReportCap = 200'000;     // periodic reports of the reporter at most
constexpr int kStoreCap = 2'000'000;    // stores per channel thread at most
constexpr auto kEventLimit = std::chrono::seconds(10);

// "C<n>.B", "C<n>.S", "C<n>.F" of storer n, all reported on change under
// common address 1.
std::string stress_map() {
  std::string sp, me;
  for (int n = 0; n < kStorers; ++n) {
    std::string dev = "C";
    dev += std::to_string(n);
    sp += std::string(n ? "," : "") + "[\"" + dev + ".B\", \"" + std::to_string(n + 1) + "\", \"bool\", 1, 1]";
    me += std::string(n ? "," : "") + "[\"" + dev + ".S\", \"" + std::to_string(16385 + 2 * n) +
          "\", \"short\", 1, 1], [\"" + dev + ".F\", \"" + std::to_string(16386 + 2 * n) + "\", \"float\", 1, 0.5]";
  }
  return R"({"ver": 2, "periodReportEnable": 0, "reportInterval": 0, "pts": [{"commonAddr": 1, "pointInfo": [
    {"type": "RemotePoint", "points": [)" +
         sp + R"(]}, {"type": "RemoteMeas", "points": [)" + me + "]}]}]}";
}

// What one master has seen.
struct MasterSeen {
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false, started = false, closed = false, terminated = false;
  int spontaneous = 0;
  int interrogated = 0;
};

// The threads and globals of the test, ended and restored however it ends.
struct StressRig {
  vb::ScopedManualClock clk;
  const int saved_level = g_ems_log_level;
  iec104_slave_s *info = nullptr;
  std::vector<std::vector<tag_t *>> tags = std::vector<std::vector<tag_t *>>(kStorers);
  std::atomic<bool> masters_done{false};
  std::atomic<int> stores{0}, reports{0};
  std::vector<std::thread> threads;  // last: they use the members above

  StressRig() {
    g_ems_log_level = LOG_ERR;  // no line for every spontaneous report
    vb::tagdb::clear_root_for_test();
  }
  ~StressRig() {
    masters_done = true;
    for (std::thread &t : threads) t.join();
    iec104_slave_free_for_test(info);
    vb::tagdb::clear_root_for_test();
    g_ems_log_level = saved_level;
  }
};

TEST(Iec104SlaveStress, ChangeCallbacksFromChannelThreadsWhileMastersComeAndGo) {
  StressRig rig;
  vantor_bridge_t *var = vb::tagdb::make_root();
  std::vector<std::vector<tag_t *>> &tags = rig.tags;
  for (int n = 0; n < kStorers; ++n) {
    std::string no = "C", chan_name = "chan";
    no += std::to_string(n);
    chan_name += std::to_string(n);
    channel_t *chan = vb::tagdb::add_channel(var, chan_name.c_str(), PROTOCOL_TYPE_MODBUS_TCP);
    device_t *d = vb::tagdb::add_device(chan, no.c_str(), "PCS");
    tags[n].push_back(vb::tagdb::add_tag(d, "B", TYPE_TAG_INT));
    tags[n].push_back(vb::tagdb::add_tag(d, "S", TYPE_TAG_INT));
    tags[n].push_back(vb::tagdb::add_tag(d, "F", TYPE_TAG_FLOAT));
    for (tag_t *t : tags[n]) ASSERT_NE(t, nullptr);
  }

  iec::ServerSettings ss;
  ss.address = "127.0.0.1";
  ss.port = 0;
  rig.info = iec104_slave_from_text(stress_map().c_str(), ss);
  iec104_slave_s *const info = rig.info;
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->monitored.size(), static_cast<std::size_t>(kStorers * kTagsPerStorer));
  iec104_server_start(info);
  ASSERT_TRUE(vb::test::eventually([info] { return info->started.load(); }));
  uint16_t port = 0;
  {
    std::shared_lock lk(info->slave_mu);
    port = info->slave->port();
  }
  ASSERT_NE(port, 0);

  std::atomic<bool> &masters_done = rig.masters_done;
  std::atomic<int> &stores = rig.stores, &reports = rig.reports;
  std::vector<std::thread> &threads = rig.threads;
  for (int n = 0; n < kStorers; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kStoreCap && !masters_done.load(); ++i) {
        for (tag_t *t : tags[n]) {
          tag_value_t v{};
          v.type = t->data_type;
          if (t->data_type == TYPE_TAG_FLOAT)
            v.value.to_float = 0.25 * i + n;
          else
            v.value.to_int = t == tags[n][0] ? (i & 1) : (i % 50000) - 25000;
          proto_set_tag(t, v, vb::clock().mono_ms());
        }
        stores.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kReportCap && !masters_done.load(); ++i) {
      report_all_data(info, 0);
      reports.fetch_add(1, std::memory_order_relaxed);
    }
  });

  int spontaneous = 0, interrogated = 0;
  for (int round = 0; round < kMasterRounds; ++round) {
    MasterSeen seen;
    iec::ClientSettings cs;
    cs.host = "127.0.0.1";
    cs.port = port;
    iec::Client master(cs);
    master.set_event_handler([&seen](iec::Client &, iec::ClientEvent e) {
      std::lock_guard lk(seen.mu);
      if (e == iec::ClientEvent::Opened) seen.opened = true;
      if (e == iec::ClientEvent::StartDtCon) seen.started = true;
      if (e == iec::ClientEvent::Closed || e == iec::ClientEvent::ConnectFailed) seen.closed = true;
      seen.cv.notify_all();
    });
    master.set_asdu_handler([&seen](iec::Client &, const iec::Asdu &a, std::span<const uint8_t>) {
      std::lock_guard lk(seen.mu);
      if (a.cause == iec::kCotSpontaneous) ++seen.spontaneous;
      if (a.cause == iec::kCotInterrogatedByStation) seen.interrogated += static_cast<int>(a.count());
      if (a.type == iec::C_IC_NA_1 && a.cause == iec::kCotActivationTermination) seen.terminated = true;
      seen.cv.notify_all();
    });
    ASSERT_TRUE(master.connect());
    {
      std::unique_lock lk(seen.mu);
      ASSERT_TRUE(seen.cv.wait_for(lk, kEventLimit, [&] { return seen.opened || seen.closed; }));
      ASSERT_TRUE(seen.opened) << "round " << round;
    }
    ASSERT_TRUE(master.start_dt());
    {
      std::unique_lock lk(seen.mu);
      ASSERT_TRUE(seen.cv.wait_for(lk, kEventLimit, [&] { return seen.started || seen.closed; }));
      ASSERT_TRUE(seen.started) << "round " << round;
    }
    // Every other round interrogates; every round waits for a spontaneous
    // report so that callbacks certainly reach a live connection.
    if (round % 2 == 0) {
      ASSERT_EQ(master.interrogation(1), iec::SendResult::Accepted);
      std::unique_lock lk(seen.mu);
      ASSERT_TRUE(seen.cv.wait_for(lk, kEventLimit, [&] { return seen.terminated || seen.closed; }));
      ASSERT_TRUE(seen.terminated) << "round " << round;
      EXPECT_EQ(seen.interrogated, kStorers * kTagsPerStorer);
    }
    {
      std::unique_lock lk(seen.mu);
      EXPECT_TRUE(seen.cv.wait_for(lk, kEventLimit, [&] { return seen.spontaneous > 0 || seen.closed; }));
      spontaneous += seen.spontaneous;
      interrogated += seen.interrogated;
    }
    master.close();  // from this thread: waits for the master's thread
  }
  masters_done = true;
  for (std::thread &t : threads) t.join();
  threads.clear();

  RecordProperty("stores", stores.load());
  RecordProperty("reports", reports.load());
  RecordProperty("spontaneous", spontaneous);
  EXPECT_GT(spontaneous, 0);
  EXPECT_GT(interrogated, 0);
  EXPECT_GT(stores.load(), 0);
  EXPECT_GT(reports.load(), 0);
}

}  // namespace
