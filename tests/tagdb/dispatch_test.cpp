// Channel threads, the dispatcher and the start-up of the runtime.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fieldbus/proto_bmser.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/process.h"
#include "support/test_support.h"
#include "tagdb/channel.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/seams.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "tagdb/channel_pool.h"

namespace {

using namespace std::chrono_literals;
using vb::test::eventually;
using vb::test::pooled_channel;

std::string unique(const std::string &prefix) { return vb::test::unique_name(prefix); }

// Linux lists each thread of the process as a folder under /proc/self/task, with the thread's name
// in "comm". Threads of equal name fall together in the set, and the set is empty if the folder
// cannot be opened.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    // Skips "." and ".."; the other entries are thread numbers.
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this open; the name then stays empty and does no
    // harm to the lookups.
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  closedir(d);
  return names;
}

// Stops the channel's thread when the test leaves its scope.
struct Running {
  vb::test::PooledChannel &ch;
  // Also runs when an ASSERT leaves the test early. The tests declare it after the manual clock
  // and the Registration, so it is destroyed before them and the thread stops while both still
  // exist.
  ~Running() { ch.stop(); }
};

// Fake channel functions, one set per test (the table is process-wide).
struct Fake {
  // Atomic because channel threads write these while the test thread reads them.
  static inline std::atomic<int> calls{0};
  static inline std::atomic<int> befores{0};
  static inline std::atomic<int> firsts{0};
  static inline std::atomic<int> result{0};
  static inline std::atomic<int> s_seen{0};
  static inline std::atomic<int> order_ok{1};
  static inline std::atomic<bool> with_before{false};
  // Call this before a channel starts, or the counts of the previous test or row carry over.
  // order_ok begins at 1 and can just fall to 0, so one wrong pass is remembered.
  static void reset(int r) {
    with_before = false;
    calls = 0;
    befores = 0;
    firsts = 0;
    result = r;
    s_seen = 0;
    order_ok = 1;
  }
  static int function(channel_t *chan) {
    // The value is noted before it is overwritten, so the test sees what the dispatcher left
    // there. Without the clearing, the second pass would see 42.
    s_seen = chan->s;
    chan->s = 42;  // an open bus; the dispatcher clears it before the next call
    // The step before must be exactly one ahead at this point: on the first call befores is 1 and
    // calls is still 0. Had it run afterwards, 0 would be compared with 1. The check therefore has
    // to stand above the increment.
    if (with_before && befores.load() != calls.load() + 1) order_ok = 0;
    ++calls;
    return result;
  }
  static int before(channel_t *) {
    ++befores;
    return -1;  // dropped
  }
  static int after_first(channel_t *) {
    ++firsts;
    return -1;  // a failure is not retried
  }
};

// Registers fake steps for a protocol type while it lives.
struct Registration {
  protocol_type_t type;
  channel_protocol_t saved;
  // The old entry is saved in the initialiser list, before the body replaces it; the destructor
  // puts it back for later tests.
  Registration(protocol_type_t t, const channel_protocol_t &e) : type(t), saved(tagdb_channel_protocol(t)) {
    tagdb_register_channel_protocol(t, e);
  }
  ~Registration() { tagdb_register_channel_protocol(type, saved); }
};

TEST(DispatchThreadName, LongNamesAreShortenedTo15) {
  const struct {
    const char *name, *want;
  } rows[] = {
      {"RS485_1", "RS485_1"},
      {"192.168.100.200:502", "192.168...0:502"},
      {"123456789012345", "123456789012345"},
      {"1234567890123456", "1234567...23456"},
      {"", ""},
  };
  for (const auto &r : rows) EXPECT_EQ(vb::tagdb::channel_thread_name(r.name), r.want) << r.name;
}

TEST(DispatchThreadName, ChannelThreadsCarryTheirNames) {
  auto &serial = pooled_channel("RS485_1", PROTOCOL_TYPE_NONE);
  auto &tcp = pooled_channel("192.168.100.200:502", PROTOCOL_TYPE_NONE);
  Running r1{serial}, r2{tcp};
  ASSERT_EQ(serial.start(), 0);
  ASSERT_EQ(tcp.start(), 0);
  // There is no wait in between, so the names have to be set by the time start() returns.
  const auto names = thread_names();
  EXPECT_TRUE(names.count("RS485_1"));
  EXPECT_TRUE(names.count("192.168...0:502"));
}

TEST(DispatchLoop, CallsAgainThreeSecondsAfterEachReturnWithTheBusCleared) {
  vb::ScopedManualClock clk;
  Fake::reset(0);
  Fake::with_before = true;
  channel_protocol_t e;
  e.function = Fake::function;
  e.before = Fake::before;
  Registration reg(PROTOCOL_TYPE_UPS, e);
  auto &ch = pooled_channel("dsp_loop", PROTOCOL_TYPE_UPS);
  Running run{ch};
  // A value other than -1 makes the first pass prove the clearing as well; the later passes start
  // from the 42 the fake leaves.
  ch.chan->s = 7;
  ASSERT_EQ(ch.start(), 0);

  for (int pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(eventually([&] { return Fake::calls.load() == pass; })) << pass;
    // The thread must be asleep before the clock moves. Otherwise its 3 s would be counted from
    // the advanced time and the next call would come late.
    ASSERT_TRUE(clk->wait_for_sleepers(1));
    EXPECT_EQ(Fake::s_seen.load(), -1) << pass;
    // 2999 ms and then 1 ms pin the wait to exactly 3000 ms.
    clk->advance(2999);
    // Real time, so that a thread woken too early has a chance to make the call that must not
    // come; there is no event to wait for here.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Fake::calls.load(), pass) << "called again before 3 s";
    clk->advance(1);
  }
  EXPECT_EQ(Fake::befores.load(), Fake::calls.load());
  EXPECT_EQ(Fake::order_ok.load(), 1) << "the step before runs first";
  EXPECT_EQ(ch.online_checks.load(), 0) << "the before step's -1 is not the result";
}

// Whether the devices' online check follows a return, by protocol type (as
// each family says).
TEST(DispatchLoop, OnlineCheckAfterAReturnByProtocol) {
  // The same result means different things by family: -1 brings the check for DL/T 698 but not for
  // either DL/T 645 type, and Modbus TCP checks after -2 but not after 0. Types without a channel
  // function are checked on every pass, so their devices can still go off line.
  const struct {
    protocol_type_t type;
    bool registered;
    int result;
    bool checked;
  } rows[] = {
      {PROTOCOL_TYPE_MODBUS_TCP, true, -2, true},
      {PROTOCOL_TYPE_MODBUS_TCP, true, 0, false},
      {PROTOCOL_TYPE_DLT645_2007, true, -1, false},
      {PROTOCOL_TYPE_DLT645_1997, true, -1, false},
      {PROTOCOL_TYPE_IEC104_CLIENT, true, 0, true},
      {PROTOCOL_TYPE_CUSTOM, true, 1, true},
      {PROTOCOL_TYPE_YDT1363_2014, true, 0, true},
      {PROTOCOL_TYPE_DLT698, true, -1, true},
      {PROTOCOL_TYPE_NONE, false, 0, true},
      {PROTOCOL_TYPE_SCRIPT, false, 0, true},
      {PROTOCOL_TYPE_CAN, false, 0, true},  // its function removed here: idles
      {static_cast<protocol_type_t>(17), false, 0, true},
  };
  vb::test::ScopedLogLevels levels;
  g_proto_log_level = LOG_NOTICE;
  for (const auto &r : rows) {
    SCOPED_TRACE(::testing::Message() << "type " << r.type << " result " << r.result);
    vb::ScopedManualClock clk;
    Fake::reset(r.result);
    // The family's steps with the fake in place of its channel function
    // (and no receiver thread started after its first return).
    channel_protocol_t e = tagdb_channel_protocol(r.type);
    e.function = r.registered ? Fake::function : nullptr;
    e.after_first = nullptr;
    Registration reg(r.type, e);
    auto &ch = pooled_channel("dsp_rows", r.type);
    Running run{ch};
    // A new capture for each row, so the counts below belong to this channel alone.
    vb::LogCapture cap;
    ASSERT_EQ(ch.start(), 0);
    for (int pass = 1; pass <= 2; ++pass) {
      ASSERT_TRUE(clk->wait_for_sleepers(1));
      if (r.registered) {
        EXPECT_EQ(Fake::calls.load(), pass);
      }
      // The thread is asleep again, so the function and any check of this pass are done and the
      // count is settled.
      EXPECT_EQ(ch.online_checks.load(), r.checked ? pass : 0);
      clk->advance(3000);
      if (r.registered) {
        // Waits for the next pass to begin, so that the sleeper found at the top of the loop is
        // the new wait and not the one just ended.
        ASSERT_TRUE(eventually([&] { return Fake::calls.load() == pass + 1; }));
      }
      // Rows without a check pass this at once; the wait for the call above has already covered
      // them.
      ASSERT_TRUE(eventually([&] { return !r.checked || ch.online_checks.load() == pass + 1; }));
    }
    ch.stop();
    // Several passes have run by now and the line appears once: it is logged per channel, not per
    // pass.
    if (r.type == PROTOCOL_TYPE_CAN) {
      EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "is not built yet"), 1);
    }
    // This line, in contrast, comes back with each pass, so at least two are expected.
    if (r.type > PROTOCOL_TYPE_DLT698) {
      EXPECT_GE(cap.count(vb::LOG_STREAM_PROGRAM, "the proto_type(17) isn't supported"), 2);
    }
  }
}

// A device whose offline interval runs out while the channel waits to call
// its function again is marked off line then, not 3 s later.
TEST(DispatchLoop, ADeviceIsMarkedOffLineWhenItsIntervalRunsOutDuringTheWait) {
  // Times in this test, counted from the last good exchange: the function returns at 1000 ms and
  // is due again at 4000, while the 3000 ms interval ends in between. The device is still on line
  // at 3000 and off line at 3001, and the remaining 999 ms lead to the second call.
  vb::ScopedManualClock clk;
  // After -2 a Modbus TCP channel has its devices checked; after 0 it would not.
  Fake::reset(-2);
  channel_protocol_t e;
  e.function = Fake::function;
  Registration reg(PROTOCOL_TYPE_MODBUS_TCP, e);
  auto &ch = pooled_channel("dsp_offline", PROTOCOL_TYPE_MODBUS_TCP);
  Running run{ch};
  ch.dev->offline_time_interval = 3000;
  refresh_online_state(ch.dev);  // last good exchange: now
  clk->advance(1000);
  ASSERT_EQ(ch.start(), 0);
  ASSERT_TRUE(eventually([&] { return Fake::calls.load() == 1; }));
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  EXPECT_EQ(dev_is_online(ch.dev), 1) << "2 s out of 3 at the return";
  clk->advance(2000);  // the offline interval is over: 3 s since the exchange
  // The thread may wake at the end of the interval and go back to sleep. The state is read once it
  // is waiting again.
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  EXPECT_EQ(dev_is_online(ch.dev), 1) << "not over yet: more than 3 s makes a device off line";
  clk->advance(1);
  ASSERT_TRUE(eventually([&] { return dev_is_online(ch.dev) == 0; })) << "marked off line during the wait";
  EXPECT_EQ(Fake::calls.load(), 1) << "the function waits its 3 s all the same";
  clk->advance(999);
  ASSERT_TRUE(eventually([&] { return Fake::calls.load() == 2; }));
}

TEST(DispatchLoop, FirstReturnStepRunsOncePerChannel) {
  vb::ScopedManualClock clk;
  Fake::reset(-1);
  channel_protocol_t e;
  e.function = Fake::function;
  e.after_first = Fake::after_first;
  Registration reg(PROTOCOL_TYPE_DLT645_2007, e);
  auto &a = pooled_channel("dsp_dlt_a", PROTOCOL_TYPE_DLT645_2007);
  auto &b = pooled_channel("dsp_dlt_b", PROTOCOL_TYPE_DLT645_2007);
  Running ra{a}, rb{b};
  ASSERT_EQ(a.start(), 0);
  ASSERT_EQ(b.start(), 0);
  // Both channels add to the same counter, so each pass brings two calls. Both threads must be
  // asleep before the clock moves, so that one step wakes them together.
  for (int pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(eventually([&] { return Fake::calls.load() == 2 * pass; }));
    ASSERT_TRUE(clk->wait_for_sleepers(2));
    clk->advance(3000);
  }
  // Three passes on two channels give two runs, one for each, although the step returned -1 both
  // times.
  EXPECT_EQ(Fake::firsts.load(), 2);
  // The mark that the first return is over belongs to the channel, not to the protocol type, and
  // is set in spite of the failure.
  EXPECT_EQ(a.chan->some_sign.load(), 1);
  EXPECT_EQ(b.chan->some_sign.load(), 1);
}

// Adds 100 where the other function adds 1, so the total after one pass tells which of the two was
// chosen.
int bms_lib_variant(channel_t *) {
  Fake::calls += 100;
  return 0;
}
channel_fn pick_bms_variant(channel_t *chan) {
  return vb::tagdb::channel_transport_mentions(chan, "bmser_lib") ? bms_lib_variant : Fake::function;
}

TEST(DispatchLoop, SelectPicksTheVariantByTransportText) {
  const struct {
    const char *host;
    int calls;
  } rows[] = {{"bmser_lib", 100}, {"10.0.0.1", 1}};
  for (const auto &r : rows) {
    vb::ScopedManualClock clk;
    Fake::reset(0);
    channel_protocol_t e;
    // No function is set; the channel gets its function from this choice.
    e.select = pick_bms_variant;
    Registration reg(PROTOCOL_TYPE_BMSER_BIN, e);
    bmser_proto_s rec{r.host, 1883};
    auto &ch = pooled_channel("dsp_select", PROTOCOL_TYPE_BMSER_BIN);
    ch.chan->proto_ptr = &rec;
    ASSERT_EQ(ch.start(), 0);
    ASSERT_TRUE(clk->wait_for_sleepers(1));
    EXPECT_EQ(Fake::calls.load(), r.calls) << r.host;
    // The record lives on this loop's stack and the thread may read it, so the thread is stopped
    // first and the pointer taken back before the record goes away.
    ch.stop();
    ch.chan->proto_ptr = nullptr;
  }
}

// Each family reads its own transport record: a record that does not begin
// with a text pointer (a Modbus record begins with its kind, a CAN record
// with the port's characters) is never read as one.
TEST(DispatchTransport, EachFamilyAnswersForItsOwnRecord) {
  // The text may stand anywhere in the name, as the second row shows. The last four rows have it
  // in their channel names too, yet must answer no because their records belong to other families.
  const struct {
    protocol_type_t type;
    const char *name;
    bool mentions;
  } rows[] = {
      {PROTOCOL_TYPE_BMSER_BIN, "bmser_lib", true},
      {PROTOCOL_TYPE_BMSER_BIN, "broker-of-bmser_lib-site:1883", true},
      {PROTOCOL_TYPE_BMSER_BIN, "127.0.0.1:1883", false},
      {PROTOCOL_TYPE_MODBUS_TCP, "bmser_lib:502", false},
      {PROTOCOL_TYPE_MODBUS_RTU, "bmser_lib", false},
      {PROTOCOL_TYPE_CAN, "bmser_lib", false},
      {PROTOCOL_TYPE_EMS, "bmser_lib", false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(get_protocal_string(r.type)) + " " + r.name);
    channel_t chan;
    std::snprintf(chan.channel, sizeof chan.channel, "%s", r.name);
    chan.proto_type = r.type;
    // The record is made from the channel's name and type, so both are filled in before. The
    // channel gets a plain pointer and rec keeps the record alive, so rec must last until the
    // query is done.
    std::shared_ptr<void> rec = creat_channle_attr(&chan);
    ASSERT_NE(rec, nullptr);
    chan.proto_ptr = rec.get();
    EXPECT_EQ(vb::tagdb::channel_transport_mentions(&chan, "bmser_lib"), r.mentions);
  }
  // The record pointer is still null here, and the query must answer without following it.
  channel_t none;
  none.proto_type = PROTOCOL_TYPE_BMSER_BIN;
  EXPECT_FALSE(vb::tagdb::channel_transport_mentions(&none, "bmser_lib")) << "no record";
}

// A channel function that serves writes the way the protocol loops do:
// waits on its semaphore for 10 s at a time until its thread is stopped.
int waiting_channel(channel_t *chan) {
  // Asked for without an argument, so it has to be fetched on the channel's own thread.
  const std::stop_token stop = vb::tagdb::channel_stop_token();
  while (!stop.stop_requested()) {
    // Zero means the semaphore was obtained and a write may be waiting. After a timeout the loop
    // looks at the stop request and waits again.
    if (sem_wait_time(&chan->write_sem, 10, 0) == 0) get_data_from_list(chan);
  }
  return 0;
}

TEST(DispatchStop, EveryChannelThreadEndsWithinASecond) {
  channel_protocol_t e;
  e.function = waiting_channel;
  Registration reg(PROTOCOL_TYPE_MODBUS_RTU, e);
  // One channel for each way a thread can wait: in its own function, idle without a protocol, with
  // a protocol that has no function here, and in the EMS and LC threads.
  vb::test::PooledChannel *chans[] = {
      &pooled_channel("dsp_stop_serving", PROTOCOL_TYPE_MODBUS_RTU), &pooled_channel("dsp_stop_idle", PROTOCOL_TYPE_NONE),
      &pooled_channel("dsp_stop_unbuilt", PROTOCOL_TYPE_CAN), &pooled_channel("dsp_stop_ems", PROTOCOL_TYPE_EMS, "EMS"),
      &pooled_channel("dsp_stop_lc", PROTOCOL_TYPE_LC, "LC")};
  for (auto *c : chans) ASSERT_EQ(c->start(), 0);
  std::this_thread::sleep_for(100ms);  // let every thread reach its wait
  // Measured in real time, without the manual clock. The serving channel waits for up to 10 s, so
  // ending within one second shows that the stop wakes it instead of letting the wait run out.
  const auto t0 = std::chrono::steady_clock::now();
  vantor_bridge_stop(vb::tagdb::make_root());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1s);
  // A thread that is no longer joinable has been joined, not merely asked to stop.
  for (auto *c : chans) EXPECT_FALSE(c->chan->thread.joinable());
  EXPECT_TRUE(vb::tagdb::process_stopping());
  // The stopping state is process-wide and would reach the channels of later tests.
  vb::tagdb::process_stop_reset_for_test();
}

// ---- north enables ---------------------------------------------------------

TEST(DispatchNorthEnables, FromTheNorthConfiguration) {
  // A failed load switches both servers off. "north_control" is read separately, so the third row
  // takes its 2 although the load fails for want of "standard". In the last row neither server is
  // given a value, and both keep what they had.
  const struct {
    const char *what;
    const char *file;  // nullptr: no file
    int ret, iec104, modbus, north_control;
  } rows[] = {
      {"no file", nullptr, -1, 0, 0, -1},
      {"not JSON", "{standard", -1, 0, 0, -1},
      {"no standard", R"({"north_control": 2})", -1, 0, 0, 2},
      {"both on", R"({"north_control": 1, "standard": [{"name":"iec104","enable":1},{"name":"modbus","enable":1}]})",
       0, 1, 1, 1},
      {"modbus off", R"({"standard": [{"name":"iec104","enable":1},{"name":"modbus","enable":0}]})", 0, 1, 0, -1},
      {"enable missing or other name", R"({"standard": [{"name":"iec104"},{"name":"mqtt","enable":0}]})", 0, 7, 7,
       -1},
  };
  vantor_bridge_t *var = vb::tagdb::make_root();
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // A new root for each row, so the file of the row before cannot be found.
    vb::test::TempRoot root;
    if (r.file) vb::test::spit(root.path("/app/config/north/mqtt_north_cfg.json"), r.file);
    set_north_control(-1);
    // Seven is neither on nor off, which tells a value left alone from one set to 0 or 1.
    var->iec104_enable = 7;
    var->modbus_enable = 7;
    EXPECT_EQ(vb::tagdb::load_north_enables(var), r.ret);
    EXPECT_EQ(var->iec104_enable.load(), r.iec104);
    EXPECT_EQ(var->modbus_enable.load(), r.modbus);
    EXPECT_EQ(get_north_control(), r.north_control);
  }
  // The root is shared with the other tests, so the marker values must not stay in it.
  var->iec104_enable = 0;
  var->modbus_enable = 0;
  set_north_control(-1);
}

// ---- write types -------------------------------------------------------------

TEST(DispatchWriteType, FileAndPcsSetPointRule) {
  vb::test::TempRoot root;
  vantor_bridge_t *var = vb::tagdb::make_root();
  channel_t *chan = pooled_channel("dsp_write_type", PROTOCOL_TYPE_MODBUS_TCP).chan;
  const std::string meter_no = unique("M");
  const std::string pcs_no = unique("P");
  device_t *meter = vb::tagdb::add_device(chan, meter_no.c_str(), "METER");
  device_t *pcs = vb::tagdb::add_device(chan, pcs_no.c_str(), "PCS");
  tag_t *listed = vb::tagdb::add_tag(meter, "Listed", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
  tag_t *unlisted = vb::tagdb::add_tag(meter, "Unlisted", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
  tag_t *p_set = vb::tagdb::add_tag(pcs, "P_set", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
  tag_t *q_set = vb::tagdb::add_tag(pcs, "Q_set", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
  // The unknown tag is passed over without failing the load. The second entry names no device, so
  // "Unlisted" must keep write type 0 although the tag exists.
  vb::test::spit(root.path("/app/config/write_type_cfg.json"),
                 "[{\"dev\":\"" + meter_no + "\",\"tags\":[\"Listed\",\"NoSuchTag\"]},{\"tags\":[\"Unlisted\"]}]");
  char p_name[] = "P_set";
  adapter_var_map_t maps[] = {{0, p_name, 0, TYPE_TAG_FLOAT}};
  // Static because the function table keeps its address after the test has ended.
  static adapter_function_t set_power{nullptr, 0, nullptr};
  set_power.maps = maps;
  set_power.maps_num = 1;
  // The key is the device number, a dot and the function name; the PCS rule finds the set-point
  // tags through the maps of this entry.
  ASSERT_TRUE(var->func_map_hash.insert(pcs_no + ".set_power", &set_power));

  vb::LogCapture cap;
  EXPECT_EQ(set_write_tag_write_type(var), 0);
  EXPECT_EQ(listed->write_type.load(), 1);
  EXPECT_EQ(unlisted->write_type.load(), 0);
  // The file does not list P_set; it gets its type from the function's map. Q_set, in neither
  // place, stays at 0.
  EXPECT_EQ(p_set->write_type.load(), 1);
  EXPECT_EQ(q_set->write_type.load(), 0);
  // The PCS has no second function of this name. That is worth one log line, and the return value
  // above is still 0.
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "pcs_set_power_tag_set_write_type: " + pcs_no + ".set_repower not found"),
            1);
  // maps and p_name are on this test's stack while the entry stays in the table, so the entry is
  // emptied before they go.
  set_power.maps = nullptr;
  set_power.maps_num = 0;
}

// ---- creation ------------------------------------------------------------------

struct SeamCalls {
  static inline int ua = 0, persist = 0, modbus = 0, persist_interval = 0;
  static inline std::string persist_name;
  static void *ua_init(UA_BASE_DATA *) {
    ++ua;
    // The address merely serves as a result that is not null; no server stands behind it.
    return &ua;
  }
  static data_presistence_info *persist_open(const char *name, int interval) {
    ++persist;
    persist_name = name;
    persist_interval = interval;
    // A marker of the wrong type that must not be read through. The test clears it from the root
    // before it ends.
    return reinterpret_cast<data_presistence_info *>(&persist);
  }
  static void *modbus_init(MODBUS_SERVER_BASE_PARAM *) {
    ++modbus;
    return &modbus;
  }
};

TEST(DispatchCreate, ServersFollowTheParameters) {
  // The replaced functions are process-wide, so the whole set is kept and put back at the end.
  vb::tagdb::runtime_seams saved = vb::tagdb::seams();
  vb::tagdb::seams().ua_server_init = SeamCalls::ua_init;
  vb::tagdb::seams().new_data_presistence = SeamCalls::persist_open;
  vb::tagdb::seams().modbus_tcp_ser_init = SeamCalls::modbus_init;
  // Persistence is switched on here together with OPC UA, whose parameters carry its flag.
  const struct {
    bool ua, persist, modbus;
  } rows[] = {{false, false, false}, {true, false, true}, {true, true, false}};
  for (const auto &r : rows) {
    SeamCalls::ua = SeamCalls::persist = SeamCalls::modbus = 0;
    vantor_bridge_param_t p;
    p.enable_open_ua = r.ua;
    p.ua_base_data.data_persistence = r.persist;
    p.enable_modbus_server = r.modbus;
    p.db_update_interval = 33;
    // Each row creates again on the same root. The last row has no Modbus server after one that
    // had, so its pointer must go back to null.
    vantor_bridge_t *var = vantor_bridge_creat(&p);
    ASSERT_EQ(var, get_vantor_bridge_var());
    EXPECT_EQ(SeamCalls::ua, r.ua ? 1 : 0);
    EXPECT_EQ(var->ua_server_param != nullptr, r.ua);
    EXPECT_EQ(SeamCalls::persist, r.persist ? 1 : 0);
    EXPECT_EQ(var->gv != nullptr, r.persist);
    EXPECT_EQ(SeamCalls::modbus, r.modbus ? 1 : 0);
    EXPECT_EQ(var->modbus_server_param != nullptr, r.modbus);
  }
  // Just the last row opens the store, so these two values come from there; the interval is the
  // db_update_interval of 33 set above.
  EXPECT_EQ(SeamCalls::persist_name, "data_persistence");
  EXPECT_EQ(SeamCalls::persist_interval, 33);

  pcs_ctrl_var_t *pcv = get_pcs_ctrl_var();
  const int saved_rate = get_default_sample_rare();
  EXPECT_EQ(data_collect_init(nullptr, nullptr), -1);
  SeamCalls::ua = SeamCalls::persist = SeamCalls::modbus = 0;
  // The rate is taken over as the process-wide default, which is why the old one was saved above.
  pcv->sample_rate = 25;
  EXPECT_EQ(data_collect_init(pcv, nullptr), 0);  // built-in parameters: OPC UA and Modbus server on
  EXPECT_EQ(get_default_sample_rare(), 25);
  EXPECT_EQ(pcv->device_layer_ptr, get_vantor_bridge_var());
  EXPECT_EQ(SeamCalls::ua, 1);
  EXPECT_EQ(SeamCalls::modbus, 1);
  EXPECT_EQ(SeamCalls::persist, 0);

  vantor_bridge_t *var = get_vantor_bridge_var();
  // These still point at the counters of the fake functions; later tests must not find them in the
  // shared root and take them for servers.
  var->ua_server_param = nullptr;
  var->gv = nullptr;
  var->modbus_server_param = nullptr;
  set_default_sample_rare(saved_rate);
  vb::tagdb::seams() = saved;
}

}  // namespace
