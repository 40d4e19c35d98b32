// The packing of one accident record: 200 historised tags (20 devices of 10)
// with a value every second, a 10-minute window at the 1-second step, so
// each package is 20 CSV files of 601 rows read from 200 history tables,
// then tarred and hashed.
// - BM_PackTenMinutes: one whole package a call (work directory, the
//   history reads, the files, tar with gzip, the MD5).
// The files are in a scratch directory under /tmp that stands for the data
// disk; what the reads cost depends on that disk (the target's is an SSD).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "records/accident_pack.h"
#include "records/records_seams.h"
#include "records/tsdb/tsdb.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int kDevices = 20;
constexpr int kTagsPerDevice = 10;
constexpr int64_t kStart = 1'767'225'600;  // window start, s
constexpr int64_t kSpan = 600;

std::string g_disk;
const char *disk_path(int *) { return g_disk.c_str(); }

struct Scratch {
  std::string dir;
  std::unique_ptr<vantor_bridge_t> plan = std::make_unique<vantor_bridge_t>();
  TAOS *history = nullptr;
  Scratch() {
    char tmpl[] = "/tmp/vb_accident_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("VANTOR_ROOT", dir.c_str(), 1);
    g_disk = dir + "/mnt/ssd";
    std::filesystem::create_directories(g_disk);
    std::filesystem::create_directories(dir + "/etc");
    std::ofstream(dir + "/etc/mtab") << "/dev/sda1 " << g_disk << " ext4 rw 0 0\n";
    vb::records::records_seams().get_disk_path = disk_path;
    vb::tsdb::set_directory(dir + "/taos");
    TAOS *t = taos_connect(nullptr, nullptr, nullptr, nullptr, 0);
    taos_free_result(taos_query(t, "CREATE DATABASE IF NOT EXISTS opchistory"));
    taos_close(t);
    history = taos_connect(nullptr, nullptr, nullptr, "opchistory", 0);

    channel_t *chan = vb::tagdb::add_channel(plan.get(), "COM1", PROTOCOL_TYPE_NONE);
    std::vector<vb::tsdb::TableRows> batch;
    for (int d = 0; d < kDevices; ++d) {
      const std::string no = "PCS-" + std::to_string(d);
      device_t *dev = vb::tagdb::add_device(chan, no.c_str());
      const std::string stable = vb::tsdb::table_name(no);
      tdengine_create_table(history, stable.c_str(), 0);
      for (int k = 0; k < kTagsPerDevice; ++k) {
        const std::string name = "Tag" + std::to_string(k);
        vb::tagdb::add_tag(dev, name.c_str(), TYPE_TAG_FLOAT)->history_type = HISTORY_TYPE_CHANGE;
        vb::tsdb::TableRows &tr = batch.emplace_back();
        tr.table = vb::tsdb::table_name(vb::tsdb::child_table_name(no, name), 94);
        taos_free_result(taos_query(
            history, ("CREATE TABLE IF NOT EXISTS " + tr.table + " USING " + stable + " TAGS ('x')").c_str()));
        for (int64_t s = -60; s <= kSpan + 60; ++s)
          tr.rows.push_back({(kStart + s) * 1000, int64_t{1}, std::to_string(0.25 * static_cast<double>(s + k))});
      }
    }
    vb::tsdb::append_tables(history, batch);
    vb::records::accident_data_list_init(plan.get());
  }
  ~Scratch() {
    vb::records::accident_data_list_free();
    taos_close(history);
    std::filesystem::remove_all(dir);
  }
};

void BM_PackTenMinutes(benchmark::State &state) {
  static Scratch s;
  Accident_dispose_t rec{};
  rec.code_id = 1;
  rec.taos_timeid = kStart * 1000;
  rec.start_time = kStart;
  rec.Occurrence_time = kStart + kSpan / 2;
  rec.end_time = kStart + kSpan;
  for (auto _ : state) {
    if (vb::records::accident_top_pack(&rec, s.history, g_disk) != 0) {
      state.SkipWithError("packing failed");
      break;
    }
  }
  state.counters["tags"] = kDevices * kTagsPerDevice;
  state.counters["rows_per_file"] = static_cast<double>(kSpan + 1);
}
BENCHMARK(BM_PackTenMinutes)->Unit(benchmark::kMillisecond);

}  // namespace
