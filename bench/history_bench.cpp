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
// - BM_WriterStoresAllTags: one value of each of the 20,000 tags queued
//   while the writer is stalled, then stored (batches of 4,096 values over
//   their tables, one commit each); items per second are values stored
//   per second, the rate the history keeps up with.
// The store's files are in a scratch directory under /tmp (what a commit
// costs depends on that disk; the target's data disk is an SSD). Left out:
// HistoryRead and the OPC UA traffic.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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

static void BM_WriterStoresAllTags(benchmark::State &state) {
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
  const uint64_t dropped_before = b.store->dropped();
  for (auto _ : state) {
    state.PauseTiming();
    queue_all();
    state.ResumeTiming();
    b.store->stall_writer(false);
    if (!b.store->drained(std::chrono::seconds(300))) state.SkipWithError("the writer did not drain");
  }
  state.SetItemsProcessed(state.iterations() * kTags);
  state.counters["dropped"] = static_cast<double>(b.store->dropped() - dropped_before);
}
BENCHMARK(BM_WriterStoresAllTags)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
