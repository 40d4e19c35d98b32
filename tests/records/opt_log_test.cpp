// The operation log: entries stored as they were given (checked with the
// sqlite3 tool), pages read back as JSON (parsed by python3's json), the
// minute of quiet that cuts the table to 2000 rows and closes the file, the
// log without a data disk, and the orderly stop.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "records/opt_log.h"
#include "records/records_seams.h"
#include "records/records_threads.h"
#include "settings/language.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::eventually;
using vb::test::run_capture;

// The data disk the hook reports; empty: none.
std::string g_disk;
const char *test_disk(int *exit_status) {
  if (exit_status != nullptr) *exit_status = g_disk.empty() ? -1 : 0;
  return g_disk.empty() ? nullptr : g_disk.c_str();
}

std::string unhex(const std::string &h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// A page as python3's json reads it: the total, then per row the six
// members in page order (Time, Who, Opt, OptDev, What, Content).
struct parsed_page {
  int total = -1;
  std::vector<std::vector<std::string>> rows;
};
parsed_page parse_page(const std::string &json) {
  static const char *kScript =
      "import json,sys\n"
      "d=json.loads(sys.argv[1])\n"
      "print(d['total'])\n"
      "for r in d['result']:\n"
      "  print(' '.join(r[k].encode().hex() or '-' for k in ('Time','Who','Opt','OptDev','What','Content')))\n";
  int status = -1;
  const std::string out = run_capture({"python3", "-c", kScript, json}, &status);
  parsed_page page;
  EXPECT_EQ(status, 0) << json;
  std::size_t pos = 0;
  bool first = true;
  while (pos < out.size()) {
    const std::size_t nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    if (first) {
      page.total = std::stoi(line);
      first = false;
      continue;
    }
    std::vector<std::string> row;
    std::size_t p = 0;
    while (p <= line.size()) {
      std::size_t sp = line.find(' ', p);
      if (sp == std::string::npos) sp = line.size();
      const std::string h = line.substr(p, sp - p);
      row.push_back(h == "-" ? "" : unhex(h));
      p = sp + 1;
    }
    page.rows.push_back(row);
  }
  return page;
}

parsed_page read_page(int jump, int num) {
  std::unique_ptr<opt_log_buf> page = get_opt_log_data(jump, num);
  if (page == nullptr) {
    ADD_FAILURE() << "no page";
    return {};
  }
  parsed_page parsed = parse_page(page->buff);
  EXPECT_EQ(parsed.total, page->num);
  return parsed;
}

// Whether this process holds the file open.
bool holds_open(const std::string &path) {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) found = true;
  }
  closedir(d);
  return found;
}

// A scratch root whose data disk "<root>/mnt/ssd" is mounted (hook and
// etc/mtab), local time UTC, a manual clock, and the root's operation log
// put aside. log is the case's log, made by start().
class OptLog : public ::testing::Test {
 protected:
  vb::test::TempRoot root;
  vb::test::ScopedTimeZone tz;
  vb::ScopedManualClock clock;
  opt_log_t *log = nullptr;
  std::string db;

  void SetUp() override {
    saved_seams_ = vb::records::records_seams();
    var_ = vb::tagdb::make_root();
    saved_log_ = std::exchange(var_->opt_log, nullptr);
    g_disk = root.path("/mnt/ssd");
    mkdir(root.path("/mnt").c_str(), 0755);
    mkdir(g_disk.c_str(), 0755);
    vb::test::spit(root.path("/etc/mtab"), "/dev/vdb1 " + g_disk + " ext4 rw,relatime 0 0\n");
    vb::records::records_seams().get_disk_path = test_disk;
    db = g_disk + "/opt_log.db";
  }

  void TearDown() override {
    var_->opt_log = saved_log_;
    vb::records::delete_opt_log(log);
    vb::records::records_seams() = saved_seams_;
    g_disk.clear();
  }

  // Makes and starts the log "opt_log" and hands it to the root.
  void start() {
    log = new_opt_log("opt_log");
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(opt_log_start(log), 0);
    var_->opt_log = log;
  }

  // Waits until the table holds n rows (the writer has stored them).
  void stored(int n) {
    ASSERT_TRUE(eventually([&] { return get_opt_log_count() == n; }, std::chrono::seconds(60)))
        << get_opt_log_count();
  }

  // Moves the clock and waits for the writer's next wait without an entry.
  void quiet(int64_t ms) {
    const uint64_t before = vb::records::opt_log_idle_waits(log);
    clock->advance(ms);
    ASSERT_TRUE(eventually([&] { return vb::records::opt_log_idle_waits(log) > before; }));
  }

  std::string sql(const std::string &query) {
    int status = -1;
    std::string out = vb::test::sqlite_rows(db, query, &status);
    EXPECT_EQ(status, 0) << query;
    return out;
  }

 private:
  vb::records::records_seams_t saved_seams_{};
  vantor_bridge_t *var_ = nullptr;
  void *saved_log_ = nullptr;
};

// What the two callers hand over, as they hand it: the tag write of the
// OPC UA bridge (the value formatted "%f") and the cloud set commands. The
// log keeps every one of them, also a write by "host": leaving out the
// master's writes into a slave is the bridge's rule, not the log's.
TEST_F(OptLog, StoresEntriesAsGivenAndPagesThemNewestFirst) {
  start();
  char value[32];
  std::snprintf(value, sizeof value, "%f", 12.5);
  const std::string payload = R"({"funcId":"SetPower","dev":"EMS","value":"-50.5"})";
  struct {
    const char *who, *opt, *optdev, *what, *content;
    const char *shown;  // "Content" of the page
  } cases[] = {
      {"admin", "PCS1", language_translate("Set"), "Active power setpoint", value, "12.500000"},
      {"host", "PCS1", language_translate("Set"), "Active power setpoint", "7", "7"},
      {"mqtt_ovra2", "EMS", language_translate("Set"), "SetPower", payload.c_str(), ""},
      {"mqtt_stactrl", "EMS", language_translate("Set"), "SetPower", payload.c_str(), ""},
  };
  for (const auto &c : cases) ASSERT_EQ(opt_log_add(log, c.who, c.opt, c.optdev, c.what, c.content), 0);
  stored(4);

  EXPECT_EQ(sql("SELECT time, who, optdev, opt, what, content FROM opt_log WHERE id = 1;"),
            "2026-01-01 00:00:00|admin|Set|PCS1|Active power setpoint|12.500000");
  EXPECT_EQ(sql("SELECT who, content FROM opt_log WHERE id = 2;"), "host|7");
  EXPECT_EQ(sql("SELECT who, opt, content FROM opt_log WHERE id = 3;"), "mqtt_ovra2|EMS|" + payload);

  const parsed_page page = read_page(0, 10);
  EXPECT_EQ(page.total, 4);
  ASSERT_EQ(page.rows.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto &c = cases[3 - i];
    const std::vector<std::string> want = {"2026-01-01 00:00:00", c.who, "Set", c.opt, c.what, c.shown};
    EXPECT_EQ(page.rows[i], want) << "row " << i;
  }
}

// Texts with quotes, backslashes, line breaks, control bytes and non-ASCII
// letters come back unchanged through a page that python's json reads.
TEST_F(OptLog, PageTextsSurviveJsonParsing) {
  start();
  const std::string odd = "say \"hi\"\\ C:\\tmp\\ \n\ttab \x01 end";
  const std::string wide = "储能柜 \"1号\"";
  ASSERT_EQ(opt_log_add(log, odd.c_str(), wide.c_str(), "Set\"", odd.c_str(), wide.c_str()), 0);
  ASSERT_EQ(opt_log_add(log, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  stored(2);
  const parsed_page page = read_page(0, 5);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0], (std::vector<std::string>{"2026-01-01 00:00:00", "", "", "", "", ""}));
  EXPECT_EQ(page.rows[1], (std::vector<std::string>{"2026-01-01 00:00:00", odd, "Set\"", wide, odd, wide}));
}

TEST_F(OptLog, PagesCountFromTheNewest) {
  start();
  for (int i = 1; i <= 120; ++i) ASSERT_EQ(opt_log_add(log, "admin", "PCS1", "Set", "P", std::to_string(i).c_str()), 0);
  stored(120);
  struct {
    int jump, num;
    int first, last;  // contents of the first and last row listed; 0: none
  } pages[] = {
      {1, 50, 70, 21},  // rows 51 to 100 from the newest
      {0, 50, 120, 71},
      {2, 50, 20, 1},   // the rest
      {3, 50, 0, 0},    // past the end
  };
  for (const auto &p : pages) {
    const parsed_page page = read_page(p.jump, p.num);
    EXPECT_EQ(page.total, 120);
    const std::size_t want = p.first == 0 ? 0 : static_cast<std::size_t>(p.first - p.last + 1);
    ASSERT_EQ(page.rows.size(), want) << "page " << p.jump;
    for (std::size_t i = 0; i < want; ++i) EXPECT_EQ(page.rows[i][5], std::to_string(p.first - static_cast<int>(i)));
  }
}

// The table grows past 2000 while entries keep coming and is cut back to
// the newest 2000 after a minute of quiet, when the file is closed.
TEST_F(OptLog, QuietMinuteKeepsTheNewest2000) {
  start();
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(opt_log_add(log, "admin", "PCS1", "Set", "P", std::to_string(i).c_str()), 0);
  stored(2500);
  quiet(59'000);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM opt_log;"), "2500");
  quiet(1'000);
  EXPECT_EQ(sql("SELECT COUNT(*), MIN(CAST(content AS INTEGER)), MAX(CAST(content AS INTEGER)) FROM opt_log;"),
            "2000|500|2499");
  EXPECT_FALSE(holds_open(db));
}

TEST_F(OptLog, IdleLogClosesItsFileAndTheNextEntryOpensIt) {
  start();
  ASSERT_EQ(opt_log_add(log, "admin", "PCS1", "Set", "P", "1"), 0);
  ASSERT_TRUE(eventually([&] { return holds_open(db); }));
  quiet(30'000);
  EXPECT_TRUE(holds_open(db));
  quiet(30'000);
  EXPECT_FALSE(holds_open(db));
  EXPECT_EQ(sql("SELECT content FROM opt_log;"), "1");
  ASSERT_EQ(opt_log_add(log, "admin", "PCS1", "Set", "P", "2"), 0);
  EXPECT_TRUE(eventually([&] { return holds_open(db); }));
  stored(2);
}

TEST_F(OptLog, WithoutDataDiskThereIsNoLog) {
  // No disk at all, and a disk path that etc/mtab does not list.
  for (const bool named : {false, true}) {
    g_disk = named ? root.path("/mnt/sdisk") : "";
    EXPECT_EQ(new_opt_log("opt_log"), nullptr) << named;
  }
  EXPECT_EQ(opt_log_add(nullptr, "admin", "PCS1", "Set", "P", "1"), -1);
  EXPECT_EQ(opt_log_start(nullptr), -1);
  EXPECT_EQ(get_opt_log_count(), -1);
  const parsed_page page = read_page(0, 50);
  EXPECT_EQ(page.total, 0);
  EXPECT_TRUE(page.rows.empty());
  EXPECT_FALSE(vb::test::exists(root.path("/mnt/sdisk/opt_log.db")));
}

// The orderly stop stores what is queued, ends the writer and closes the file.
TEST_F(OptLog, StopStoresTheQueueAndEndsTheWriter) {
  start();
  ASSERT_EQ(vb::test::threads_named("opt_log"), 1);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(opt_log_add(log, "admin", "PCS1", "Set", "P", "v"), 0);
  vb::records::opt_log_stop_all();
  EXPECT_TRUE(vb::test::no_thread_named("opt_log"));
  EXPECT_FALSE(holds_open(db));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM opt_log;"), "50");
}

}  // namespace
