// Commands to every PCS and BMS, the merge of device configurations and the
// trip pulse.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ems/cabinet_fixture.h"
#include "ems/ems_callbacks.h"
#include "ems/group_commands.h"
#include "tagdb/channel.h"
#include "tagdb/tagdb.h"

using vb::test::bms_device;
using vb::test::CabinetSite;
using vb::test::EmsDevice;
using vb::test::pcs_device;
using vb::test::PeDevice;
using vb::test::Writes;

namespace {

// A PCS whose template defines no adapter function: every command fails.
PeDevice bare_pcs(const std::string &no) {
  // The class is still PCS, so the broadcasts do address this device, and its tags exist. What it
  // lacks is the adapter name, left empty here, which makes it the one device whose failure lines
  // the tests count.
  return {no, "", vb::test::tags_of({"PowerFactor", "RepowerComp", "FaultRst", "Connect"}), "", "PCS"};
}

// ---- commands to all PCS and BMS ------------------------------------------------------------

TEST(Broadcasts, CommandsReachEveryDeviceOfTheirClass) {
  CabinetSite c({pcs_device("PCS"), pcs_device("PCS2"), bare_pcs("PCS3"), bms_device("BMS"), bms_device("BMS2")});
  // 7 is a value that no row sends. A Connect tag still at 7 at the end proves that no broadcast
  // touched it.
  for (const char *d : {"PCS", "PCS2", "BMS", "BMS2"}) c.report(d, "Connect", 7);
  const std::string comp_fail = "PCS set power repower compensation  fail, dev:PCS3 ret:-2";
  const std::string reset_fail = "PCS set fault reset fail, dev:PCS3";
  struct Row {
    const char *what;
    void (*run)();
    Writes writes;  // PCS and PCS2, or BMS and BMS2
    std::string fail_line;
  };
  // Compensation takes 0 and 1; for 2 and -1 nothing is written and PCS3 logs no failure, so the
  // value is refused before any device is tried. Fault reset acts on 1 alone, and even 0 is
  // dropped in the same way.
  const Row rows[] = {
      {"BMS connect 1", [] { set_total_bms_connect(1); }, {{"Connect", 1}, {"Connect", 1}}, ""},
      {"BMS connect 0", [] { set_total_bms_connect(0); }, {{"Connect", 0}, {"Connect", 0}}, ""},
      {"compensation on", [] { set_total_pcs_repower_comp(1); }, {{"RepowerComp", 1}, {"RepowerComp", 1}},
       comp_fail},
      {"compensation off", [] { set_total_pcs_repower_comp(0); }, {{"RepowerComp", 0}, {"RepowerComp", 0}},
       comp_fail},
      {"compensation 2", [] { set_total_pcs_repower_comp(2); }, {}, ""},
      {"compensation -1", [] { set_total_pcs_repower_comp(-1); }, {}, ""},
      {"fault reset 1", [] { set_total_pcs_fault_reset(1); }, {{"FaultRst", 1}, {"FaultRst", 1}}, reset_fail},
      {"fault reset 0", [] { set_total_pcs_fault_reset(0); }, {}, ""},
      {"fault reset 2", [] { set_total_pcs_fault_reset(2); }, {}, ""},
  };
  for (const Row &r : rows) {
    // Captured lines pile up over the rows, and some rows share a failure text, so each row
    // compares the counts before and after its own command.
    const int comp_before = c.program(comp_fail);
    const int reset_before = c.program(reset_fail);
    r.run();
    EXPECT_EQ(c.apply(), r.writes) << r.what;
    EXPECT_EQ(c.program(comp_fail) - comp_before, r.fail_line == comp_fail ? 1 : 0) << r.what;
    EXPECT_EQ(c.program(reset_fail) - reset_before, r.fail_line == reset_fail ? 1 : 0) << r.what;
  }
  // The BMS connect went to both BMS and never to a PCS.
  EXPECT_EQ(c.field("BMS", "Connect"), 0);
  // The second row sent 0 last, which replaced both the 1 of the first row and the reported 7.
  EXPECT_EQ(c.field("BMS2", "Connect"), 0);
  EXPECT_EQ(c.field("PCS", "Connect"), 7);
  EXPECT_EQ(c.field("PCS2", "Connect"), 7);
  // The later resets with 0 and 2 wrote nothing, so the 1 is still there.
  EXPECT_EQ(c.field("PCS2", "FaultRst"), 1);
}

// The device numbers in the lines holding text, in order.
std::vector<std::string> devices_in_lines(CabinetSite &c, const std::string &text) {
  std::vector<std::string> out;
  for (const vb::LogLine &l : c.site().cap.lines(vb::LOG_STREAM_PROGRAM)) {
    const std::size_t at = l.text.find(text);
    if (at == std::string::npos) continue;
    const std::size_t from = at + text.size();
    out.push_back(l.text.substr(from, l.text.find(' ', from) - from));
  }
  return out;
}

TEST(Broadcasts, BmsOnTwoChannelsInChannelOrder) {
  // BMS9 on the field devices' channel; BMSF made afterwards on a channel
  // made earlier. Neither can connect, so their failure lines show the order.
  CabinetSite c({pcs_device("PCS"), PeDevice{"BMS9", "", {{"Connect", "int"}}, "", "BMS"}});
  // Adds the device to the channel held in field_, after the site with BMS9 has been built. By age
  // of device BMS9 would come first; by age of channel BMSF does.
  ASSERT_NE(vb::tagdb::add_device(c.ems.field_, "BMSF", "BMS"), nullptr);
  // The probe runs after BMSF has been added, so that both devices exist by then.
  pe_adapter_probe();
  set_total_bms_connect(1);
  EXPECT_EQ(devices_in_lines(c, "BMS set connect fail, dev:"), (std::vector<std::string>{"BMSF", "BMS9"}));
}

TEST(Broadcasts, PowerFactorClampedWrittenBackThenSent) {
  CabinetSite c({pcs_device("PCS"), pcs_device("PCS2"), bare_pcs("PCS3")});
  // The tag's own callback brings a written-back value here again.
  ASSERT_EQ(collector_variant_monitor_add_one(get_pcs_ctrl_var(), "EMS.SetPowerFactor", ems_contrl_data_change_cb),
            0);
  const std::string fail = "PCS set power factor fail, dev:PCS3 ret:-2";
  struct Row {
    float in;
    float written_back;  // NaN: the tag is left alone
    float sent;
    const char *warning;
  };
  const float none = NAN;
  // The size is held between 0.85 and 1.0 and the sign is kept: 0.5 becomes 0.85, and -1.2 becomes
  // -1.0. The bound 0.85 itself passes without a warning. Zero is an exception and goes out as 0,
  // not raised to 0.85.
  const Row rows[] = {
      {0.5f, 0.85f, 0.85f, "factor:0.500000, set to 0.85"},
      {-0.5f, -0.85f, -0.85f, "factor:-0.500000, set to -0.85"},
      {1.2f, 1.0f, 1.0f, "factor:1.200000, set to 1.0"},
      {-1.2f, -1.0f, -1.0f, "factor:-1.200000, set to -1.0"},
      {0.9f, none, 0.9f, nullptr},
      {-0.9f, none, -0.9f, nullptr},
      {0.85f, none, 0.85f, nullptr},
      {0.0f, none, 0.0f, nullptr},
  };
  // Holds the value expected in the tag from row to row. A factor within the range is sent without
  // being written back, so for 0.9 the PCS gets 0.9 while the tag still shows the -1.0 of the row
  // before.
  double tag = c.ems_value("SetPowerFactor");
  for (const Row &r : rows) {
    const int fails = c.program(fail);
    const int warnings = r.warning ? c.program(r.warning) : 0;
    set_total_pcs_power_factor(r.in);
    // Waits for the written-back value to land before the device writes are collected, so that
    // whatever its callback causes is included in the comparison below.
    ASSERT_TRUE(c.settled());
    if (!std::isnan(r.written_back)) tag = r.written_back;
    EXPECT_DOUBLE_EQ(c.ems_value("SetPowerFactor"), tag) << r.in;
    // One write for each working PCS and no more: the callback that follows a write-back must not
    // send the factor a second time. The single failure line for PCS3 checks the same thing.
    EXPECT_EQ(c.apply(), (Writes{{"PowerFactor", r.sent}, {"PowerFactor", r.sent}})) << r.in;
    EXPECT_DOUBLE_EQ(c.field("PCS", "PowerFactor"), r.sent) << r.in;
    EXPECT_DOUBLE_EQ(c.field("PCS2", "PowerFactor"), r.sent) << r.in;
    EXPECT_EQ(c.program(fail) - fails, 1) << r.in;
    if (r.warning) {
      EXPECT_EQ(c.program(r.warning) - warnings, 1) << r.in;
    }
  }
}

// ---- device configurations ------------------------------------------------------------------

struct JsonPtr {
  // Owns the parsed tree and frees it at the end of its scope. Copying is deleted because two
  // owners would free the same tree twice. Text that does not parse leaves p null, which the tests
  // check before a merge.
  explicit JsonPtr(const char *text) : p(cJSON_Parse(text)) {}
  ~JsonPtr() { cJSON_Delete(p); }
  JsonPtr(const JsonPtr &) = delete;
  JsonPtr &operator=(const JsonPtr &) = delete;
  std::string text() const {
    // cJSON allocates the printed text and hands it to the caller, so it is copied into a string
    // and then released with cJSON_free. A null result becomes an empty string.
    char *s = cJSON_PrintUnformatted(p);
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
  }
  cJSON *p;
};

TEST(Broadcasts, MergeOfDeviceConfigurationsClassByClass) {
  const char *pcs_and_cells =
      R"({"dev_class":[{"type":"PCS","devs":[{"no":"P2"},{"no":"P3"}]},{"type":"CELL","devs":[{"no":"C1"}]}]})";
  const char *one_pcs = R"({"dev_class":[{"type":"PCS","devs":[{"no":"P2"}]}]})";
  // Both trees are compared after the merge, because device entries are moved and not copied: they
  // vanish from the source, whose class entry stays behind with an empty list.
  struct Row {
    const char *name;
    const char *dst;
    const char *src;
    int cells;
    int rc;
    const char *dst_after;
    const char *src_after;
  };
  // A result of -2 does not undo anything: in the row with PCS, BMS and METER, the PCS entries
  // have already moved when BMS turns out to have no devs, and METER is never reached. A
  // destination entry without type behaves differently, since the merge still returns 0 but the
  // devices remain in the source. With cells at 0 the class CELL is skipped, while a class spelled
  // cell is merged like any other.
  const Row rows[] = {
      {"into the existing class, cells left out",
       R"({"dev_class":[{"type":"BMS","devs":[{"no":"B1"}]},{"type":"PCS","devs":[{"no":"P1"}]}]})",
       pcs_and_cells, 0, 0,
       R"({"dev_class":[{"type":"BMS","devs":[{"no":"B1"}]},{"type":"PCS","devs":[{"no":"P1"},{"no":"P2"},{"no":"P3"}]}]})",
       R"({"dev_class":[{"type":"PCS","devs":[]},{"type":"CELL","devs":[{"no":"C1"}]}]})"},
      {"a new class at the end", R"({"dev_class":[{"type":"BMS","devs":[]}]})", pcs_and_cells, 0, 0,
       R"({"dev_class":[{"type":"BMS","devs":[]},{"type":"PCS","devs":[{"no":"P2"},{"no":"P3"}]}]})",
       R"({"dev_class":[{"type":"PCS","devs":[]},{"type":"CELL","devs":[{"no":"C1"}]}]})"},
      {"with cells", R"({"dev_class":[]})", pcs_and_cells, 1, 0,
       R"({"dev_class":[{"type":"PCS","devs":[{"no":"P2"},{"no":"P3"}]},{"type":"CELL","devs":[{"no":"C1"}]}]})",
       R"({"dev_class":[{"type":"PCS","devs":[]},{"type":"CELL","devs":[]}]})"},
      {"class names are exact", R"({"dev_class":[]})", R"({"dev_class":[{"type":"cell","devs":[{"no":"C1"}]}]})", 0,
       0, R"({"dev_class":[{"type":"cell","devs":[{"no":"C1"}]}]})", R"({"dev_class":[{"type":"cell","devs":[]}]})"},
      {"an entry without devs stops the merge", R"({"dev_class":[]})",
       R"({"dev_class":[{"type":"PCS","devs":[{"no":"P2"}]},{"type":"BMS"},{"type":"METER","devs":[{"no":"M1"}]}]})",
       0, -2, R"({"dev_class":[{"type":"PCS","devs":[{"no":"P2"}]}]})",
       R"({"dev_class":[{"type":"PCS","devs":[]},{"type":"BMS"},{"type":"METER","devs":[{"no":"M1"}]}]})"},
      {"an entry without type stops the merge", R"({"dev_class":[]})", R"({"dev_class":[{"devs":[{"no":"X"}]}]})", 0,
       -2, R"({"dev_class":[]})", R"({"dev_class":[{"devs":[{"no":"X"}]}]})"},
      {"a destination entry without type takes nothing", R"({"dev_class":[{"devs":[]},{"type":"PCS","devs":[]}]})",
       one_pcs, 0, 0, R"({"dev_class":[{"devs":[]},{"type":"PCS","devs":[]}]})", one_pcs},
      {"a matching entry without devs gets a twin", R"({"dev_class":[{"type":"PCS"}]})", one_pcs, 0, 0,
       R"({"dev_class":[{"type":"PCS"},{"type":"PCS","devs":[{"no":"P2"}]}]})",
       R"({"dev_class":[{"type":"PCS","devs":[]}]})"},
      {"a destination without classes gets them", "{}", one_pcs, 0, 0, one_pcs,
       R"({"dev_class":[{"type":"PCS","devs":[]}]})"},
      {"a source without classes adds nothing", R"({"dev_class":[]})", R"({"Dev_Class":[]})", 0, 0,
       R"({"dev_class":[]})", R"({"Dev_Class":[]})"},
  };
  for (const Row &r : rows) {
    JsonPtr dst(r.dst), src(r.src);
    ASSERT_NE(dst.p, nullptr) << r.name;
    ASSERT_NE(src.p, nullptr) << r.name;
    EXPECT_EQ(dev_cfg_merge(dst.p, src.p, r.cells), r.rc) << r.name;
    // The comparison is on the printed text, so the order of classes and devices counts, not just
    // their presence.
    EXPECT_EQ(dst.text(), r.dst_after) << r.name;
    EXPECT_EQ(src.text(), r.src_after) << r.name;
  }
}

TEST(Broadcasts, AppendResults) {
  JsonPtr devs(R"([{"no":"P1"}])");
  JsonPtr untyped(R"([{"type":"BMS","devs":[]},{"devs":[]},{"type":"PCS","devs":[]}])");
  JsonPtr typed_first(R"([{"type":"PCS","devs":[]},{"devs":[]}])");
  // The calls share devs and depend on their order: the first two fail and must leave P1 in it, so
  // that the third can still move it.
  EXPECT_EQ(dev_class_apend(nullptr, "PCS", devs.p), -1);
  EXPECT_EQ(dev_class_apend(untyped.p, "PCS", devs.p), -2) << "an entry without type before the match";
  EXPECT_EQ(devs.text(), R"([{"no":"P1"}])");
  // The same kind of untyped entry does no harm here, because it stands behind the PCS entry and
  // is not reached.
  EXPECT_EQ(dev_class_apend(typed_first.p, "PCS", devs.p), 0) << "the search ends at the match";
  EXPECT_EQ(typed_first.text(), R"([{"type":"PCS","devs":[{"no":"P1"}]},{"devs":[]}])");
  EXPECT_EQ(devs.text(), "[]");
}

// ---- the trip pulse -------------------------------------------------------------------------

// A manual clock that counts the sleeps begun on it, with their lengths and
// the names of the sleeping threads.
class StepClock final : public vb::Clock {
 public:
  uint64_t mono_ms() const override { return inner.mono_ms(); }
  int64_t epoch_ms() const override { return inner.epoch_ms(); }
  // The length and name are stored before the counter goes up, so a test that has seen the n-th
  // sleep begin also finds its entry in the lists. The lock covers the lists and is released
  // before the sleep; held through it, it would block asked() and names().
  bool sleep_ms(int64_t ms, std::stop_token stop) override {
    // Thread names on Linux hold at most 15 characters and a terminating zero, so 16 bytes are
    // enough.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lk(mu_);
      asked_.push_back(ms);
      names_.push_back(name);
    }
    ++begun_;
    return inner.sleep_ms(ms, stop);
  }
  std::chrono::milliseconds wait_slice(int64_t remaining_ms) const override { return inner.wait_slice(remaining_ms); }

  // True once the n-th sleep has begun and its thread waits in it.
  bool in_sleep(int n) {
    return vb::test::eventually([&] { return begun_.load() >= n && inner.sleepers() >= 1; });
  }
  std::vector<int64_t> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  std::vector<std::string> names() {
    std::lock_guard lk(mu_);
    return names_;
  }

  vb::ManualClock inner;

 private:
  std::atomic<int> begun_{0};
  std::mutex mu_;
  std::vector<int64_t> asked_;
  std::vector<std::string> names_;
};

// The "EMS" device with its "Trip" tag, on a clock that counts its sleeps.
struct TripSite {
  // Members are destroyed in reverse order of declaration, so this one has to stay first in
  // TripSite for the clock to be reset last.
  struct Restore {
    ~Restore() { vb::set_clock(nullptr); }
  };
  // A pulse still under way (a test that stopped early) runs to its end, so
  // no thread waits on the clock when the process ends.
  ~TripSite() {
    // A pulse sleeps twice, 900 and 200 ms, and 10 s of manual time ends either. The loop stops
    // after three rounds at the latest, so the destructor cannot hang.
    for (int i = 0; i < 3 && clock->inner.sleepers() > 0; ++i) {
      clock->inner.advance(10'000);
      vb::test::eventually([&] { return clock->inner.sleepers() == 0; }, std::chrono::milliseconds(200));
    }
  }
  // A fresh clock for each site, its counts its own; every one is kept for
  // the process, since a pulse thread leaves its sleep only after the count
  // that a site waits for has dropped.
  static std::shared_ptr<StepClock> installed() {
    static std::vector<std::shared_ptr<StepClock>> made;
    made.push_back(std::make_shared<StepClock>());
    vb::set_clock(made.back());
    return made.back();
  }
  // The value of dev's "Trip" once every queued write is applied.
  int trip(const std::string &dev) {
    while (std::unique_ptr<write_list_t> e = get_data_from_list(ems.field_)) sync_wtag_read_cache(e.get());
    // The loop above applies the writes queued for the field devices; those to the EMS device are
    // handled by its own channel thread, so they have to settle before the cache is read.
    EXPECT_TRUE(ems.settled());
    tag_t *t = find_tag_by_name(ems.var_, (dev + ".Trip").c_str());
    // A missing tag gives -1, which matches neither the expected 0 nor the expected 1.
    return t ? static_cast<int>(t->read_cache.to_int()) : -1;
  }

  Restore restore;  // last: after the "EMS" channel thread stopped
  std::shared_ptr<StepClock> clock = installed();
  vb::LogCapture cap;
  EmsDevice ems;
};

TEST(Broadcasts, TripPulseOnItsOwnThreadForElevenHundredMilliseconds) {
  TripSite s;
  s.ems.tag("Trip");
  do_trip();
  // do_trip() returns while the pulse goes on in another thread. Waiting for the first sleep
  // ensures the tag has been set before it is read.
  ASSERT_TRUE(s.clock->in_sleep(1));
  EXPECT_EQ(s.trip("EMS"), 1);
  struct Step {
    int64_t advance_ms;
    int sleeps_begun;
    int trip;
  };
  // The tag stays at 1 through both sleeps: at 899 ms the first still runs, at 900 ms the second
  // begins, at 1099 ms it is 1 ms short, and at 1100 ms the tag drops to 0.
  const Step steps[] = {{899, 1, 1}, {1, 2, 1}, {199, 2, 1}, {1, 2, 0}};
  int64_t at = 0;
  for (const Step &k : steps) {
    s.clock->inner.advance(k.advance_ms);
    at += k.advance_ms;
    if (k.trip == 1) {
      ASSERT_TRUE(s.clock->in_sleep(k.sleeps_begun)) << at;
      EXPECT_EQ(s.trip("EMS"), 1) << at << " ms";
    } else {
      // After the last advance there is no further sleep to wait for, so the tag is polled until
      // the pulse thread has written its 0.
      EXPECT_TRUE(vb::test::eventually([&] { return s.trip("EMS") == 0; })) << at << " ms";
    }
  }
  EXPECT_EQ(s.clock->asked(), (std::vector<int64_t>{900, 200}));
  EXPECT_EQ(s.clock->names(), (std::vector<std::string>{"trip_task", "trip_task"}));
  EXPECT_EQ(s.cap.count(vb::LOG_STREAM_PROGRAM, "trip!!!!!"), 1);
}

// Without a thread of its own the pulse is made on the caller, with an ERR
// line: a trip is never lost.
TEST(Broadcasts, TripPulseWithoutAThreadRunsOnTheCaller) {
  TripSite s;
  s.ems.tag("Trip");
  trip_thread_fails_for_test(true);
  // The pulse now blocks whoever calls do_trip(). It needs a thread of its own here, because the
  // test has to stay free to advance the clock that the pulse sleeps on.
  std::thread caller([] {
    // The name marks the caller, so the recorded sleeper names show which thread made the pulse.
    pthread_setname_np(pthread_self(), "fire_caller");
    do_trip();
  });
  ASSERT_TRUE(s.clock->in_sleep(1));
  EXPECT_EQ(s.trip("EMS"), 1);
  s.clock->inner.advance(900);
  ASSERT_TRUE(s.clock->in_sleep(2));
  s.clock->inner.advance(200);
  // Once the caller has returned from do_trip() the pulse is over, so the tag can be checked
  // directly, without polling.
  caller.join();
  // The switch is not part of the site and would outlive it, so it is turned back for the tests
  // that follow.
  trip_thread_fails_for_test(false);
  EXPECT_EQ(s.trip("EMS"), 0);
  EXPECT_EQ(s.clock->names(), (std::vector<std::string>{"fire_caller", "fire_caller"}));
  EXPECT_EQ(s.cap.count(vb::LOG_STREAM_PROGRAM, "trip_task thread not started"), 1);
  EXPECT_EQ(s.cap.count(vb::LOG_STREAM_PROGRAM, "trip!!!!!"), 1);
}

TEST(Broadcasts, TripPulseOnTheNamedDevice) {
  TripSite s;
  s.ems.tag("Trip");
  s.ems.other("VLC1", "Trip");
  struct Row {
    const char *arg;
    const char *dev;
    const char *other;
  };
  // Without a name the pulse goes to EMS; with one it goes to that device instead of EMS, not in
  // addition to it. Each row therefore checks the other device too.
  const Row rows[] = {{nullptr, "EMS", "VLC1"}, {"VLC1", "VLC1", "EMS"}};
  // Sleeps are counted over the life of the clock, which both rows share: the first row waits for
  // sleeps 1 and 2, the second for 3 and 4.
  int sleeps = 0;
  for (const Row &r : rows) {
    const std::string at = r.arg ? r.arg : "(none)";
    // trip_task() runs through the whole pulse before it returns 0, so it is called on a separate
    // thread. That thread reads r by reference and is joined within the same turn of the loop.
    std::thread pulse([&] { EXPECT_EQ(trip_task(r.arg), 0); });
    ASSERT_TRUE(s.clock->in_sleep(++sleeps)) << at;
    EXPECT_EQ(s.trip(r.dev), 1) << at;
    EXPECT_EQ(s.trip(r.other), 0) << at;
    s.clock->inner.advance(900);
    ASSERT_TRUE(s.clock->in_sleep(++sleeps)) << at;
    s.clock->inner.advance(200);
    pulse.join();
    EXPECT_EQ(s.trip(r.dev), 0) << at;
  }
}

}  // namespace
