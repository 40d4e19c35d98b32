// The daily history export of a day of 100 tag tables, as the program runs
// it: the legacy history file "/app/database/opc-history.db" of a scratch
// root with 100 tables of one row a second for the whole day before (86,400
// rows each, 8.64 million in all, written once before the runs with the
// SQLite library), then check_and_export_history inside its window on the
// program clock, through the command client, a private mosquitto and the
// test command server running the real sqlite3, mkdir, tar and rm. Each
// run removes the archive and the done-today flag first (not timed).
// Counters: rows exported a second, the archive's size.
//
// Left out: the target board's flash and CPU (the scratch root is on this
// machine's disk, the tools are this machine's); the rows outside the day,
// which the export's query skips by the time index it has not got (the file
// of earlier versions has none).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "ems/ems_seams.h"
#include "ems/history_export.h"
#include "platform/clock.h"
#include "platform/shell.h"
#include "support/cmd_server.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTables = 100;
constexpr int64_t kDayS = 86400;
constexpr int64_t kUnixEpochS = 11644473600;
// 2026-03-02 00:05:00 UTC: the export of the day from 2026-03-01 00:05.
constexpr int64_t kNowS = 1772409900;

// The scratch root with its history file and the command server, made once.
struct Site {
  vb::test::ScopedTimeZone tz;
  vb::test::TempRoot root;
  std::string disk = root.path("/mnt/ssd");
  std::optional<vb::test::CommandClient> commands;
  std::string error;

  Site() {
    fs::create_directories(disk + "/history");
    fs::create_directories(root.path("/app/database"));
    if (!fill(root.path("/app/database/opc-history.db"))) return;
    vb::test::CommandServerOptions opts;
    opts.run_prefixes = {"sqlite3 ", "mkdir ", "tar ", "rm "};
    opts.run_root = root.dir();
    vb::JsonPtr script(cJSON_CreateObject());
    cJSON *answer = cJSON_AddObjectToObject(script.get(), ("df -h |grep " + vb::shell_quote(disk)).c_str());
    cJSON_AddNumberToObject(answer, "status", 0);
    opts.script = vb::JsonText(cJSON_PrintUnformatted(script.get())).get();
    commands.emplace(opts, "history-export-bench");
    if (!commands->ready()) error = "the broker or the command server did not start";
  }

  // The legacy layout: ID, datatype, result text, time in 100 ns since 1601.
  bool fill(const std::string &path) {
    sqlite3 *raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
      error = "cannot open " + path;
      sqlite3_close(raw);
      return false;
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close);
    sqlite3_exec(db.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    const int64_t from = kNowS - kDayS;
    for (int t = 0; t < kTables; ++t) {
      const std::string name = "DEV" + std::to_string(t / 10) + "_Point" + std::to_string(t % 10);
      const std::string create = "CREATE TABLE \"" + name +
                                 "\" (ID INTEDER PRIMARY KEY, datatype INTEGER, result VARCHAR(64), time INTEGER)";
      if (sqlite3_exec(db.get(), create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db.get());
        return false;
      }
      sqlite3_stmt *st = nullptr;
      sqlite3_prepare_v2(db.get(), ("INSERT INTO \"" + name + "\" VALUES (?, 1, ?, ?)").c_str(), -1, &st, nullptr);
      for (int64_t s = 0; s < kDayS; ++s) {
        char value[32];
        std::snprintf(value, sizeof value, "%.2f", 230.0 + static_cast<double>((s * 7 + t) % 1000) / 100.0);
        sqlite3_bind_int64(st, 1, s + 1);
        sqlite3_bind_text(st, 2, value, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, (from + s + kUnixEpochS) * 10'000'000);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
    }
    return sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
};

std::string g_disk;

void BM_ExportADayOf100Tables(benchmark::State &state) {
  static Site site;
  if (!site.error.empty()) {
    state.SkipWithError(site.error.c_str());
    return;
  }
  g_disk = site.disk;
  const vb::ems::ems_seams_t saved = vb::ems::ems_seams();
  vb::ems::ems_seams().get_disk_path = [](int *) { return g_disk.c_str(); };
  vb::ems::ems_seams().get_disk_usage = [](const char *, double *used, uint64_t *, uint64_t *) {
    if (used != nullptr) *used = 50;
    return 50.0;
  };
  vb::ScopedManualClock clock;
  clock->set_epoch_ms(kNowS * 1000);
  cabinet_info_t cab{};
  std::snprintf(cab.cab_id, sizeof cab.cab_id, "%s", "CAB-1");
  const std::string archive = site.disk + "/history/history-CAB-1-2026-03-01.tar.gz";
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vb::ems::history_export_reset_for_test();
    fs::remove(archive);
    state.ResumeTiming();
    check_and_export_history(&cab);
    state.PauseTiming();
    std::error_code ec;
    bytes = static_cast<double>(fs::file_size(archive, ec));
    if (ec) state.SkipWithError("no archive was written");
    state.ResumeTiming();
  }
  vb::ems::history_export_reset_for_test();
  vb::ems::ems_seams() = saved;
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kTables * kDayS), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["archive_MiB"] = bytes / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExportADayOf100Tables)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace
