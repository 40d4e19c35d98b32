// Device online state, tag quality and user_def settings, on a database
// built directly and an injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

std::string unique(const char *prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + std::to_string(n++);
}

// One channel for every device of these tests (channels are few per process),
// with two round-robin blocks, so its round-robin tags get the floor threshold.
channel_t *shared_channel() {
  static channel_t *ch = [] {
    channel_t *c = vb::tagdb::add_channel(vb::tagdb::make_root(), unique("OnlineTestCh").c_str(),
                                          PROTOCOL_TYPE_MODBUS_TCP);
    c->chunks_nonstop.push_back(nullptr);
    c->chunks_nonstop.push_back(nullptr);
    return c;
  }();
  return ch;
}

// A device with its "Online" and "ChannelLock" system tags.
device_t *make_device(channel_t *ch = shared_channel(), int offline_ms = 120000) {
  device_t *dev = vb::tagdb::add_device(ch, unique("OnDev").c_str());
  dev->offline_time_interval = offline_ms;
  vb::tagdb::add_tag(dev, "Online", TYPE_TAG_INT, vb::tagdb::tag_list::sys);
  vb::tagdb::add_tag(dev, "ChannelLock", TYPE_TAG_INT, vb::tagdb::tag_list::sys);
  return dev;
}

tag_t *online_tag(device_t *dev) { return dev->sys_info_tags[SYS_TAG_ONLINE]; }

struct Counts {
  int changed = 0;
  int refreshed = 0;
};

void *count_change(void *ctx, tag_t *) {
  ++static_cast<Counts *>(ctx)->changed;
  return nullptr;
}
void *count_refresh(void *ctx, tag_t *) {
  ++static_cast<Counts *>(ctx)->refreshed;
  return nullptr;
}

}  // namespace

// ---- online state ------------------------------------------------------------

TEST(OnlineState, FollowsTheTimeSinceTheLastGoodExchange) {
  vb::ScopedManualClock clk;
  device_t *dev = make_device();
  EXPECT_EQ(dev_is_online(dev), 0) << "offline until the first good exchange";
  clk->advance(10'000'000);
  check_online_state(dev);
  EXPECT_EQ(dev_is_online(dev), 0) << "never answered: offline however long the system ran";

  refresh_online_state(dev);
  EXPECT_EQ(dev->dev_data.last_refresh_time, clock_get_ms());
  EXPECT_EQ(dev_is_online(dev), 1);

  struct Step {
    int64_t advance_ms;
    int online;
  };
  const Step steps[] = {{0, 1}, {119'999, 1}, {1, 1}, {1, 0}, {500'000, 0}};  // 120000 online, 120001 not
  int64_t since = 0;
  for (const Step &s : steps) {
    clk->advance(s.advance_ms);
    since += s.advance_ms;
    check_online_state(dev);
    EXPECT_EQ(dev_is_online(dev), s.online) << since << " ms after the exchange";
    EXPECT_EQ(check_online(dev), s.online);
  }

  refresh_online_state(dev);
  check_online_state(dev);
  EXPECT_EQ(dev_is_online(dev), 1) << "back online at the next exchange";

  // A clock reading before the last exchange counts as offline.
  dev->dev_data.last_refresh_time = clock_get_ms() + 5;
  check_online_state(dev);
  EXPECT_EQ(dev_is_online(dev), 0);
}

TEST(OnlineState, CallbacksBusinessLogAndForcing) {
  vb::ScopedManualClock clk;
  vb::business_log_reset_for_test();
  device_t *dev = make_device();
  Counts n;
  ASSERT_EQ(register_data_collect_cb_by_tag(nullptr, online_tag(dev), count_change, &n), 0);
  ASSERT_EQ(register_data_flush_cb_by_tag(nullptr, online_tag(dev), count_refresh, &n), 0);

  const int64_t made_at = online_tag(dev)->read_cache_time;
  clk->advance(5);
  vb::LogCapture cap;
  refresh_online_state(dev);
  refresh_online_state(dev);
  refresh_online_state(dev);
  EXPECT_EQ(n.refreshed, 3) << "listeners see every good exchange";
  EXPECT_EQ(n.changed, 1) << "the first store counts as a change, equal ones do not";
  EXPECT_EQ(online_tag(dev)->read_cache_time, made_at) << "its time stamp is not touched";

  check_online_state(dev);
  check_online_state(dev);
  clk->advance(120'001);
  check_online_state(dev);
  check_online_state(dev);
  EXPECT_EQ(n.changed, 2);
  EXPECT_EQ(online_tag(dev)->last_read_cache.to_int(), 0);
  const std::string on = std::string("[数采]: 设备") + dev->no + " 在线状态:1 [0 离线(通信故障), 1在线]";
  const std::string off = std::string("[数采]: 设备") + dev->no + " 在线状态:0 [0 离线(通信故障), 1在线]";
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, on), 1) << "one line per change of state";
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, off), 1);

  // A forced Online tag freezes the state.
  online_tag(dev)->force_set_cache.valid = true;
  const int refreshes = n.refreshed;
  refresh_online_state(dev);
  EXPECT_EQ(dev_is_online(dev), 0);
  EXPECT_EQ(n.refreshed, refreshes) << "no callbacks while forced";
  EXPECT_EQ(dev->dev_data.last_refresh_time, clock_get_ms()) << "the exchange is still recorded";
  online_tag(dev)->force_set_cache.valid = false;

  refresh_online_state(dev);
  set_dev_offline(dev);
  EXPECT_EQ(dev_is_online(dev), 0);
  EXPECT_EQ(dev->dev_data.last_refresh_time, clock_get_ms()) << "set_dev_offline keeps the exchange time";
}

TEST(OnlineState, SpecialStateSetsTheNamedSystemTag) {
  vb::ScopedManualClock clk;
  device_t *dev = make_device();
  tag_t *lock = dev->sys_info_tags[SYS_TAG_CHANNEL_LOCK];
  refresh_special_state(dev, 1, SYS_TAG_CHANNEL_LOCK);
  EXPECT_EQ(lock->read_cache.to_int(), 1);
  EXPECT_EQ(dev_is_online(dev), 0) << "only the named slot";
  refresh_special_state(dev, 0, SYS_TAG_CHANNEL_LOCK);
  EXPECT_EQ(lock->read_cache.to_int(), 0);
  EXPECT_EQ(lock->last_read_cache.to_int(), 1);
  refresh_special_state(dev, 1, 7);   // no such slot
  refresh_special_state(dev, 1, -1);  // nor this
  EXPECT_EQ(lock->read_cache.to_int(), 0);

  // A device without system tags is offline and ignores every call.
  device_t *bare = vb::tagdb::add_device(shared_channel(), unique("Bare").c_str());
  refresh_online_state(bare);
  check_online_state(bare);
  EXPECT_EQ(dev_is_online(bare), 0);
}

// ---- tag quality -----------------------------------------------------------------

// Each case on a tag of its own, through the calls that change a tag: made,
// bound to a kind of block, stored (or not), forced (or not), then aged on
// the injected clock with a check on every pass.
TEST(OnlineQuality, AgeThresholdsByPollBlock) {
  vb::ScopedManualClock clk;
  device_t *dev = make_device();
  vantor_bridge_t *var = shared_channel()->var;
  struct Row {
    const char *what;
    int poll_list_type;
    bool stored;  // stored once before ageing
    bool forced;
    int64_t age_ms;
    int state;
  };
  const Row rows[] = {
      {"interval, 120000 ms old", 0, true, false, 120'000, 0},
      {"interval, 120001 ms old", 0, true, false, 120'001, 1},
      {"interval, forced and old", 0, true, true, 10'000'000, 0},
      {"round-robin, one pass old", 1, true, false, 60, 0},
      {"round-robin, 120000 ms old (floor)", 1, true, false, 120'000, 0},
      {"round-robin, 120001 ms old (floor)", 1, true, false, 120'001, 1},
      {"no block, never stored", 255, false, false, 0, 1},
      {"no block, stored long ago", 255, true, false, 10'000'000, 0},
      {"no block, never stored but forced", 255, false, true, 10'000'000, 0},
      {"interval, never stored, 120001 ms after it was made", 0, false, false, 120'001, 1},
  };
  for (const Row &r : rows) {
    tag_t *t = vb::tagdb::add_tag(dev, unique("Q").c_str(), TYPE_TAG_INT, vb::tagdb::tag_list::ro);
    ASSERT_NE(t, nullptr);
    t->poll_list_type = static_cast<char>(r.poll_list_type);
    if (r.stored) proto_set_tag(t, tag_value_t{}, clock_get_ms());
    if (r.forced) {
      tag_value_t v{};
      ASSERT_EQ(reflush_data_by_name_force(var, t->dev_tag_name, &v), 0);
    }
    // A pass, then a pass every second (the last one takes the rest).
    EXPECT_EQ(check_tag_state(shared_channel()), 0);
    for (int64_t aged = 0; aged < r.age_ms;) {
      const int64_t step = std::min<int64_t>(1000, r.age_ms - aged);
      clk->advance(step);
      aged += step;
      check_tag_state(shared_channel());
    }
    EXPECT_EQ(t->state_code, r.state) << r.what;
    if (!r.forced) {
      EXPECT_EQ(t->last_state_code, r.state) << r.what;
    }
    if (r.forced) {
      ASSERT_EQ(clean_force_tag(var, t->dev_tag_name), 0);
      check_tag_state(shared_channel());
      EXPECT_EQ(t->state_code, r.age_ms > TAG_STALE_INTERVAL_MS ? 1 : 0) << r.what << ", force cleared";
    }
  }
}

// What turns a state between two ageing deadlines is seen at the next pass:
// a write's result (aged again on the pass after it), a store of a stale
// tag; and a pass with nothing due leaves every state as it was.
TEST(OnlineQuality, ChangesAreSeenAtTheNextPass) {
  vb::ScopedManualClock clk;
  channel_t *ch = vb::tagdb::add_channel(vb::tagdb::make_root(), unique("Quiet").c_str(), PROTOCOL_TYPE_MODBUS_TCP);
  ASSERT_NE(ch, nullptr);
  device_t *dev = make_device(ch);
  tag_t *t = vb::tagdb::add_tag(dev, unique("W").c_str(), TYPE_TAG_INT, vb::tagdb::tag_list::rw);
  t->poll_list_type = 0;
  proto_set_tag(t, tag_value_t{}, clock_get_ms());
  check_tag_state(ch);
  ASSERT_EQ(t->state_code, 0);

  vb::tagdb::set_write_state(t, false);
  EXPECT_EQ(t->state_code, 1) << "a failed write, until the next pass";
  check_tag_state(ch);
  EXPECT_EQ(t->state_code, 0) << "aged again: stored just now";

  clk->advance(TAG_STALE_INTERVAL_MS + 1);
  check_tag_state(ch);
  ASSERT_EQ(t->state_code, 1);
  vb::tagdb::set_write_state(t, true);
  check_tag_state(ch);
  EXPECT_EQ(t->state_code, 1) << "a good write of a stale tag leaves it stale";

  proto_set_tag(t, tag_value_t{}, clock_get_ms());
  EXPECT_EQ(t->state_code, 1) << "until the next pass";
  check_tag_state(ch);
  EXPECT_EQ(t->state_code, 0);

  // Nothing is due for two minutes: a state the check did not make stays.
  t->state_code = 1;
  clk->advance(1000);
  check_tag_state(ch);
  EXPECT_EQ(t->state_code, 1) << "no pass judged the tags";
  clk->advance(TAG_STALE_INTERVAL_MS);
  check_tag_state(ch);
  EXPECT_EQ(t->state_code, 1) << "judged at its deadline: 121 s old";
}

TEST(OnlineQuality, RoundRobinThresholdFollowsTheMeasuredCycle) {
  vb::ScopedManualClock clk;
  // 100 round-robin blocks, one per pass, a pass every second: a cycle of
  // 100 s, so a tag is stale after three missed cycles (300 s).
  channel_t *ch = vb::tagdb::add_channel(vb::tagdb::make_root(), unique("SlowRR").c_str(), PROTOCOL_TYPE_MODBUS_RTU);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(vb::tagdb::round_robin_stale_ms(ch), TAG_STALE_INTERVAL_MS) << "nothing measured yet";
  for (int i = 0; i < 100; ++i) ch->chunks_nonstop.push_back(nullptr);
  device_t *dev = make_device(ch);
  tag_t *t = vb::tagdb::add_tag(dev, "RR", TYPE_TAG_FLOAT);
  t->poll_list_type = 1;
  for (int pass = 0; pass < 5; ++pass) {
    check_tag_state(ch);
    clk->advance(1000);
  }
  EXPECT_EQ(vb::tagdb::round_robin_stale_ms(ch), 300'000);

  // Stored once, then a pass every second (which keeps the estimate).
  proto_set_tag(t, tag_value_t{}, clock_get_ms());
  struct Row {
    int64_t age_ms;
    int state;
  };
  int64_t age = 0;
  for (const Row &r : {Row{150'000, 0}, Row{299'000, 0}, Row{300'000, 0}, Row{301'000, 1}}) {
    for (; age < r.age_ms; age += 1000) {
      clk->advance(1000);
      check_tag_state(ch);
    }
    EXPECT_EQ(t->state_code, r.state) << r.age_ms << " ms old";
  }
  // Stored again while the limit is 300 s; then the passes speed up to
  // 100 ms, which brings the limit down to the 120 s floor: the tag turns
  // stale at 120 s, not at the 300 s it was first reckoned with.
  proto_set_tag(t, tag_value_t{}, clock_get_ms());
  clk->advance(100);
  check_tag_state(ch);
  ASSERT_EQ(t->state_code, 0);
  for (int pass = 1; pass < 1500; ++pass) {  // 150 s
    clk->advance(100);
    check_tag_state(ch);
  }
  EXPECT_EQ(vb::tagdb::round_robin_stale_ms(ch), TAG_STALE_INTERVAL_MS);
  EXPECT_EQ(t->state_code, 1);
}

// ---- user_def settings ----------------------------------------------------------------

TEST(OnlineUserDef, SplittingAtSemicolons) {
  struct Row {
    const char *text;
    std::vector<std::string> items;
  };
  const Row rows[] = {
      {"frame_timeout=3000;frame_interval=50;", {"frame_timeout=3000", "frame_interval=50"}},
      {"a=1;;b=2", {"a=1", "b=2"}},
      {";;;", {}},
      {"", {}},
      {nullptr, {}},
      {"one=1", {"one=1"}},
  };
  for (const Row &r : rows) {
    device_t *dev = vb::tagdb::add_device(shared_channel(), unique("UD").c_str());
    dev->user_def = r.text;
    analysis_user_def(dev);
    const std::string what = r.text ? r.text : "(null)";
    ASSERT_EQ(dev->user_def_list_num, static_cast<int>(r.items.size())) << what;
    if (r.items.empty()) {
      EXPECT_EQ(dev->user_def_list, nullptr) << what;
    }
    for (std::size_t i = 0; i < r.items.size(); ++i) EXPECT_EQ(dev->user_def_list[i], r.items[i]) << what;
  }
  EXPECT_EQ(count_semicolons(nullptr), 0);
  EXPECT_EQ(count_semicolons("a;b;;"), 3);
}

TEST(OnlineUserDef, LookupByName) {
  struct Row {
    const char *text;
    const char *name;
    int as_int;
    float as_float;
  };
  const Row rows[] = {
      {"frame_timeout=3000;frame_interval=50;", "frame_timeout", 3000, 3000.0f},
      {"frame_timeout=3000;frame_interval=50;", "frame_interval", 50, 50.0f},
      {"ratio=1.5", "ratio", 1, 1.5f},
      {"ratio=-1.5", "ratio", -1, -1.5f},
      {"k=1;k=2", "k", 2, 2.0f},                  // the later item wins
      {"dept_x=5", "pt", 5, 5.0f},                // the name may sit inside a longer key
      {"missing=1", "other", -7, -7.0f},          // no item holds the name: the default
      {"k=abc", "k", -7, -7.0f},                  // nothing reads: the default
      {"k=4;k=abc", "k", 4, 4.0f},                // an unreadable later item keeps the earlier value
      {"k", "k", -7, -7.0f},                      // no "="
      {"this_key_is_longer_than_31_chars=9", "this_key", -7, -7.0f},
      {"this_key_has_exactly_31_chars_x=9", "this_key", 9, 9.0f},
      {"ip=1.2.3.4;port=502", "port", 502, 502.0f},
  };
  for (const Row &r : rows) {
    device_t *dev = vb::tagdb::add_device(shared_channel(), unique("UL").c_str());
    dev->user_def = r.text;
    analysis_user_def(dev);
    EXPECT_EQ(find_int_in_user_def(dev, r.name, -7), r.as_int) << r.text << " / " << r.name;
    EXPECT_FLOAT_EQ(find_float_in_user_def(dev, r.name, -7.0f), r.as_float) << r.text << " / " << r.name;
  }
  device_t *none = vb::tagdb::add_device(shared_channel(), unique("UN").c_str());
  analysis_user_def(none);
  EXPECT_EQ(find_int_in_user_def(none, "x", 11), 11);
  EXPECT_EQ(find_int_in_user_def(nullptr, "x", 11), 11);
}
