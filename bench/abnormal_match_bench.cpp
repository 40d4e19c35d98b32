// The poller's side of the abnormal-point log with 1,000 watched points (one
// per tag of 50 devices of 20 tags): what a channel thread pays per bus
// exchange when it offers the exchange's block of tags.
// BM_UnwatchedBlock: a 50-tag block of a device nothing watches (the common
// case; the result is -2). BM_WatchedBlock: a 50-tag block whose last tag is
// watched, so the match runs to its end and the delivery is copied and
// queued (the worker is held and the queue emptied outside the timing).
// BM_FullQueue: the same block while the queue is at its bound (refused).
// Left out: the worker's evaluation of the rules and the writing of the log.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/log.h"
#include "records/abnormal_log.h"
#include "records/records.h"
#include "records/records_threads.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int kWatchedDevices = 50;
constexpr int kTagsPerDevice = 20;
constexpr int kBlock = 50;

struct MatchSite {
  std::vector<tag_t *> unwatched;  // one block of a device without points
  std::vector<tag_t *> watched;    // one block ending in a watched tag
  std::vector<uint8_t> request = std::vector<uint8_t>(12, 0x01);
  std::vector<uint8_t> reply = std::vector<uint8_t>(109, 0x02);

  MatchSite() {
    g_ems_log_level = LOG_CRIT;
    brelox_loglevel_set(LOG_ERR, vb::LOG_STREAM_ABNORMAL);
    char dir[] = "/tmp/abnormal-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("VANTOR_ROOT", dir, 1);
    vantor_bridge_t *root = vb::tagdb::make_root();
    channel_t *chan = vb::tagdb::add_channel(root, "BENCH", PROTOCOL_TYPE_EMS, "ems");
    std::string points;
    for (int d = 0; d < kWatchedDevices; ++d) {
      const std::string no = "PCS" + std::to_string(d);
      device_t *dev = vb::tagdb::add_device(chan, no.c_str(), "PCS");
      for (int t = 0; t < kTagsPerDevice; ++t) {
        const std::string name = "P" + std::to_string(t);
        tag_t *tag = vb::tagdb::add_tag(dev, name.c_str(), TYPE_TAG_FLOAT);
        if (d == kWatchedDevices - 1 && t == kTagsPerDevice - 1) watched.push_back(tag);
        points += std::string(points.empty() ? "" : ",") + R"({"tag_name":")" + name + R"(","device_name":")" + no +
                  R"(","device_type":"","property":"realdata","rule":"jump > 100","description":"d"})";
      }
    }
    device_t *other = vb::tagdb::add_device(chan, "METER0", "METER");
    for (int t = 0; t < kBlock; ++t) unwatched.push_back(vb::tagdb::add_tag(other, ("M" + std::to_string(t)).c_str(), TYPE_TAG_FLOAT));
    watched.insert(watched.begin(), unwatched.begin(), unwatched.end() - 1);
    const std::string folder = std::string(dir) + "/app/abnormal_info";
    std::filesystem::create_directories(folder);
    FILE *f = std::fopen((folder + "/abnormal.json").c_str(), "w");
    if (f == nullptr) std::abort();
    std::fprintf(f, "{\"points\":[%s]}", points.c_str());
    std::fclose(f);
    restart();
  }
  // A fresh log with an empty queue and its worker held.
  void restart() {
    vb::records::abnormal_log_stop();
    if (abnormal_log_init() != 0) std::abort();
    vb::records::abnormal_log_hold_worker(true);
  }
  int offer(const std::vector<tag_t *> &tags) const {
    return abnormal_log_match_record(tags.data(), static_cast<int>(tags.size()), request.data(),
                                     static_cast<int>(request.size()), reply.data(), static_cast<int>(reply.size()));
  }
};

MatchSite &site() {
  static MatchSite s;
  return s;
}

}  // namespace

static void BM_UnwatchedBlock(benchmark::State &state) {
  MatchSite &s = site();
  for (auto _ : state) benchmark::DoNotOptimize(s.offer(s.unwatched));
  if (s.offer(s.unwatched) != -2) state.SkipWithError("an unwatched block matched");
  state.counters["points"] = kWatchedDevices * kTagsPerDevice;
  state.counters["tags/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnwatchedBlock);

static void BM_WatchedBlock(benchmark::State &state) {
  MatchSite &s = site();
  s.restart();
  int queued = 0;
  for (auto _ : state) {
    if (queued == vb::records::kAbnormalQueueLimitDefault) {
      state.PauseTiming();
      s.restart();
      queued = 0;
      state.ResumeTiming();
    }
    if (s.offer(s.watched) != 0) state.SkipWithError("a watched block was not queued");
    ++queued;
  }
}
BENCHMARK(BM_WatchedBlock);

static void BM_FullQueue(benchmark::State &state) {
  MatchSite &s = site();
  s.restart();
  for (int i = 0; i < vb::records::kAbnormalQueueLimitDefault; ++i) s.offer(s.watched);
  for (auto _ : state) benchmark::DoNotOptimize(s.offer(s.watched));
  if (s.offer(s.watched) != -1) state.SkipWithError("a full queue took a delivery");
  s.restart();
}
BENCHMARK(BM_FullQueue);
