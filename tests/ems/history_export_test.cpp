// The daily history export on a scratch root, through the test command
// server running the real sqlite3, tar, mkdir and rm: the archive of the
// previous day with one CSV a tag table, the window of 00:00 to 00:10 and
// the done-today flag, the pruning of a full disk, and a cabinet number and
// table names that try to change the commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "ems/ems_seams.h"
#include "ems/history_export.h"
#include "platform/clock.h"
#include "platform/shell.h"
#include "support/cmd_server.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kUnixEpochS = 11644473600;
// 2026-03-02 00:05:00 UTC: the export of the day from 2026-03-01 00:05.
constexpr int64_t kNowS = 1772409900;
constexpr int64_t kDayS = 86400;
constexpr int64_t kFromS = kNowS - kDayS;

// A legacy history table's time: 100 ns since 1601.
int64_t ticks(int64_t unix_s) { return (unix_s + kUnixEpochS) * 10'000'000; }

std::string slurp_file(const fs::path &p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class HistoryExport : public ::testing::Test {
 protected:
  HistoryExport() : saved_(vb::ems::ems_seams()) {
    fs::create_directories(disk_ + "/history");
    fs::create_directories(root_.path("/app/database"));
    vb::test::CommandServerOptions opts;
    opts.run_prefixes = {"sqlite3 ", "mkdir ", "tar ", "rm "};
    opts.run_root = root_.dir();
    opts.record_file = record_;
    // The disk check answers as a mounted disk does.
    vb::JsonPtr script(cJSON_CreateObject());
    cJSON *answer = cJSON_AddObjectToObject(script.get(), ("df -h |grep " + vb::shell_quote(disk_)).c_str());
    cJSON_AddNumberToObject(answer, "status", 0);
    opts.script = vb::JsonText(cJSON_PrintUnformatted(script.get())).get();
    commands_.emplace(opts, "history-export-test");
    vb::ems::ems_seams().get_disk_path = [](int *) { return disk_path_.c_str(); };
    vb::ems::ems_seams().get_disk_usage = [](const char *, double *used, uint64_t *, uint64_t *) {
      if (used != nullptr) *used = used_percent_;
      return used_percent_;
    };
    disk_path_ = disk_;
    used_percent_ = 50;
    clock_.emplace();
    (*clock_)->set_epoch_ms(kNowS * 1000);
  }
  ~HistoryExport() override {
    clock_.reset();
    vb::ems::history_export_reset_for_test();
    commands_.reset();
    vb::ems::ems_seams() = saved_;
  }

  // The legacy history file, made by the sqlite3 tool with the layout of
  // earlier versions.
  void history_file(const std::string &sql) {
    ASSERT_EQ(vb::run_argv({"sqlite3", root_.path("/app/database/opc-history.db"), sql}), 0) << sql;
  }
  static std::string table(const std::string &name) {
    return "CREATE TABLE \"" + name + "\" (ID INTEDER PRIMARY KEY, datatype INTEGER, result VARCHAR(64), time INTEGER);";
  }
  static std::string row(const std::string &name, int id, int type, const std::string &result, int64_t unix_s) {
    return "INSERT INTO \"" + name + "\" VALUES (" + std::to_string(id) + ", " + std::to_string(type) + ", '" +
           result + "', " + std::to_string(ticks(unix_s)) + ");";
  }

  // The archives of the disk's history folder, by name.
  std::vector<std::string> archives() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(disk_ + "/history")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The files of an archive, unpacked into a scratch folder: name -> text.
  std::vector<std::pair<std::string, std::string>> unpacked(const std::string &archive) const {
    const std::string out = root_.path("/unpacked");
    fs::remove_all(out);
    fs::create_directories(out);
    EXPECT_EQ(vb::run_argv({"tar", "-xzf", disk_ + "/history/" + archive, "-C", out}), 0);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto &e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file()) files.emplace_back(fs::relative(e.path(), out).string(), slurp_file(e.path()));
    std::sort(files.begin(), files.end());
    return files;
  }

  vb::test::ScopedTimeZone tz_;
  vb::test::TempRoot root_;
  const std::string disk_ = root_.path("/mnt/ssd");
  const std::string record_ = root_.path("/requests.jsonl");
  vb::ems::ems_seams_t saved_;
  std::optional<vb::test::CommandClient> commands_;
  std::optional<vb::ScopedManualClock> clock_;
  cabinet_info_t cab_{};
  static inline std::string disk_path_;
  static inline double used_percent_ = 50;
};

}  // namespace

// The previous day's rows of every tag table (from a minute before this
// time yesterday to now, ordered by time, the time in s since 1970), one
// CSV a table, packed on the data disk under the cabinet's number; the
// folder they were gathered in is gone. A table whose name could name
// another file is left out.
TEST_F(HistoryExport, TheDaysRowsOfEveryTagTableArePacked) {
  ASSERT_TRUE(commands_->ready());
  history_file(table("PCS_P") + table("BMS_SOC") + table("../evil") +
               row("PCS_P", 1, 1, "10.5", kFromS - 61) +  // before the window
               row("PCS_P", 2, 1, "11.5", kFromS - 60) + row("PCS_P", 3, 1, "12.5", kFromS + 3600) +
               row("PCS_P", 4, 1, "9.5", kFromS + 60) + row("PCS_P", 5, 1, "13.5", kFromS + kDayS) +
               row("PCS_P", 6, 1, "14.5", kFromS + kDayS + 1) +  // after it
               row("BMS_SOC", 1, 0, "80", kFromS + 7200) + row("../evil", 1, 0, "1", kFromS + 10));
  std::snprintf(cab_.cab_id, sizeof cab_.cab_id, "%s", "CAB-7");
  check_and_export_history(&cab_);
  ASSERT_EQ(archives(), std::vector<std::string>{"history-CAB-7-2026-03-01.tar.gz"});
  const auto files = unpacked("history-CAB-7-2026-03-01.tar.gz");
  const auto s = [](int64_t t) { return std::to_string(t); };
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                       {"history-CAB-7-2026-03-01/BMS_SOC.csv", "datatype,result,time\n0,80," + s(kFromS + 7200) + "\n"},
                       {"history-CAB-7-2026-03-01/PCS_P.csv",
                        "datatype,result,time\n1,11.5," + s(kFromS - 60) + "\n1,9.5," + s(kFromS + 60) + "\n1,12.5," +
                            s(kFromS + 3600) + "\n1,13.5," + s(kFromS + kDayS) + "\n"},
                       {"history-CAB-7-2026-03-01/index.list", "name\n../evil\nBMS_SOC\nPCS_P\n"},
                   }));
  EXPECT_FALSE(fs::exists(root_.path("/mnt/evil.csv")));
  EXPECT_FALSE(fs::exists(disk_ + "/history/history-CAB-7-2026-03-01"));
}

// Once a day, inside 00:00 to 00:10 only: a second test that day exports
// nothing, one outside the window clears the flag, the next day's window
// exports again; no data disk, nothing.
TEST_F(HistoryExport, OnceInsideTheWindowOfEachDay) {
  ASSERT_TRUE(commands_->ready());
  history_file(table("PCS_P") + row("PCS_P", 1, 1, "1", kFromS + 5));
  std::snprintf(cab_.cab_id, sizeof cab_.cab_id, "%s", "C");
  struct Step {
    const char *what;
    int64_t now_s;
    std::vector<std::string> archives;
  };
  const Step steps[] = {
      {"00:11: outside", kNowS + 360, {}},
      {"00:05", kNowS, {"history-C-2026-03-01.tar.gz"}},
      {"00:10 the same day: done", kNowS + 300, {"history-C-2026-03-01.tar.gz"}},
      {"00:11: the flag cleared", kNowS + 360, {"history-C-2026-03-01.tar.gz"}},
      {"00:05 the next day", kNowS + kDayS, {"history-C-2026-03-01.tar.gz", "history-C-2026-03-02.tar.gz"}},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    (*clock_)->set_epoch_ms(st.now_s * 1000);
    check_and_export_history(&cab_);
    EXPECT_EQ(archives(), st.archives);
  }
  disk_path_.clear();
  vb::ems::ems_seams().get_disk_path = [](int *) -> const char * { return nullptr; };
  for (const int64_t t : {kNowS + 2 * kDayS + 360, kNowS + 2 * kDayS}) {
    (*clock_)->set_epoch_ms(t * 1000);
    check_and_export_history(&cab_);
  }
  EXPECT_EQ(archives().size(), 2u) << "no data disk";
}

// A disk above 90 % loses up to 10 of the history folder's files, first
// names first (the oldest archives), after the day's archive is packed.
TEST_F(HistoryExport, AFullDiskLosesItsOldestArchivesFirst) {
  ASSERT_TRUE(commands_->ready());
  history_file(table("PCS_P"));
  std::vector<std::string> old;
  for (int d = 1; d <= 12; ++d) {
    char name[64];
    std::snprintf(name, sizeof name, "history-B-2026-01-%02d.tar.gz", d);
    old.push_back(name);
    std::ofstream(disk_ + "/history/" + name) << "old";
  }
  std::snprintf(cab_.cab_id, sizeof cab_.cab_id, "%s", "B");
  used_percent_ = 95;
  check_and_export_history(&cab_);
  EXPECT_EQ(archives(), (std::vector<std::string>{old[10], old[11], "history-B-2026-03-01.tar.gz"}));

  // At 90 % itself nothing goes.
  used_percent_ = 90;
  for (const int64_t t : {kNowS + 360, kNowS + kDayS}) {
    (*clock_)->set_epoch_ms(t * 1000);
    check_and_export_history(&cab_);
  }
  EXPECT_EQ(archives().size(), 4u);
}

// A cabinet number of quotes, spaces and shell words names the archive as
// it stands ("/" made "_") and runs nothing of its own.
TEST_F(HistoryExport, ACabinetNumberWithQuotesAndSpacesChangesNoCommand) {
  ASSERT_TRUE(commands_->ready());
  history_file(table("PCS_P") + row("PCS_P", 1, 1, "1", kFromS + 5));
  const std::string cab = "a 'b' \"c\"; touch " + root_.path("/pwned") + " $(touch x)/..";
  std::snprintf(cab_.cab_id, sizeof cab_.cab_id, "%s", cab.c_str());
  check_and_export_history(&cab_);
  std::string name = "history-" + cab + "-2026-03-01.tar.gz";
  std::replace(name.begin(), name.end(), '/', '_');
  EXPECT_EQ(archives(), std::vector<std::string>{name});
  EXPECT_EQ(unpacked(name).size(), 2u) << "index.list and PCS_P.csv";
  EXPECT_FALSE(fs::exists(root_.path("/pwned")));
  EXPECT_FALSE(fs::exists(root_.path("/x")));
}
