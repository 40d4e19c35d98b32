// The write list and semaphore of a channel.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"
#include "tagdb/channel.h"
#include "tagdb/tagdb.h"
#include "tagdb/channel_pool.h"

namespace {

// Checks how writes reach a channel's write list and how its semaphore counts them. awake_dev_sync
// queues a copy of the tag and posts the semaphore, and get_data_from_list hands out the oldest
// entry. A tag with write_type 1 has at most one pending entry, tracked by its write_back, and a
// newer write replaces the value in it; other tags queue every write. The channel's thread is not
// started, so the tests do the taking themselves. A separate test at the end covers the timed wait
// on a manual clock.
struct ChannelWriteList : ::testing::Test {
  void SetUp() override {
    // The channel is shared between tests, but the tags below are new each time, so no write_type
    // or cached value carries over.
    pool = &vb::test::pooled_channel("chq_write_list", PROTOCOL_TYPE_MODBUS_TCP, "PCS");
    chan = pool->chan;
    dev = pool->dev;
    ASSERT_NE(chan, nullptr);
    merged = pool->tag("P_set", TYPE_TAG_FLOAT);
    plain = pool->tag("Cmd", TYPE_TAG_INT);
    ASSERT_NE(merged, nullptr);
    ASSERT_NE(plain, nullptr);
    merged->write_type = 1;
  }
  void TearDown() override {
    // The pooled channel outlives the test, so leftover entries are removed here.
    while (get_data_from_list(chan)) {
    }
  }
  void write_float(tag_t *t, double v) {
    // The value must be set before the wake-up, because the copy is taken at that moment.
    t->write_cache.set_float(v);
    awake_dev_sync(t);
  }
  void write_int(tag_t *t, int64_t v) {
    t->write_cache.set_int(v);
    awake_dev_sync(t);
  }

  vb::test::PooledChannel *pool = nullptr;
  channel_t *chan = nullptr;
  device_t *dev = nullptr;
  tag_t *merged = nullptr;
  tag_t *plain = nullptr;
};

TEST_F(ChannelWriteList, CoalescingTagKeepsOneEntryWithTheNewestValue) {
  write_float(merged, 1.5);
  write_float(merged, 2.5);
  write_float(merged, 3.5);
  EXPECT_EQ(check_list_num(chan), 1);
  // A consumer must therefore accept more wake-ups than there are entries.
  EXPECT_EQ(chan->write_sem.count(), 3);  // one post per write

  auto e = get_data_from_list(chan);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pw_tag, merged);
  EXPECT_DOUBLE_EQ(e->w_tag.write_cache.to_float(), 3.5);
  EXPECT_STREQ(e->w_tag.dev_tag_name, merged->dev_tag_name);
  EXPECT_EQ(merged->write_back.load(), nullptr);  // taken: the next write queues anew
  EXPECT_FALSE(get_data_from_list(chan));
  // The surplus posts find an empty list.
  EXPECT_EQ(sem_wait_time(&chan->write_sem, 0, 0), 0);
  EXPECT_FALSE(get_data_from_list(chan));
  EXPECT_EQ(sem_wait_time(&chan->write_sem, 0, 0), 0);
  EXPECT_FALSE(get_data_from_list(chan));

  write_float(merged, 4.5);
  EXPECT_EQ(check_list_num(chan), 1);
  EXPECT_NE(merged->write_back.load(), nullptr);
}

TEST_F(ChannelWriteList, OverwriteKeepsTheEntrysPlaceAndOtherWritesQueueEach) {
  write_float(merged, 1.0);
  write_int(plain, 10);
  write_int(plain, 11);
  write_float(merged, 2.0);
  // Four writes give three entries: the last one puts 2.0 into the first entry, which still comes
  // out ahead of 10 and 11.
  ASSERT_EQ(check_list_num(chan), 3);

  const struct {
    tag_t *tag;
    double f;
    int64_t i;
  } want[] = {{merged, 2.0, 0}, {plain, 0, 10}, {plain, 0, 11}};
  for (const auto &w : want) {
    auto e = get_data_from_list(chan);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pw_tag, w.tag);
    if (w.tag == merged)
      EXPECT_DOUBLE_EQ(e->w_tag.write_cache.to_float(), w.f);
    else
      EXPECT_EQ(e->w_tag.write_cache.to_int(), w.i);
    // The copy never carries the live tag's link to its pending entry.
    EXPECT_EQ(e->w_tag.write_back.load(), nullptr);
  }
  EXPECT_FALSE(get_data_from_list(chan));
}

TEST_F(ChannelWriteList, CopyIsTakenWhenQueued) {
  write_int(plain, 7);
  plain->write_cache.set_int(8);  // a later change of the live tag
  auto e = get_data_from_list(chan);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->w_tag.write_cache.to_int(), 7);
  EXPECT_EQ(e->w_tag.dev_ptr, dev);
  EXPECT_EQ(e->w_tag.chan_ptr, chan);
}

TEST_F(ChannelWriteList, CountsBeyondThePendingLimit) {
  const int n = TAGDB_MAX_PENDING_WRITES + 1;
  for (int i = 0; i < n; ++i) write_int(plain, i);
  const int saved = g_proto_log_level;
  g_proto_log_level = LOG_DEBUG;
  vb::LogCapture cap;
  // The count is not capped at the limit: 1025 entries are reported as 1025, with a log line.
  EXPECT_EQ(check_list_num(chan), n);
  g_proto_log_level = saved;
  EXPECT_GT(check_list_num(chan), TAGDB_MAX_PENDING_WRITES);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, std::string(chan->channel) + ":channel write list num:1025"), 1);
}

TEST_F(ChannelWriteList, ConcurrentWritersLoseNothing) {
  constexpr int kPerWriter = 200;
  tag_t *other = pool->tag("Q_set", TYPE_TAG_FLOAT);
  ASSERT_NE(other, nullptr);
  auto writer = [&](tag_t *t) {
    for (int i = 0; i < kPerWriter; ++i) {
      t->write_cache.set_int(i);
      awake_dev_sync(t);
    }
  };
  std::thread a(writer, plain), b(writer, other), c(writer, merged);
  int taken = 0, takes_of_merged = 0;
  // Only the two queueing tags have a predictable total, 400; merged entries depend on thread
  // timing and are counted apart.
  while (taken < 2 * kPerWriter) {
    // The five-second bound turns a lost post into a failed count instead of a hang.
    if (sem_wait_time(&chan->write_sem, 5, 0) != 0) break;
    while (auto e = get_data_from_list(chan)) {
      if (e->pw_tag == merged)
        ++takes_of_merged;
      else
        ++taken;
    }
  }
  // The merged writer may still be queueing after the 400th take, so the last drain has to follow
  // the joins.
  a.join();
  b.join();
  c.join();
  while (auto e = get_data_from_list(chan))
    if (e->pw_tag == merged) ++takes_of_merged;
  EXPECT_EQ(taken, 2 * kPerWriter);
  // Each take needs at least one fresh write, so 200 writes give between 1 and 200 takes.
  EXPECT_GE(takes_of_merged, 1);
  EXPECT_LE(takes_of_merged, kPerWriter);
}

TEST(ChannelSemWait, TimesOutOnTheMonotonicClock) {
  vb::ScopedManualClock clk;
  vb::counting_sem sem;
  // The wait's deadline is taken when it begins: the clock moves only once
  // the waiter runs (a loaded machine may start the thread late).
  std::atomic<bool> started{false};
  // The async policy forces a real thread; a deferred task would not start until get and the flag
  // would stay false.
  auto waiter = std::async(std::launch::async, [&] {
    started = true;
    return sem_wait_time(&sem, 2, 500);
  });
  ASSERT_TRUE(vb::test::eventually([&] { return started.load(); }));
  // The wait runs on the clock in force: real time alone does not end it.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The limit is 2 s plus 500 ms, so 2499 ms is one short and the next millisecond ends the wait.
  clk->advance(2499);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clk->advance(1);
  EXPECT_EQ(waiter.get(), -1);

  sem.post();
  // A zero timeout is a plain try: it succeeds once for the post, then reports -1.
  EXPECT_EQ(sem_wait_time(&sem, 0, 0), 0);
  EXPECT_EQ(sem_wait_time(&sem, 0, 0), -1);
  EXPECT_EQ(sem_wait_time(nullptr, 0, 0), -1);
}

}  // namespace
