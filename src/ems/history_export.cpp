// The daily history export: the day's rows of every table of the legacy
// history file as CSV, packed into one archive on the data disk, through
// the command server.
#include "ems/history_export.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "ems/ems_seams.h"
#include "ems/process_utils.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "platform/shutdown.h"
#include "platform/worker.h"

namespace {

constexpr const char *kHistoryFile = "/app/database/opc-history.db";
constexpr int kCommandWaitS = 5;
constexpr int kDiskCheckWaitS = 10;
constexpr int64_t kDayS = 86400;
constexpr int64_t kWindowLeadS = 60;
constexpr int64_t kTicksPerS = 10'000'000;
constexpr int64_t kUnixEpochS = 11644473600;  // s from 1601 to 1970
constexpr double kFullPercent = 90;
constexpr int kMostPruned = 10;
constexpr std::size_t kTableNameMax = 95;
constexpr int64_t kTaskPeriodMs = 60'000;

std::atomic<bool> g_done_today{false};

vb::NamedWorker &export_worker() {
  static vb::NamedWorker w;
  return w;
}

std::tm local(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// A tag table's name: the only tables the export writes a file for.
bool tag_table_name(const std::string &name) {
  if (name.empty() || name.size() > kTableNameMax) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// A command through the command server, waited for and its status not
// looked at.
void run(const std::string &command) { cmd_call(command.c_str(), kCommandWaitS, nullptr, 1); }

// The table names that "index.list" holds, its header line "name" left out;
// false when it cannot be opened.
bool listed_tables(const std::string &index, std::vector<std::string> &out) {
  std::ifstream f(index);
  if (!f) return false;
  std::string line;
  bool header = true;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (header && line == "name") {
      header = false;
      continue;
    }
    header = false;
    if (!line.empty()) out.push_back(line);
  }
  return true;
}

// The rows of the day of t (s since 1970) the CSV takes: from t - 60 s to
// t + 86400 s, in the table's unit (100 ns since 1601).
struct Window {
  int64_t from, to;
};
Window window_of(int64_t t) {
  const auto ticks = [](int64_t s) { return (s + kUnixEpochS) * kTicksPerS; };
  return {ticks(t - kWindowLeadS), ticks(t + kDayS)};
}

// The archive name of the day of t (local time) for a cabinet number:
// "history-<cabinet>-YYYY-MM-DD", a "/" of the number made "_".
std::string archive_name(const char *cabinet_number, int64_t t) {
  std::string cab = cabinet_number != nullptr ? cabinet_number : "";
  for (char &c : cab)
    if (c == '/') c = '_';
  const std::tm tm = local(t);
  char date[40];  // room for any int the fields hold
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return "history-" + cab + "-" + date;
}

// The day's CSV of every table into dir (ending in "/"); false when the
// list of tables cannot be read.
bool export_tables(const std::string &db, const std::string &dir, int64_t t) {
  const std::string index = dir + "index.list";
  run("sqlite3 -header " + vb::shell_quote(db) + " " +
      vb::shell_quote("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;") + " > " +
      vb::shell_quote(index));
  std::vector<std::string> tables;
  if (!listed_tables(index, tables)) {
    std::printf("文件不存在\n");
    return false;
  }
  const Window w = window_of(t);
  for (const std::string &table : tables) {
    if (!tag_table_name(table)) {
      EMS_LOG(LOG_ERR, "history export: table \"%s\" of %s is no tag table, left out", table.c_str(), db.c_str());
      continue;
    }
    const std::string sql = "SELECT datatype, result, time / " + std::to_string(kTicksPerS) + " - " +
                            std::to_string(kUnixEpochS) + " AS time FROM \"" + table + "\" WHERE time BETWEEN " +
                            std::to_string(w.from) + " AND " + std::to_string(w.to) + " ORDER BY time;";
    run("sqlite3 -header -csv " + vb::shell_quote(db) + " " + vb::shell_quote(sql) + " > " +
        vb::shell_quote(dir + table + ".csv"));
  }
  return true;
}

// Every 60 s of the clock, one test, until stop or the process stop.
void task_loop(const cabinet_info_t *cabinet, std::stop_token stop) {
  while (vb::sleep_ms(kTaskPeriodMs, stop) && !vb::shutdown_token().stop_requested())
    check_and_export_history(cabinet);
}

// Up to kMostPruned of the first files of the disk's "history" folder, when
// the disk is above 90 % (measured once).
void prune(const char *disk) {
  double used = 0;
  vb::ems::ems_seams().get_disk_usage(disk, &used, nullptr, nullptr);
  if (!(used > kFullPercent)) return;
  const std::string folder = std::string(disk) + "/history";
  for (int i = 0; i < kMostPruned; ++i) {
    char first[256] = {};
    if (get_dir_size(folder.c_str(), first) < 0 || first[0] == '\0') return;
    EMS_LOG(LOG_NOTICE, "history export: disk %s at %.1f %%, %s deleted", disk, used, first);
    run("rm -f -- " + vb::shell_quote(folder + "/" + first));
  }
}

}  // namespace

namespace vb::ems {

void history_export_reset_for_test() {
  export_worker().stop();
  g_done_today.store(false);
}

}  // namespace vb::ems

void check_and_export_history(const cabinet_info_t *cabinet) {
  const int64_t t = vb::clock().epoch_ms() / 1000 - kDayS;
  const std::tm tm = local(t);
  if (tm.tm_hour != 0 || tm.tm_min > 10) {
    g_done_today.store(false);
    return;
  }
  if (g_done_today.load()) return;
  const char *disk = vb::ems::ems_seams().get_disk_path(nullptr);
  if (disk == nullptr || is_dir(disk) == 0) return;
  if (cmd_call(("df -h |grep " + vb::shell_quote(disk)).c_str(), kDiskCheckWaitS, nullptr, 1) != 0) return;
  g_done_today.store(true);

  const std::string name = archive_name(cabinet != nullptr ? cabinet->cab_id : "", t);
  const std::string folder = std::string(disk) + "/history";
  const std::string dir = folder + "/" + name + "/";
  EMS_LOG(LOG_NOTICE, "history export of %04d-%02d-%02d to %s.tar.gz", tm.tm_year + 1900, tm.tm_mon + 1,
          tm.tm_mday, (folder + "/" + name).c_str());
  run("mkdir -p -- " + vb::shell_quote(dir));
  if (!export_tables(vb_path(kHistoryFile), dir, t)) return;
  run("tar -czf " + vb::shell_quote(folder + "/" + name + ".tar.gz") + " -C " + vb::shell_quote(folder) + " -- " +
      vb::shell_quote(name));
  run("rm -rf -- " + vb::shell_quote(dir));
  prune(disk);
}

void export_history_task(const cabinet_info_t *cabinet) { task_loop(cabinet, vb::shutdown_token()); }

void export_history_init(const cabinet_info_t *cabinet) {
  export_worker().start("exHistoryTask", [cabinet](std::stop_token stop) { task_loop(cabinet, stop); });
}
