// The snapshot writer on a scratch data disk and the injected clock: rows on
// interval boundaries, restarts, the day change, the upload's pause, the disk
// check with its deletions, and the device files' names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "records/records.h"
#include "records/records_seams.h"
#include "records/records_threads.h"
#include "records/safe_file_name.h"
#include "records/snapshot.h"
#include "records/data_disk.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::utc_ms;

std::string g_disk;
std::function<double()> g_usage = [] { return 10.0; };

const char *disk_path(int *) { return g_disk.c_str(); }
double disk_usage(const char *, double *percent, uint64_t *, uint64_t *) {
  const double p = g_usage();
  if (percent != nullptr) *percent = p;
  return p;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The first field of each row (its time), header and empty lines left out.
std::vector<std::string> row_times(const std::string &text) {
  std::vector<std::string> out;
  for (const std::string &l : lines_of(text))
    if (!l.empty() && l.rfind("\xEF\xBB\xBFtime", 0) != 0) out.push_back(l.substr(0, l.find(',')));
  return out;
}

int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

constexpr const char *kHeader = "\xEF\xBB\xBFtime,Online,ChannelLock,Active power,Mode\n";

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    g_disk = root.path("/mnt/ssd");
    std::filesystem::create_directories(g_disk);
    g_usage = [] { return 10.0; };
    vb::records::records_seams().get_disk_path = disk_path;
    vb::records::records_seams().get_disk_usage = disk_usage;

    channel_t *chan = vb::tagdb::add_channel(db.get(), "COM1", PROTOCOL_TYPE_NONE);
    pcs = vb::tagdb::add_device(chan, "PCS-1");
    slash = vb::tagdb::add_device(chan, "A/B");
    for (device_t *d : {pcs, slash}) {
      tag(d, "Online", TYPE_TAG_INT, vb::tagdb::tag_list::sys, PROPERTY_REALDATA)->read_cache.set_int(1);
      tag(d, "ChannelLock", TYPE_TAG_INT, vb::tagdb::tag_list::sys, PROPERTY_ALARM);
      tag(d, "P", TYPE_TAG_FLOAT, vb::tagdb::tag_list::ro, PROPERTY_REALDATA, "Active power")
          ->read_cache.set_float(1.5);
      tag(d, "Fault", TYPE_TAG_INT, vb::tagdb::tag_list::ro, PROPERTY_ALARM);
      tag(d, "Internal", TYPE_TAG_INT, vb::tagdb::tag_list::ro, PROPERTY_REALDATA)->no_snapshoot = 1;
      tag(d, "Mode", TYPE_TAG_INT, vb::tagdb::tag_list::ro, PROPERTY_REALDATA)->read_cache.set_int(-7);
      tag(d, "SetP", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw, PROPERTY_REALDATA);
    }
  }
  void TearDown() override {
    vb::records::snapshoot_stop();
    vb::records::records_seams() = vb::records::default_records_seams();
  }

  static tag_t *tag(device_t *d, const char *name, int type, vb::tagdb::tag_list list, int property,
                    const char *disp = nullptr) {
    tag_t *t = vb::tagdb::add_tag(d, name, type, list);
    t->property = t->point_type = property;
    t->disp_name = vb::tagdb::keep_text(disp != nullptr ? disp : name);
    return t;
  }

  // Starts the writer so that its first tick falls on the given UTC time and
  // runs that tick.
  void start_at(int64_t first_tick_ms, int interval = 15) {
    clk->set_epoch_ms(first_tick_ms - 20000);
    ASSERT_TRUE(vb::records::snapshoot_start(snapshoot_param_s{interval}, db.get()));
    ASSERT_TRUE(clk->wait_for_sleepers(1));
    clk->advance(20000);
    ASSERT_TRUE(clk->wait_for_sleepers(1));
  }
  // Runs n more ticks of 500 ms.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clk->advance(500);
      ASSERT_TRUE(clk->wait_for_sleepers(1));
    }
  }
  std::string day_file(const std::string &day, const std::string &name) const {
    return g_disk + "/history/" + day + "/" + name;
  }

  vb::test::ScopedTimeZone tz;
  vb::test::TempRoot root;
  vb::ScopedManualClock clk;
  vb::LogCapture cap;
  std::unique_ptr<vantor_bridge_t> db = std::make_unique<vantor_bridge_t>();
  device_t *pcs = nullptr;
  device_t *slash = nullptr;
};

TEST_F(Snapshot, OneRowPerIntervalBoundaryReadableAsCsv) {
  start_at(utc_ms(2026, 3, 10, 14, 0, 0));
  ticks(121);  // up to 14:01:00.5: every boundary sees two ticks
  EXPECT_STREQ(get_history_dir(), (g_disk + "/history/").c_str());
  vb::records::snapshoot_stop();

  const std::string text = vb::test::slurp(day_file("2026-03-10", "PCS-1.csv"));
  EXPECT_EQ(text.rfind(kHeader, 0), 0u) << text;
  EXPECT_EQ(row_times(text), (std::vector<std::string>{"2026-03-10 14:00:00", "2026-03-10 14:00:15",
                                                       "2026-03-10 14:00:30", "2026-03-10 14:00:45",
                                                       "2026-03-10 14:01:00"}));
  // Python's csv module reads the file as written; read-write, alarm and
  // left-out tags are not columns, system tags are whatever their property.
  const char *script =
      "import csv,json,sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
      "    print(json.dumps(list(csv.reader(f))))\n";
  int status = -1;
  const std::string out =
      vb::test::run_capture({"python3", "-c", script, day_file("2026-03-10", "PCS-1.csv")}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.substr(0, out.find("]") + 1), "[[\"time\", \"Online\", \"ChannelLock\", \"Active power\", \"Mode\"]");
  EXPECT_NE(out.find("[\"2026-03-10 14:00:15\", \"1\", \"0\", \"1.50\", \"-7\"]"), std::string::npos) << out;
  EXPECT_EQ(get_history_dir(), nullptr);
}

TEST_F(Snapshot, RestartAppendsAfterOneEmptyLineWithoutSecondHeader) {
  start_at(utc_ms(2026, 3, 10, 13, 59, 45));
  ticks(1);
  vb::records::snapshoot_stop();
  // A tag added since the file was made: rows follow the device's columns.
  tag(pcs, "Extra", TYPE_TAG_INT, vb::tagdb::tag_list::ro, PROPERTY_REALDATA)->read_cache.set_int(9);
  start_at(utc_ms(2026, 3, 10, 14, 0, 0));
  vb::records::snapshoot_stop();

  const std::string text = vb::test::slurp(day_file("2026-03-10", "PCS-1.csv"));
  EXPECT_EQ(count_of(text, "\xEF\xBB\xBF"), 1);
  EXPECT_EQ(count_of(text, "time,"), 1);
  EXPECT_EQ(text, std::string(kHeader) + "2026-03-10 13:59:45,1,0,1.50,-7\n\n2026-03-10 14:00:00,1,0,1.50,-7,9\n");
}

TEST_F(Snapshot, FirstTickAfterMidnightWritesIntoTheNewDay) {
  start_at(utc_ms(2026, 3, 10, 23, 59, 45));
  ticks(30);  // to 00:00:00
  vb::records::snapshoot_stop();
  EXPECT_EQ(row_times(vb::test::slurp(day_file("2026-03-10", "PCS-1.csv"))),
            (std::vector<std::string>{"2026-03-10 23:59:45"}));
  const std::string next = vb::test::slurp(day_file("2026-03-11", "PCS-1.csv"));
  EXPECT_EQ(next.rfind(kHeader, 0), 0u);
  EXPECT_EQ(row_times(next), (std::vector<std::string>{"2026-03-11 00:00:00"}));
}

TEST_F(Snapshot, PauseFlushesFirstRefusesASecondRequestAndSkipsRowsDue) {
  EXPECT_EQ(sync_snapshoot_data_and_block(), -1);  // no writer
  start_at(utc_ms(2026, 3, 10, 14, 0, 0));
  ticks(60);  // rows at :00, :15 and :30, still in the stream's buffer
  const std::string path = day_file("2026-03-10", "PCS-1.csv");

  auto paused = std::async(std::launch::async, [] { return sync_snapshoot_data_and_block(); });
  ASSERT_TRUE(clk->wait_for_sleepers(2));  // the writer and the waiting caller
  for (int i = 0; i < 100 && paused.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i)
    clk->advance(100);
  ASSERT_EQ(paused.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(paused.get(), 0);
  // The copy the upload makes now sees every row written.
  EXPECT_EQ(row_times(vb::test::slurp(path)).size(), 3u);
  EXPECT_EQ(sync_snapshoot_data_and_block(), -1);

  ASSERT_TRUE(clk->wait_for_sleepers(1));
  clk->advance(20000);  // :45 falls due while paused
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  complete_and_start_snapshoot();
  clk->advance(1000);  // the paused writer looks, goes on at the next tick
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  ticks(40);
  vb::records::snapshoot_stop();
  EXPECT_EQ(row_times(vb::test::slurp(path)),
            (std::vector<std::string>{"2026-03-10 14:00:00", "2026-03-10 14:00:15", "2026-03-10 14:00:30",
                                      "2026-03-10 14:01:00"}));
}

// Sets a directory's modification time to age seconds after a fixed moment
// long before any directory the writer makes.
void age_dir(const std::string &dir, int age) {
  const timespec t[2] = {{1'000'000'000 + age, 0}, {1'000'000'000 + age, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), t, 0), 0);
}

// Day directories under history with modification times in seconds, so that
// their age and their names differ in order.
void plant_days(const std::string &history, const std::vector<std::pair<std::string, int>> &days) {
  mkdir(history.c_str(), 0755);
  for (const auto &[name, age] : days) {
    const std::string dir = history + "/" + name;
    mkdir(dir.c_str(), 0755);
    vb::test::spit(dir + "/X.csv", "time\n");
    age_dir(dir, age);
  }
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  for (const std::string &l : lines_of(vb::test::run_capture({"ls", "-1", dir}))) out.push_back(l);
  return out;
}

TEST_F(Snapshot, DiskCheckDeletesOldestByTimeButNeverToday) {
  struct Case {
    const char *name;
    int planted;
    std::function<double(int dirs)> usage;  // of the directories left
    std::vector<std::string> left;
    const char *log;
  };
  // Planted "2026-01-NN" days are aged against their names: day 01 the
  // newest. "2026-03-10" is the start's day, "2026-03-11" the new one.
  const std::vector<Case> cases = {
      {"falls below the limit", 5, [](int dirs) { return 80.0 + 3 * dirs; },
       {"2026-01-01", "2026-03-10", "2026-03-11"}, nullptr},
      {"stays full", 5, [](int) { return 95.0; }, {"2026-03-11"}, "Only the current day 2026-03-11 is left"},
      {"ten tries", 12, [](int) { return 95.0; }, {"2026-01-01", "2026-01-02", "2026-03-10", "2026-03-11"},
       "Reached maximum deletion attempts, disk still full."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string history = g_disk + "/history";
    vb::test::run_capture({"rm", "-rf", history});
    std::vector<std::pair<std::string, int>> days;
    for (int i = 1; i <= c.planted; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "2026-01-%02d", i);
      days.emplace_back(name, 100 - i);
    }
    plant_days(history, days);
    static std::function<double(int)> usage;
    usage = c.usage;
    g_usage = [history] { return usage(static_cast<int>(entries(history).size())); };
    cap.clear();
    start_at(utc_ms(2026, 3, 10, 23, 59, 59));
    ticks(2);  // 00:00:00: the new day, then the check
    vb::records::snapshoot_stop();
    EXPECT_EQ(entries(history), c.left);
    if (c.log != nullptr) {
      EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, c.log), 1);
    }
    // Today's files were kept open and written.
    EXPECT_EQ(row_times(vb::test::slurp(day_file("2026-03-11", "PCS-1.csv"))),
              (std::vector<std::string>{"2026-03-11 00:00:00"}));
  }
}

TEST_F(Snapshot, StartInsideTheDayChangeStretchChecksTheDiskOnce) {
  const std::string history = g_disk + "/history";
  plant_days(history, {{"2026-01-01", 0}});
  g_usage = [history] { return vb::test::exists(history + "/2026-01-01") ? 95.0 : 50.0; };
  start_at(utc_ms(2026, 3, 11, 0, 5, 0));
  ticks(30);
  vb::records::snapshoot_stop();
  EXPECT_EQ(entries(history), (std::vector<std::string>{"2026-03-11"}));
  // The day's files are not reopened at the first tick: no empty line.
  EXPECT_EQ(vb::test::slurp(day_file("2026-03-11", "PCS-1.csv")),
            std::string(kHeader) + "2026-03-11 00:05:00,1,0,1.50,-7\n2026-03-11 00:05:15,1,0,1.50,-7\n");
}

TEST_F(Snapshot, DeletionRemovesLinksAndKeepsTheirTargets) {
  const std::string history = g_disk + "/history";
  plant_days(history, {{"2026-01-01", 0}});
  const std::string outside = root.path("/outside");
  vb::test::spit(outside + "/keep.txt", "keep");
  const std::string old_day = history + "/2026-01-01";
  ASSERT_EQ(symlink(outside.c_str(), (old_day + "/dir_link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (old_day + "/file_link").c_str()), 0);
  vb::test::spit(old_day + "/nested/deeper/x.csv", "x");
  // A link to a directory in the history folder is no day directory.
  ASSERT_EQ(symlink(outside.c_str(), (history + "/2000-01-01").c_str()), 0);
  age_dir(old_day, 0);
  g_usage = [old_day] { return vb::test::exists(old_day) ? 95.0 : 50.0; };

  start_at(utc_ms(2026, 3, 10, 23, 59, 59));
  ticks(2);
  vb::records::snapshoot_stop();
  EXPECT_FALSE(vb::test::exists(old_day));
  EXPECT_EQ(vb::test::slurp(outside + "/keep.txt"), "keep");
  EXPECT_EQ(entries(history), (std::vector<std::string>{"2000-01-01", "2026-03-10", "2026-03-11"}));
  EXPECT_EQ(vb::test::slurp(history + "/2000-01-01/keep.txt"), "keep");
}

TEST_F(Snapshot, SlashInDeviceNumberStaysInsideTheDayDirectory) {
  start_at(utc_ms(2026, 3, 10, 14, 0, 0));
  vb::records::snapshoot_stop();
  EXPECT_EQ(entries(g_disk + "/history/2026-03-10"), (std::vector<std::string>{"A_B.csv", "PCS-1.csv"}));
  EXPECT_EQ(row_times(vb::test::slurp(day_file("2026-03-10", "A_B.csv"))),
            (std::vector<std::string>{"2026-03-10 14:00:00"}));
}

TEST(SafeFileName, OnlySlashesAndDotNamesChange) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PCS-1", "PCS-1"}, {"A/B", "A_B"}, {"/", "_"}, {"../x", ".._x"}, {"..", "__"}, {".", "_"}, {"", "_"},
      {"电表.1", "电表.1"}};
  for (const auto &[in, out] : cases) EXPECT_EQ(vb::records::safe_file_name(in), out) << in;
}

TEST_F(Snapshot, InitNeedsAnIntervalAndAMountedDisk) {
  pcs_ctrl_var_t var{};
  var.snapshoot_interval = 15;
  snapshoot_init(&var);  // no mount table lists the disk
  var.snapshoot_interval = 0;
  vb::test::list_data_disk(root, g_disk);
  snapshoot_init(&var);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "no ssd or snapshoot_interval is zero"), 2);
  EXPECT_TRUE(vb::test::no_thread_named("snapshoot_task"));

  var.snapshoot_interval = 15;
  snapshoot_init(&var);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "no ssd or snapshoot_interval is zero"), 2);
  // The writer runs on the process's devices (none is a writer that ends at once).
  EXPECT_TRUE(vb::test::eventually([&] {
    return get_history_dir() != nullptr || cap.count(vb::LOG_STREAM_PROGRAM, "dev_num: 0") == 1;
  }));
}

}  // namespace
