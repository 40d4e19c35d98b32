// The time-series store: appends to a child table of a device's
// super-table (time, datatype, result) as the history and the alarm
// stores make them, and the reads they page with.
// - BM_AppendRows/N: N rows a call, in one durable transaction (the
//   helper's bound statement); rows per second.
// - BM_InsertStatement: one INSERT statement a row through taos_query
//   (each its own durable commit), as the event stores write.
// - BM_NewestRow, BM_RangePage: on a table of 100,000 rows, the newest row
//   and a page of 100 rows from the middle.
// The files are in a scratch directory under /tmp; what a commit costs
// depends on that disk (the target's data disk is an SSD). Left out: the
// history backend that will call these (the alarm engine has its own
// benchmark, alarm_cycle_bench).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/tsdb/tsdb.h"

namespace {

struct Scratch {
  std::string dir;
  TAOS *t = nullptr;
  Scratch() {
    char tmpl[] = "/tmp/vb_tsdb_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    vb::tsdb::set_directory(dir + "/taos");
    t = taos_connect(nullptr, nullptr, nullptr, nullptr, 0);
    taos_free_result(taos_query(t, "CREATE DATABASE IF NOT EXISTS opchistory"));
    taos_select_db(t, "opchistory");
    tdengine_create_table(t, "PCS_1", 0);
  }
  ~Scratch() {
    taos_close(t);
    std::filesystem::remove_all(dir);
  }
  // A fresh child table of PCS_1.
  std::string child(const std::string &tag) {
    const std::string name = vb::tsdb::child_table_name("PCS-1", tag);
    taos_free_result(taos_query(t, ("CREATE TABLE IF NOT EXISTS " + name + " USING PCS_1 TAGS ('" + tag + "')").c_str()));
    return name;
  }
};

vb::tsdb::Row row(int64_t ms, double v) { return {ms, int64_t{1}, std::to_string(v)}; }

}  // namespace

static void BM_AppendRows(benchmark::State &state) {
  Scratch s;
  std::string tag = "P";
  tag += std::to_string(state.range(0));
  const std::string table = s.child(tag);
  int64_t ms = 1'700'000'000'000;
  std::vector<vb::tsdb::Row> rows(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (auto &r : rows) {
      r = row(ms, 0.5 * static_cast<double>(ms % 1000));
      ++ms;
    }
    if (vb::tsdb::append(s.t, table, rows) != 0) {
      state.SkipWithError("append failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendRows)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

static void BM_InsertStatement(benchmark::State &state) {
  Scratch s;
  const std::string table = s.child("Q");
  int64_t ms = 1'700'000'000'000;
  for (auto _ : state) {
    const std::string sql = "INSERT INTO " + table + " VALUES (" + std::to_string(ms++) + ", 1, '12.5')";
    TAOS_RES *r = taos_query(s.t, sql.c_str());
    const int code = taos_errno(r);
    taos_free_result(r);
    if (code != 0) {
      state.SkipWithError("insert failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertStatement)->UseRealTime();

namespace {

// A table of 100,000 rows, one a second.
struct Filled : Scratch {
  std::string table;
  Filled() {
    table = child("Ua");
    std::vector<vb::tsdb::Row> rows;
    for (int64_t i = 0; i < 100'000; ++i) rows.push_back(row(i * 1000, static_cast<double>(i)));
    vb::tsdb::append(t, table, rows);
  }
};

}  // namespace

static void BM_NewestRow(benchmark::State &state) {
  Filled f;
  for (auto _ : state) benchmark::DoNotOptimize(vb::tsdb::newest(f.t, f.table));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewestRow);

static void BM_RangePage(benchmark::State &state) {
  Filled f;
  vb::tsdb::Range r;
  r.from = 50'000'000;
  r.limit = 100;
  r.skip = 100;
  for (auto _ : state) {
    auto rows = vb::tsdb::range(f.t, f.table, r);
    if (!rows || rows->size() != 100) {
      state.SkipWithError("short page");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_RangePage);
