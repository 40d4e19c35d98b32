/*
 * Exercises the event store: server_add_new_log puts events in, and client_get_log_with_offset
 * hands them to a callback, either by page (id -1) or to a registered reader that gets each event
 * once. The tests use collect to copy what is handed over and then compare values and order.
 * Events, reader ids and the remembered period values are shared by the whole process, so the
 * fixture resets them around each test. The last test runs writers and a reader at the same time.
 */
#include "logs/event_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

// Holds copies of the texts, so a record stays usable whatever happens to the event after the
// callback. A null text becomes nullopt and can be told from an empty one.
struct Seen {
  int code;
  int value;
  std::optional<std::string> no;
  std::optional<std::string> add;
  time_t raiseTime;
};

// The context must point to a vector of Seen. Records are appended, so a test that reuses the
// vector has to clear it to see one call's events alone.
int collect(ONE_LOG_INFO *info, void *context) {
  auto *out = static_cast<std::vector<Seen> *>(context);
  out->push_back({info->log_code, info->value, info->no ? std::optional<std::string>(info->no) : std::nullopt,
                  info->add ? std::optional<std::string>(info->add) : std::nullopt, info->raiseTime});
  return 0;
}

std::vector<int> values_of(const std::vector<Seen> &seen) {
  std::vector<int> v;
  for (const Seen &s : seen) v.push_back(s.value);
  return v;
}

// Every event held, oldest first, through page access.
std::vector<Seen> all_events() {
  std::vector<Seen> seen;
  // Positions count from 1, and a limit of -1 means no limit.
  client_get_log_with_offset(-1, 1, -1, collect, &seen);
  return seen;
}

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { vb::event_log_reset_for_test(); }
  void TearDown() override { vb::event_log_reset_for_test(); }

  // Trigger mode records every call, even with an equal value. The values rise by one, so with the
  // default start an event's value equals its position until the store overflows.
  static void add_trig(int n, int first_value = 1) {
    for (int i = 0; i < n; ++i) server_add_new_log(LOG_CODE_OPC_CLIENT_WTIRE, "EMS", LOG_MODE_TRIG, first_value + i, nullptr);
  }

  vb::ScopedManualClock clock_;
};

TEST_F(EventLogTest, KeepsTheNewest1000) {
  // One more than the store holds: value 1 is dropped, leaving 2 to 1001.
  add_trig(1001);
  EXPECT_EQ(get_all_log_num(), 1000);
  const auto seen = all_events();
  ASSERT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen.front().value, 2);
  EXPECT_EQ(seen.back().value, 1001);

  // Running the server init again empties the store.
  EXPECT_EQ(log_module_server_init(), 0);
  EXPECT_EQ(get_all_log_num(), 0);
  EXPECT_TRUE(all_events().empty());
}

TEST_F(EventLogTest, RecordsCodeSourceValueTextAndTime) {
  // raiseTime is in whole seconds, so the 456 ms are dropped and 1'700'000'123 remains.
  clock_->set_epoch_ms(1'700'000'123'456);
  server_add_new_log(LOG_CODE_SAVE_FILE, "EMS", LOG_MODE_TRIG, 1, "/app/config/ems_user_cfg.json");
  server_add_new_log(LOG_CODE_EMS_START, "", LOG_MODE_TRIG, 0, "");
  server_add_new_log(LOG_CODE_OPC_PING, nullptr, LOG_MODE_TRIG, 2, nullptr);

  const auto seen = all_events();
  ASSERT_EQ(seen.size(), 3u);
  // The literal number pins the code itself; comparing with the constant would pass even if its
  // value changed.
  EXPECT_EQ(seen[0].code, 70003);
  EXPECT_EQ(seen[0].no, "EMS");
  EXPECT_EQ(seen[0].add, "/app/config/ems_user_cfg.json");
  EXPECT_EQ(seen[0].raiseTime, 1'700'000'123);
  EXPECT_EQ(seen[1].code, LOG_CODE_EMS_START);
  EXPECT_FALSE(seen[1].no.has_value()) << "empty text is kept as null";
  EXPECT_FALSE(seen[1].add.has_value());
  EXPECT_EQ(seen[2].value, 2);
  EXPECT_FALSE(seen[2].no.has_value());
}

TEST_F(EventLogTest, PeriodModeRecordsOnlyChangesOfTheCodesValue) {
  struct Step {
    LOG_MODE mode;
    int value;
    bool clean_first = false;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::vector<int> recorded;
  };
  const LOG_MODE P = LOG_MODE_PERIOD, T = LOG_MODE_TRIG;
  // In the fourth case the trigger is recorded, but the remembered 5 stays, so the last period 5
  // is a repeat. In the fifth the trigger's 6 breaks the match, and the last 5 is recorded as new.
  const Case cases[] = {
      {"period 1,1,2,2,1", {{P, 1}, {P, 1}, {P, 2}, {P, 2}, {P, 1}}, {1, 2, 1}},
      {"trigger repeats", {{T, 4}, {T, 4}}, {4, 4}},
      {"clean forgets the value", {{P, 1}, {P, 1, true}}, {1, 1}},
      {"equal trigger keeps the memory", {{P, 5}, {T, 5}, {P, 5}}, {5, 5}},
      {"different trigger forgets it", {{P, 5}, {T, 6}, {P, 5}}, {5, 6, 5}},
  };
  for (const Case &c : cases) {
    // All cases use the same code, so a value remembered from one would hide the first event of
    // the next.
    vb::event_log_reset_for_test();
    for (const Step &s : c.steps) {
      if (s.clean_first) {
        EXPECT_EQ(period_state_clean(LOG_OVRA2_NET), 0);
      }
      // The result is 0 for a period event that is held back as well, so only the stored events
      // tell whether it was recorded.
      EXPECT_EQ(server_add_new_log(LOG_OVRA2_NET, "cloud", s.mode, s.value, nullptr), 0);
    }
    EXPECT_EQ(values_of(all_events()), c.recorded) << c.name;
  }
}

TEST_F(EventLogTest, PeriodMemoryIsPerCode) {
  server_add_new_log(LOG_OVRA2_NET, nullptr, LOG_MODE_PERIOD, 1, nullptr);
  server_add_new_log(LOG_OVRA2_LOGIN, nullptr, LOG_MODE_PERIOD, 1, nullptr);
  // Still a repeat, although another code was recorded in between.
  server_add_new_log(LOG_OVRA2_NET, nullptr, LOG_MODE_PERIOD, 1, nullptr);
  EXPECT_EQ(get_all_log_num(), 2);
}

TEST_F(EventLogTest, HandsOutEightReaderIds) {
  // Ids run from 0 to 7 and start at 0 because of the reset in SetUp. Once they are used up,
  // further requests keep getting -1.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(log_module_client_init(), i);
  EXPECT_EQ(log_module_client_init(), -1);
  EXPECT_EQ(log_module_client_init(), -1);
}

TEST_F(EventLogTest, ReaderGetsEachEventOnce) {
  const int a = log_module_client_init();
  const int b = log_module_client_init();
  add_trig(3);

  std::vector<Seen> seen;
  EXPECT_EQ(client_get_log_with_offset(a, 0, 10, collect, &seen), 3);
  EXPECT_EQ(values_of(seen), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(client_get_log_with_offset(a, 0, 10, collect, &seen), 0);

  add_trig(1, 4);
  seen.clear();
  EXPECT_EQ(client_get_log_with_offset(a, 0, 10, collect, &seen), 1);
  EXPECT_EQ(values_of(seen), std::vector<int>{4});

  // The other reader has its own flags; it asks two at a time.
  seen.clear();
  EXPECT_EQ(client_get_log_with_offset(b, 0, 2, collect, &seen), 2);
  // The limit of two splits the four events into 1,2 and 3,4; what reader a has fetched makes no
  // difference to b.
  EXPECT_EQ(client_get_log_with_offset(b, 0, 2, collect, &seen), 2);
  EXPECT_EQ(values_of(seen), (std::vector<int>{1, 2, 3, 4}));

  // Page access sets no flags and sees everything.
  EXPECT_EQ(all_events().size(), 4u);
}

TEST_F(EventLogTest, ReaderAskingForNoneStillGetsOne) {
  const int r = log_module_client_init();
  add_trig(3);
  std::vector<Seen> seen;
  // A limit of 0 does not mean nothing for a reader: one event is handed over. The -1 below then
  // fetches the remaining two.
  EXPECT_EQ(client_get_log_with_offset(r, 0, 0, collect, &seen), 1);
  EXPECT_EQ(client_get_log_with_offset(r, 0, -1, collect, &seen), 2);
  EXPECT_EQ(values_of(seen), (std::vector<int>{1, 2, 3}));
}

TEST_F(EventLogTest, ReaderStartsAtItsPosition) {
  const int r = log_module_client_init();
  add_trig(5);
  std::vector<Seen> seen;
  // Position 4 of five events, counted from 1, leaves events 4 and 5.
  EXPECT_EQ(client_get_log_with_offset(r, 4, 10, collect, &seen), 2);
  EXPECT_EQ(values_of(seen), (std::vector<int>{4, 5}));
}

TEST_F(EventLogTest, EventPushedOutBeforeItWasFetchedIsLostToTheReader) {
  const int r = log_module_client_init();
  add_trig(1001);
  std::vector<Seen> seen;
  EXPECT_EQ(client_get_log_with_offset(r, 0, -1, collect, &seen), 1000);
  EXPECT_EQ(seen.front().value, 2);
}

TEST_F(EventLogTest, PageAccessHandsOverTheAskedPositions) {
  add_trig(1000);
  struct Case {
    int start, num;
    int count, first;
  };
  // With 1000 events of values 1 to 1000, the first value handed over equals the start position.
  // From 991 only ten events are left, so asking for 20 yields 10. Unlike for a reader, a limit of
  // 0 yields none.
  const Case cases[] = {
      {991, 20, 10, 991},  // runs off the end
      {1, 10, 10, 1},      // page 1 of size 10
      {21, 10, 10, 21},    // page 3 of size 10
      {1000, 1, 1, 1000},
      {1001, 10, 0, 0},
      {5, 0, 0, 0},
  };
  for (const Case &c : cases) {
    std::vector<Seen> seen;
    EXPECT_EQ(client_get_log_with_offset(-1, c.start, c.num, collect, &seen), c.count)
        << "start " << c.start << " num " << c.num;
    // front() on an empty vector is undefined, so a failed count above must not lead into it.
    if (c.count > 0 && !seen.empty()) {
      EXPECT_EQ(seen.front().value, c.first);
    }
  }
}

TEST_F(EventLogTest, UnknownReaderIdGetsNothing) {
  add_trig(2);
  std::vector<Seen> seen;
  // Id 8 is just past the last valid id, 7. Below, id 0 has not been handed out since the reset,
  // and the callback is null as well.
  EXPECT_EQ(client_get_log_with_offset(8, 0, 10, collect, &seen), 0);
  EXPECT_EQ(client_get_log_with_offset(0, 0, 10, nullptr, nullptr), 0);
}

TEST_F(EventLogTest, ConcurrentWritersAndReadersKeepTheCountConsistent) {
  constexpr int kWriters = 4;
  constexpr int kEach = 200;
  const int r = log_module_client_init();
  // Needs no lock: the reader thread alone appends to it, and this thread touches it only after
  // the block below has joined all threads.
  std::vector<Seen> fetched;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([w] {
        // Gives each event its own value from 0 to 799, for example 2 * 200 + 5 = 405. The 800
        // events stay below the limit of 1000, so none is pushed out before the reader gets it.
        for (int i = 0; i < kEach; ++i)
          server_add_new_log(LOG_CODE_NORTH_MQTT_WRITE_POINT, "north", LOG_MODE_TRIG, w * kEach + i, nullptr);
      });
    std::jthread reader([&] {
      // At most 50 * 10 = 500 events are fetched here, so at least 300 are left for the call after
      // the join.
      for (int i = 0; i < 50; ++i) client_get_log_with_offset(r, 0, 10, collect, &fetched);
    });
  }
  EXPECT_EQ(get_all_log_num(), kWriters * kEach);
  EXPECT_EQ(all_events().size(), static_cast<std::size_t>(kWriters * kEach));
  // What the reader did not get during the run it gets now, each event once.
  client_get_log_with_offset(r, 0, -1, collect, &fetched);
  ASSERT_EQ(fetched.size(), static_cast<std::size_t>(kWriters * kEach));
  std::vector<bool> got(kWriters * kEach, false);
  for (const Seen &s : fetched) {
    ASSERT_FALSE(got[static_cast<std::size_t>(s.value)]) << "delivered twice: " << s.value;
    got[static_cast<std::size_t>(s.value)] = true;
  }

  // Past the limit the count stays at 1000.
  {
    std::vector<std::jthread> writers;
    // Another 800 events on top of the 800 held would make 1600.
    for (int w = 0; w < kWriters; ++w) writers.emplace_back([] { add_trig(kEach); });
  }
  EXPECT_EQ(get_all_log_num(), 1000);
  EXPECT_EQ(all_events().size(), 1000u);
}

}  // namespace
