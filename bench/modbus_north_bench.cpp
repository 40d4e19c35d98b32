// The north Modbus TCP server as a station master meets it, on loopback:
// - requests per second of 1, 4 and 8 clients (this library's client, one
//   thread each) reading 125 holding registers of one unit, every read
//   refreshing the unit's image from the tags of an in-memory tag database;
// - the refresh of a unit of 1,000 points (2,000 registers) from its tags.
// The server is the daemon's own: the map file, modbus_tcp_ser_start and
// its thread "modbus_tcp_ser".
//
// Left out: writes (they queue tag writes that no channel applies here),
// the templates and the device configuration (the tags are made straight
// through the tag database), and any network but loopback.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "modbus/modbus.h"
#include "north/modbus_server.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int kPoints = 1000;

// The site, the map and the server, once for the program.
struct Site {
  std::string root;
  MODBUS_SERVER_BASE_PARAM param;
  vantor_bridge_t *var = nullptr;

  Site() {
    char tmpl[] = "/tmp/modbus_north_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    setenv("VANTOR_ROOT", root.c_str(), 1);
    setenv("VANTOR_MODBUS_TCP_PORT", "0", 1);
    g_ems_log_level = LOG_ERR;
    var = vb::tagdb::make_root();
    device_t *d = vb::tagdb::add_device(vb::tagdb::add_channel(var, "tcp", PROTOCOL_TYPE_MODBUS_TCP), "PCS1", "PCS");
    std::string rows;
    for (int i = 0; i < kPoints; ++i) {
      std::string name = "P";
      name.append(std::to_string(i));
      tag_t *t = vb::tagdb::add_tag(d, name.c_str(), i % 2 ? TYPE_TAG_FLOAT : TYPE_TAG_INT);
      if (t->data_type == TYPE_TAG_FLOAT)
        t->read_cache.set_float(0.5 * i);
      else
        t->read_cache.set_int(i);
      char row[128];
      std::snprintf(row, sizeof row, "%s[\"PCS1.%s\", 3, \"%d\", \"%s\", \"ABCD\", %s]", i ? "," : "", name.c_str(),
                    40001 + 2 * i, i % 2 ? "float" : "int", i % 2 ? "1" : "10");
      rows.append(row);
    }
    std::string map = R"({"ver": 2, "pts": [{"addr": 2, "start_bits": "1", "nb_bits": 200,
      "start_input_bits": "10001", "nb_input_bits": 500, "start_registers": "40001", "nb_registers": 2000,
      "start_input_registers": "30001", "nb_input_registers": 2000, "pointInfo": [)";
    map.append(rows).append("]}]}");
    if (vb::make_parent_dirs(root + "/app/config/north/x", 0755) != 0 ||
        vb::atomic_write_file(root + "/app/config/north/modbustcp_north_map.json", map.data(), map.size()) != 0)
      std::abort();
    if (modbus_tcp_ser_init(&param) == nullptr || modbus_tcp_ser_start(var) != 0) std::abort();
    for (int i = 0; i < 500 && modbus_tcp_ser_port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (modbus_tcp_ser_port() == 0) std::abort();
  }
  ~Site() {
    modbus_tcp_ser_stop();
    if (fork() == 0) {
      execl("/bin/rm", "rm", "-rf", root.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
  }
};

Site &site() {
  static Site s;
  return s;
}

void BM_ReadRegisters(benchmark::State &state) {
  Site &s = site();
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The clients connect one after another (the server listens with a
    // backlog of 1), then read for 2 s together.
    std::vector<vb::modbus::ContextPtr> ctxs;
    for (int c = 0; c < clients; ++c) {
      ctxs.emplace_back(modbus_new_tcp("127.0.0.1", modbus_tcp_ser_port()));
      if (!ctxs.back() || modbus_connect(ctxs.back().get()) != 0) {
        state.SkipWithError("a client could not connect");
        return;
      }
      modbus_set_slave(ctxs.back().get(), 2);
      uint16_t first[1];
      if (modbus_read_registers(ctxs.back().get(), 40001, 1, first) != 1) {
        state.SkipWithError("a first read failed");
        return;
      }
    }
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, ctx = ctxs[static_cast<std::size_t>(c)].get()] {
        uint16_t regs[125];
        while (std::chrono::steady_clock::now() < deadline) {
          if (modbus_read_registers(ctx, 40001, 125, regs) != 125) {
            failed = true;
            return;
          }
          done.fetch_add(1);
        }
      });
    }
    for (std::thread &t : threads) t.join();
    if (failed) state.SkipWithError("a read failed");
    state.counters["requests_per_s"] = static_cast<double>(done.load()) / 2.0;
  }
  (void)s;
}
BENCHMARK(BM_ReadRegisters)->ArgName("clients")->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RefreshUnit(benchmark::State &state) {
  Site &s = site();
  addr_map_t *unit = &modbus_tcp_ser_state()->addr_map.front();
  // The server thread is idle meanwhile (no client).
  for (auto _ : state) flush_data(s.var, unit);
  state.counters["points"] = static_cast<double>(unit->point_info_list.size());
}
BENCHMARK(BM_RefreshUnit)->Unit(benchmark::kMicrosecond);

}  // namespace
