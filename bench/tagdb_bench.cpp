// The tag database at the size of a large site: 20,000 tags made directly.
// Figures: lookups per second by key (the control code and the north
// servers find tags by key all the time), queued writes per second, and
// resident memory per tag. Targets: over a million lookups per second on one
// core, under 1 KiB per tag.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tagdb/channel.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int kTags = 20000;
constexpr int kTagsPerDevice = 2000;

// Resident pages of the process, from /proc/self/statm.
long resident_pages() {
  std::FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident : 0;
}

struct Site {
  vantor_bridge_t *var = nullptr;
  channel_t *chan = nullptr;
  std::vector<tag_t *> tags;
  std::vector<std::string> keys;
  double bytes_per_tag = 0;
  tag_t *coalescing = nullptr;
};

const Site &site() {
  static const Site s = [] {
    Site st;
    st.var = vb::tagdb::make_root();
    st.chan = vb::tagdb::add_channel(st.var, "BENCH_CH", PROTOCOL_TYPE_MODBUS_TCP);
    std::vector<device_t *> devs;
    for (int d = 0; d < kTags / kTagsPerDevice; ++d)
      devs.push_back(vb::tagdb::add_device(st.chan, ("BMS" + std::to_string(d + 1)).c_str(), "BMS"));
    // Names made first, so that the measure holds the tags alone.
    std::vector<std::string> names;
    names.reserve(kTags);
    for (int i = 0; i < kTags; ++i) names.push_back("CellVoltage_" + std::to_string(i));
    st.tags.reserve(kTags);
    const long before = resident_pages();
    for (int i = 0; i < kTags; ++i) {
      device_t *dev = devs[static_cast<std::size_t>(i / kTagsPerDevice)];
      st.tags.push_back(vb::tagdb::add_tag(dev, names[static_cast<std::size_t>(i)].c_str(),
                                           i % 2 ? TYPE_TAG_FLOAT : TYPE_TAG_INT,
                                           i % 4 ? vb::tagdb::tag_list::ro : vb::tagdb::tag_list::rw));
    }
    const long after = resident_pages();
    st.bytes_per_tag = static_cast<double>(after - before) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kTags;
    for (tag_t *t : st.tags) st.keys.emplace_back(t->dev_tag_name);
    st.coalescing = st.tags[0];
    st.coalescing->write_type = 1;
    return st;
  }();
  return s;
}

void drain(channel_t *chan) {
  while (get_data_from_list(chan)) {
  }
}

}  // namespace

static void BM_ResidentMemoryPerTag(benchmark::State &state) {
  const Site &s = site();
  for (auto _ : state) benchmark::DoNotOptimize(s.bytes_per_tag);
  state.counters["bytes_per_tag"] = s.bytes_per_tag;
  state.counters["sizeof_tag_t"] = static_cast<double>(sizeof(tag_t));
  state.counters["tags"] = static_cast<double>(s.var->tag_map_hash.size());
}
BENCHMARK(BM_ResidentMemoryPerTag)->Iterations(1);

static void BM_FindTagByName(benchmark::State &state) {
  const Site &s = site();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(find_tag_by_name(s.var, s.keys[i].c_str()));
    if (++i == s.keys.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FindTagByName);

static void BM_FindTagByNameThreads(benchmark::State &state) {
  const Site &s = site();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997 % s.keys.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(find_tag_by_name(s.var, s.keys[i].c_str()));
    if (++i == s.keys.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FindTagByNameThreads)->Threads(2)->Threads(4)->UseRealTime();

// Runs write(i) for i cycling over 1..n-1, emptying the queue (outside the
// timing) before it reaches the limit, as the channel thread would.
template <class Write>
void queued_writes(benchmark::State &state, const Site &s, std::size_t n, Write write) {
  drain(s.chan);
  std::size_t i = 1;
  int pending = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(i));
    if (++i == n) i = 1;
    if (++pending == TAGDB_MAX_PENDING_WRITES) {
      state.PauseTiming();
      drain(s.chan);
      pending = 0;
      state.ResumeTiming();
    }
  }
  drain(s.chan);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Queued writes on distinct tags.
static void BM_QueuedWrite(benchmark::State &state) {
  const Site &s = site();
  tag_value_t v{};
  v.type = TYPE_TAG_INT;
  queued_writes(state, s, s.tags.size(), [&](std::size_t i) {
    v.value.to_int = static_cast<int64_t>(i);
    return write_data_to_tag_by_p(s.tags[i], &v, 1.0f);
  });
}
BENCHMARK(BM_QueuedWrite);

// Queued writes on one coalescing tag: the pending copy is replaced in place.
static void BM_QueuedWriteCoalescing(benchmark::State &state) {
  const Site &s = site();
  drain(s.chan);
  tag_value_t v{};
  v.type = TYPE_TAG_INT;
  int64_t n = 0;
  for (auto _ : state) {
    v.value.to_int = ++n;
    benchmark::DoNotOptimize(write_data_to_tag_by_p(s.coalescing, &v, 1.0f));
  }
  state.counters["pending"] = check_list_num(s.chan);
  drain(s.chan);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueuedWriteCoalescing);

// A write found by key, as the short interface and the north servers make it.
static void BM_QueuedWriteByName(benchmark::State &state) {
  const Site &s = site();
  tag_value_t v{};
  v.type = TYPE_TAG_FLOAT;
  queued_writes(state, s, s.keys.size(), [&](std::size_t i) {
    v.value.to_float = static_cast<double>(i);
    return write_data_to_tag_by_name(s.var, s.keys[i].c_str(), &v);
  });
}
BENCHMARK(BM_QueuedWriteByName);
