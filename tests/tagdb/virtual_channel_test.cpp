// The "EMS" and "LC" virtual channels and raw access to a device's bus.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tagdb/channel.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "tagdb/virtual_channel.h"
#include "tagdb/channel_pool.h"

namespace {

using namespace std::chrono_literals;

using vb::test::eventually;
using vb::test::pooled_channel;

// Follows writes through the virtual channels and raw requests over a device's bus. A write is
// stored in the tag's write_cache and queued by awake_dev_sync; the channel thread applies it to
// the live tag and runs the callbacks on a copy, where a Recorder notes what they saw. The raw
// tests put one end of a socket pair in the channel and play the device on the other. The EMS
// channel pointer and the stop state are process-wide, so tests that depend on them check or reset
// them.
std::string unique(const std::string &prefix) { return vb::test::unique_name(prefix); }

// What one callback saw.
struct Seen {
  // Kept for its address alone: the tests compare it with the live tag and do not follow it.
  tag_t *tag;
  int64_t value;
};

struct Recorder {
  // The callbacks fill the lists on the channel thread while the test thread polls count, so these
  // methods take the lock.
  std::mutex mu;
  std::vector<Seen> changed, refreshed, late;
  static void *on_change(void *ctx, tag_t *t) { return static_cast<Recorder *>(ctx)->add(&Recorder::changed, t); }
  static void *on_refresh(void *ctx, tag_t *t) { return static_cast<Recorder *>(ctx)->add(&Recorder::refreshed, t); }
  static void *on_late(void *ctx, tag_t *t) { return static_cast<Recorder *>(ctx)->add(&Recorder::late, t); }
  // The three callbacks differ only in the list they name through the member pointer. The value is
  // read here, during the callback, because the tag passed in is the entry's copy.
  void *add(std::vector<Seen> Recorder::*list, tag_t *t) {
    std::lock_guard lk(mu);
    (this->*list).push_back({t, t->read_cache.to_int()});
    return nullptr;
  }
  void clear() {
    std::lock_guard lk(mu);
    changed.clear();
    refreshed.clear();
    late.clear();
  }
  std::size_t count(std::vector<Seen> Recorder::*list) {
    std::lock_guard lk(mu);
    return (this->*list).size();
  }
};

// A pooled virtual channel and a fresh "Cmd" tag of its device.
struct VirtualDevice {
  vantor_bridge_t *var = vb::tagdb::make_root();
  // Must stay ahead of chan, dev and cmd: members are initialised in the order of declaration, and
  // those three read pool.
  vb::test::PooledChannel &pool;
  channel_t *chan = pool.chan;
  device_t *dev = pool.dev;
  tag_t *cmd = pool.tag("Cmd", TYPE_TAG_INT);
  VirtualDevice(protocol_type_t type, const char *dev_type)
      : pool(pooled_channel(std::string("vch_") + dev_type, type, dev_type)) {}
  // Stops the thread also when a failed ASSERT leaves the test early.
  ~VirtualDevice() { pool.stop(); }
  void write(int64_t v) {
    // The value has to be in place before the tag is queued. Nothing reaches read_cache until the
    // channel thread runs.
    cmd->write_cache.set_int(v);
    awake_dev_sync(cmd);
  }
};

class VirtualChannelWrite : public ::testing::TestWithParam<protocol_type_t> {};

TEST_P(VirtualChannelWrite, AppliedByTheChannelThreadWithCallbacksOnTheCopy) {
  VirtualDevice v(GetParam(), GetParam() == PROTOCOL_TYPE_EMS ? "EMS" : "LC");
  static Recorder rec;  // outlives the callbacks, which are never removed
  // The recorder is static, so the second protocol's run would otherwise begin with the counts of
  // the first.
  rec.clear();
  ASSERT_EQ(register_data_collect_cb_by_tag(v.var, v.cmd, Recorder::on_change, &rec), 0);
  ASSERT_EQ(register_data_flush_cb_by_tag(v.var, v.cmd, Recorder::on_refresh, &rec), 0);

  // Queued before the thread runs; a callback registered after queueing
  // is not run for this write.
  v.write(5);
  ASSERT_EQ(register_data_flush_cb_by_tag(v.var, v.cmd, Recorder::on_late, &rec), 0);
  ASSERT_EQ(vb::tagdb::start_channel_thread(v.chan), 0);

  // The live tag's first-store state is taken from the copy once its
  // callbacks have run.
  ASSERT_TRUE(eventually([&] { return rec.count(&Recorder::refreshed) == 1 && v.cmd->inited.load() == 1; }));
  EXPECT_EQ(v.cmd->read_cache.to_int(), 5);
  EXPECT_EQ(v.cmd->last_read_cache.to_int(), 0);
  ASSERT_EQ(rec.count(&Recorder::changed), 1u);  // the first store counts as a change, though 0 was 0
  EXPECT_NE(rec.changed[0].tag, v.cmd);          // the entry's copy, not the live tag
  EXPECT_EQ(rec.changed[0].value, 5);
  EXPECT_NE(rec.refreshed[0].tag, v.cmd);
  EXPECT_EQ(rec.count(&Recorder::late), 0u);
  EXPECT_EQ(v.cmd->inited.load(), 1);
  EXPECT_EQ(dev_is_online(v.dev), 1);

  // The same value again: only the refresh callbacks.
  v.write(5);
  ASSERT_TRUE(eventually([&] { return rec.count(&Recorder::refreshed) == 2; }));
  EXPECT_EQ(rec.count(&Recorder::changed), 1u);
  // Registered after the first write was queued, this callback sees the second write as its first.
  EXPECT_EQ(rec.count(&Recorder::late), 1u);

  v.write(6);
  ASSERT_TRUE(eventually([&] { return rec.count(&Recorder::refreshed) == 3; }));
  EXPECT_EQ(rec.count(&Recorder::changed), 2u);
  EXPECT_EQ(v.cmd->read_cache.to_int(), 6);
  // Holds the value before the latest one: 0 after the first write, 5 now that 6 is stored.
  EXPECT_EQ(v.cmd->last_read_cache.to_int(), 5);
  EXPECT_EQ(v.cmd->state_code.load(), 0);

  if (GetParam() == PROTOCOL_TYPE_EMS) {
    EXPECT_EQ(get_ems_channel_pr(), v.chan);
    EXPECT_EQ(ems_channel_is_idle(), 1);
  }
  // Stopped here and not left to the destructor, so that the next check can see the EMS pointer
  // cleared. For the LC run it is null as well.
  vb::tagdb::stop_channel_thread(v.chan);
  EXPECT_EQ(get_ems_channel_pr(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Virtual, VirtualChannelWrite, ::testing::Values(PROTOCOL_TYPE_EMS, PROTOCOL_TYPE_LC));

TEST(VirtualChannelEms, RefreshesItsDeviceWithoutWrites) {
  // Declared before the device, so it is destroyed after it and the channel thread ends while the
  // manual clock is still in place.
  vb::ScopedManualClock clk;
  VirtualDevice v(PROTOCOL_TYPE_EMS, "EMS");
  ASSERT_EQ(vb::tagdb::start_channel_thread(v.chan), 0);
  ASSERT_TRUE(eventually([&] { return dev_is_online(v.dev) == 1; }));
  const uint64_t first = v.dev->dev_data.last_refresh_time;
  // Time moves on without a write: each ended wait of 10 s brings a refresh.
  ASSERT_TRUE(eventually([&] {
    // Each try moves the clock by 500, so the 10000 that the condition asks for takes about 20
    // tries. No real waiting for ten seconds is involved.
    clk->advance(500);
    return v.dev->dev_data.last_refresh_time.load() >= first + 10000;
  }));
  EXPECT_EQ(dev_is_online(v.dev), 1);
}

TEST(VirtualChannelEms, IdleTestWaitsForTheChannel) {
  vb::ScopedManualClock clk;
  // A stop left over from earlier would end the idle test at once, as the next test shows, and the
  // wait below could not be observed.
  vb::tagdb::process_stop_reset_for_test();
  ASSERT_EQ(get_ems_channel_pr(), nullptr);
  auto idle = std::async(std::launch::async, [] { return ems_channel_is_idle(); });
  // Makes sure the call has gone to sleep on the manual clock. Since nobody moves that clock yet,
  // the 20 ms of real time that follow cannot let it finish.
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  EXPECT_EQ(idle.wait_for(20ms), std::future_status::timeout);

  VirtualDevice v(PROTOCOL_TYPE_EMS, "EMS");
  v.write(1);  // pending until the channel runs
  ASSERT_EQ(vb::tagdb::start_channel_thread(v.chan), 0);
  // The order of the two conditions matters: without an EMS channel ems_channel_is_idle blocks on
  // the manual clock, and this is the thread that has to move it.
  ASSERT_TRUE(eventually([&] { return get_ems_channel_pr() == v.chan && ems_channel_is_idle() == 1; }));
  // Wakes the sleeping call so that it looks again and finds the channel present and idle.
  clk->advance(1000);
  EXPECT_EQ(idle.get(), 1);
}

TEST(VirtualChannelEms, IdleTestEndsWhenTheRuntimeStops) {
  vb::ScopedManualClock clk;
  ASSERT_EQ(get_ems_channel_pr(), nullptr);
  auto idle = std::async(std::launch::async, [] { return ems_channel_is_idle(); });
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  // The clock is not advanced in this test, so only the stop can wake the call. It then answers 1
  // although no EMS channel exists.
  vantor_bridge_stop(nullptr);
  ASSERT_EQ(idle.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(idle.get(), 1);
  // Clears the stop state for the tests that run after this one.
  vb::tagdb::process_stop_reset_for_test();
}

// ---- raw bus access --------------------------------------------------------------

struct VirtualRawBus : ::testing::Test {
  vb::test::PooledChannel &pool = pooled_channel("vch_raw", PROTOCOL_TYPE_MODBUS_TCP);
  channel_t *chan = pool.chan;
  std::string no = pool.dev->no;
  int sv[2] = {-1, -1};
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The bus side reads and writes sv[0] as if it were its connection; sv[1] is the device.
    chan->s = sv[0];
  }
  void TearDown() override {
    // The channel belongs to the pool and outlives the test. Without this it would keep a
    // descriptor number that is closed and may be given out again.
    chan->s = -1;
    close(sv[0]);
    close(sv[1]);
  }
  // Bytes sent to the bus side that it has not read yet.
  int unread() const {
    int n = 0;
    // A failed query gives -1, which also ends the wait in answer, as that goes on only while the
    // count is above 0.
    return ioctl(sv[0], FIONREAD, &n) == 0 ? n : -1;
  }
  // The device's side: reads the request, then answers in bursts, each once
  // the bus side has read the one before and gap has passed.
  std::thread answer(std::vector<std::vector<uint8_t>> bursts, std::chrono::milliseconds gap) {
    // The bursts are captured by copy because the thread outlives this call. It blocks until a
    // request arrives, so a test must send one before it joins.
    return std::thread([this, bursts, gap] {
      uint8_t req[64];
      if (read(sv[1], req, sizeof req) <= 0) return;
      for (std::size_t i = 0; i < bursts.size(); ++i) {
        // The first burst goes out at once; the wait and the gap lie only between bursts.
        if (i > 0) {
          // Spun, not slept: a sleeping peer may wake later than the
          // reply's silence on a loaded machine.
          const auto limit = std::chrono::steady_clock::now() + 2s;
          while (unread() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
          if (gap > 0ms) std::this_thread::sleep_for(gap);
        }
        if (write(sv[1], bursts[i].data(), bursts[i].size()) < 0) return;
      }
    });
  }
};

std::vector<uint8_t> bytes(std::size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  // The cast wraps at 256, so blocks can continue one another: bytes(200, 200) runs from 200 to
  // 255 and on from 0 to 143, and bytes(200, 144) takes over from there.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

TEST_F(VirtualRawBus, ReplyReadWholeOrCutAsItComes) {
  const struct {
    const char *what;
    std::vector<std::vector<uint8_t>> bursts;
    std::chrono::milliseconds gap;
    int buf_size;
    int want;
  } rows[] = {
      {"three bursts close together", {bytes(200, 0), bytes(200, 200), bytes(200, 144)}, 0ms, 1024, 600},
      {"longer than the buffer", {bytes(300, 0)}, 0ms, 256, 256},
      {"silence ends the reply", {bytes(100, 0), bytes(100, 100)}, 150ms, 1024, 100},
      {"no reply", {}, 0ms, 1024, -2},
  };
  const uint8_t req[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0a};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    std::thread peer = answer(r.bursts, r.gap);
    std::vector<uint8_t> buf(static_cast<std::size_t>(r.buf_size));
    const int n = send_data_and_get_return_by_dev_no(no.c_str(), 100, req, sizeof req, buf.data(), r.buf_size);
    // Once the peer has ended, all its bursts are written, including one sent after the reply was
    // cut, so the drain below finds them.
    peer.join();
    EXPECT_EQ(n, r.want);
    std::vector<uint8_t> want;
    for (const auto &b : r.bursts) want.insert(want.end(), b.begin(), b.end());
    // want holds all the bursts, also what a cut reply lacks, so just the first n bytes are
    // compared. For no reply n is -2 and there is nothing to compare.
    if (n > 0) {
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, want.begin()));
    }
    // Drain what a cut reply left behind.
    uint8_t rest[1024];
    // Ends when the non-blocking read finds nothing. The row of 300 bytes leaves 44 behind, which
    // would otherwise open the next row's reply.
    while (recv(sv[0], rest, sizeof rest, MSG_DONTWAIT) > 0) {
    }
  }
}

TEST_F(VirtualRawBus, NoDeviceOrNoOpenBus) {
  const uint8_t req[] = {0x10};
  uint8_t buf[16];
  // An unknown number gives -1; a known device whose bus is not open gives -2, the same result as
  // a request without a reply.
  EXPECT_EQ(send_data_and_get_return_by_dev_no(unique("NONE").c_str(), 10, req, 1, buf, sizeof buf), -1);
  chan->s = -1;
  EXPECT_EQ(send_data_and_get_return_by_dev_no(no.c_str(), 10, req, 1, buf, sizeof buf), -2);
  uint8_t got;
  EXPECT_LT(recv(sv[1], &got, 1, MSG_DONTWAIT), 0) << "nothing was sent";
}

TEST_F(VirtualRawBus, WaitsForTheBusLock) {
  channel_lock(chan);
  // The peer waits for the request, which cannot go out while this thread holds the bus lock.
  std::thread peer = answer({bytes(10, 0)}, 0ms);
  auto call = std::async(std::launch::async, [this] {
    const uint8_t req[] = {0x10};
    uint8_t buf[64];
    return send_data_and_get_return_by_dev_no(no.c_str(), 1000, req, 1, buf, sizeof buf);
  });
  EXPECT_EQ(call.wait_for(30ms), std::future_status::timeout);
  channel_unlock(chan);
  EXPECT_EQ(call.get(), 10);
  peer.join();
}

TEST(VirtualDeviceLookup, FirstDeviceOfANumberWins) {
  vantor_bridge_t *var = vb::tagdb::make_root();
  const std::string no = unique("LK");
  channel_t *a = pooled_channel("vch_lookup_a", PROTOCOL_TYPE_MODBUS_TCP).chan;
  channel_t *b = pooled_channel("vch_lookup_b", PROTOCOL_TYPE_MODBUS_TCP).chan;
  // Both devices get the same number on different channels; the lookup must return the one of
  // channel a with its own channel.
  device_t *first = vb::tagdb::add_device(a, no.c_str());
  device_t *second = vb::tagdb::add_device(b, no.c_str());
  channel_t *chan = nullptr;
  device_t *dev = nullptr;
  ASSERT_EQ(find_dev_channel_pr_by_dev_no(var, no.c_str(), &chan, &dev), 0);
  EXPECT_EQ(chan, a);
  EXPECT_EQ(dev, first);
  // Finds its device by the same rule, so the second device of that number keeps its period.
  EXPECT_EQ(set_sample_period_by_dev_no(var, no.c_str(), 77), 0);
  EXPECT_EQ(first->sample_period.load(), 77);
  EXPECT_NE(second->sample_period.load(), 77);

  // Set to real pointers beforehand, so a failed lookup that cleared or changed its outputs would
  // be noticed.
  channel_t *untouched_c = b;
  device_t *untouched_d = second;
  EXPECT_EQ(find_dev_channel_pr_by_dev_no(var, unique("NONE").c_str(), &untouched_c, &untouched_d), -1);
  EXPECT_EQ(untouched_c, b);
  EXPECT_EQ(untouched_d, second);
  EXPECT_EQ(set_sample_period_by_dev_no(var, unique("NONE").c_str(), 1), -1);
}

}  // namespace
