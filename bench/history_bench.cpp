// The tag history: what the recording costs a channel's refresh, and how
// many values eight channel threads push into the history queue.
// - BM_RefreshRecorded: one refresh of a historised tag that records
//   (periodic tag, period 1): the recording rule, the stamp and the push;
//   the writer catches up off the clock, so nothing is dropped.
// - BM_RefreshNotRecorded: one refresh of a change tag whose value stays.
// - BM_PushEightThreads: eight threads refreshing 20,000 historised tags
//   (2,500 each, round robin); items per second are pushes per second.
//   The writer stores in the background; "dropped" counts the values a
//   full queue refused (eight threads refreshing without pause push far
//   more values than any disk stores), "depth" the queue at the end.
// - BM_WriterAgainstPlainSqlite: one value of each of the 20,000 tags
//   queued while the writer is stalled, then stored (batches of 4,096
//   values over their tables, one commit each); then the same rows
//   written by plain SQLite with a prepared statement a table and the same
//   transactions. writer/s is the rate the history keeps up with, ratio
//   the writer's time over SQLite's (target: at most 1.25).
// The store's files are in a scratch directory under /tmp (what a commit
// costs depends on that disk; the target's data disk is an SSD). Left out:
// HistoryRead and the OPC UA traffic.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "records/tsdb/tsdb.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "uaserver/ua_device_nodes.h"
#include "uaserver/ua_history_store.h"
#include "uaserver/ua_server.h"

namespace {

constexpr int kTags = 20000;
constexpr int kDevices = 100;

// A server record with history on, over 20,000 periodic (period 1) tags and
// one change tag, in a scratch store.
struct HistoryBench {
  std::string dir;
  vantor_bridge_t *root = vb::tagdb::make_root();
  UA_SERVER_PARAM param;
  std::shared_ptr<vb::uaserver::TagHistoryStore> store;
  std::vector<device_t *> devs;
  std::vector<std::unique_ptr<tag_t>> tags;
  tag_t *steady = nullptr;

  HistoryBench() {
    char tmpl[] = "/tmp/vb_history_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    vb::tsdb::set_directory(dir + "/taos");
    vb::ua::ServerConfig cfg;
    cfg.port = 0;
    cfg.bind_address = "127.0.0.1";
    cfg.log = [](int, const std::string &) {};
    param.ua_server = std::make_unique<vb::ua::Server>(std::move(cfg));
    store = vb::uaserver::TagHistoryStore::open("");
    vb::uaserver::use_history_store(param, store);
    vb::uaserver::install_ua_seams();
    root->ua_server_param = &param;
    for (int d = 0; d < kDevices; ++d) {
      device_t *dev = vb::tagdb::new_device();
      std::snprintf(dev->no, sizeof dev->no, "PCS%d", d);
      dev->sample_period = 1;
      ua_server_add_dev_node(&param, nullptr, dev);
      devs.push_back(dev);
    }
    for (int i = 0; i <= kTags; ++i) {
      device_t *dev = devs[static_cast<std::size_t>(i % kDevices)];
      const std::string name = "T" + std::to_string(i);
      auto t = std::make_unique<tag_t>(tag_t{});
      t->dev_tag_name = vb::tagdb::keep_text((std::string(dev->no) + "." + name).c_str());
      t->name = vb::tagdb::keep_text(name.c_str());
      t->data_type = TYPE_TAG_FLOAT;
      t->history_type = i < kTags ? HISTORY_TYPE_PERIOD : HISTORY_TYPE_CHANGE;
      t->dev_ptr = dev;
      ua_server_add_data_item(root, dev, t.get(), PROPERTY_REALDATA, 1, nullptr);
      tags.push_back(std::move(t));
    }
    steady = tags.back().get();
  }
  ~HistoryBench() {
    vb::uaserver::use_history_store(param, nullptr);
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

HistoryBench &bench() {
  static HistoryBench b;
  return b;
}

void refresh(tag_t *t, double v) {
  t->last_read_cache = t->read_cache;
  t->read_cache.set_float(v);
  reflush_data_up(t);
}

}  // namespace

static void BM_RefreshRecorded(benchmark::State &state) {
  HistoryBench &b = bench();
  tag_t *t = b.tags.front().get();
  double v = 0;
  const uint64_t dropped_before = b.store->dropped();
  int n = 0;
  for (auto _ : state) {
    refresh(t, v += 1);
    if (++n == 16384) {  // the writer catches up off the clock: no value is dropped
      state.PauseTiming();
      b.store->drained(std::chrono::seconds(60));
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(b.store->dropped() - dropped_before);
  b.store->drained(std::chrono::seconds(60));
}
BENCHMARK(BM_RefreshRecorded);

static void BM_RefreshNotRecorded(benchmark::State &state) {
  HistoryBench &b = bench();
  for (auto _ : state) refresh(b.steady, 1.0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefreshNotRecorded);

static void BM_PushEightThreads(benchmark::State &state) {
  HistoryBench &b = bench();
  const int per = kTags / state.threads();
  const int first = state.thread_index() * per;
  const uint64_t dropped_before = b.store->dropped();
  int i = 0;
  double v = 0;
  for (auto _ : state) {
    refresh(b.tags[static_cast<std::size_t>(first + i)].get(), v += 1);
    if (++i == per) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(b.store->dropped() - dropped_before);
    state.counters["depth"] = static_cast<double>(b.store->depth());
  }
}
BENCHMARK(BM_PushEightThreads)->Threads(8)->UseRealTime();

namespace {

// The same rows written by plain SQLite: one value of each of the 20,000
// tags into tables made with the child tables' own statements, in a file of
// the same directory with the store's page size and journal settings,
// with one prepared statement a table (prepared before the count) and one
// transaction each 4,096 rows, as the writer batches.
struct PlainSqlite {
  sqlite3 *db = nullptr;
  std::vector<sqlite3_stmt *> inserts;

  explicit PlainSqlite(HistoryBench &b) {
    const std::string file = b.dir + "/plain.db";
    sqlite3 *src = nullptr;
    sqlite3_open_v2((b.dir + "/taos/opchistory.db").c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 " PRAGMA wal_autocheckpoint=8192;",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kTags; ++i) {
      const std::string table = b.store->table_of(b.tags[static_cast<std::size_t>(i)]->node_id);
      sqlite3_stmt *q = nullptr;
      sqlite3_prepare_v2(src, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &q, nullptr);
      sqlite3_bind_text(q, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(q) == SQLITE_ROW)
        sqlite3_exec(db, reinterpret_cast<const char *>(sqlite3_column_text(q, 0)), nullptr, nullptr, nullptr);
      sqlite3_finalize(q);
      sqlite3_stmt *ins = nullptr;
      sqlite3_prepare_v2(db, ("INSERT OR REPLACE INTO " + table + " VALUES (?, ?, ?)").c_str(), -1, &ins, nullptr);
      inserts.push_back(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(src);
  }
  ~PlainSqlite() {
    for (sqlite3_stmt *s : inserts) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  // One row each, stamped ms, the value formatted as the writer does.
  bool write_all(int64_t ms, double v) {
    bool ok = true;
    for (int i = 0; i < kTags; ++i) {
      if (i % 4096 == 0) sqlite3_exec(db, i == 0 ? "BEGIN" : "COMMIT; BEGIN", nullptr, nullptr, nullptr);
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", v + i);
      sqlite3_stmt *st = inserts[static_cast<std::size_t>(i)];
      sqlite3_bind_int64(st, 1, ms);
      sqlite3_bind_int64(st, 2, 1);
      sqlite3_bind_text(st, 3, text, -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(st) == SQLITE_DONE && ok;
      sqlite3_reset(st);
    }
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  }
};

}  // namespace

static void BM_WriterAgainstPlainSqlite(benchmark::State &state) {
  HistoryBench &b = bench();
  double v = 0;
  auto queue_all = [&] {
    b.store->stall_writer(true);
    for (int i = 0; i < kTags; ++i) refresh(b.tags[static_cast<std::size_t>(i)].get(), v += 1);
  };
  // Every child table made before the count.
  queue_all();
  b.store->stall_writer(false);
  b.store->drained(std::chrono::seconds(300));
  PlainSqlite plain(b);
  const uint64_t dropped_before = b.store->dropped();
  double writer_s = 0, plain_s = 0;
  int64_t ms = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    queue_all();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    b.store->stall_writer(false);
    if (!b.store->drained(std::chrono::seconds(300))) state.SkipWithError("the writer did not drain");
    auto t1 = std::chrono::steady_clock::now();
    if (!plain.write_all(ms += 1000, v)) state.SkipWithError("plain SQLite failed");
    auto t2 = std::chrono::steady_clock::now();
    writer_s += std::chrono::duration<double>(t1 - t0).count();
    plain_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * kTags;
  state.SetItemsProcessed(state.iterations() * kTags);
  state.counters["writer/s"] = n / writer_s;
  state.counters["sqlite/s"] = n / plain_s;
  state.counters["ratio"] = writer_s / plain_s;  // target: at most 1.25
  state.counters["dropped"] = static_cast<double>(b.store->dropped() - dropped_before);
}
BENCHMARK(BM_WriterAgainstPlainSqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
