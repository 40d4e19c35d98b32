// IEC 104 on loopback, the engine's controlling station as the master.
//
// BM_AnswerInterrogationOf1000Points: the engine's controlled station on
// its own holds 1,000 short-float points (M_ME_NC_1, packed 48 to an ASDU in
// sequence) and answers a station interrogation with the activation
// confirmation, the points (cause 20) and the termination. One iteration is
// the time from the interrogation sent to the termination received, with
// every point counted on the way; the connection and its STARTDT are made
// once, outside the timing. Its values are fixed, not read from tags.
//
// The slave's benchmarks run the IEC 104 slave itself (iec104_slave_from_text
// and iec104_server_start, the slave's own server settings but the address
// 127.0.0.1 and a free port) on an in-memory tag database of 1,000 float
// tags of one device, mapped as 1,000 "float" RemoteMeas points (IOA 16385
// on, coefficient 1, changeReport 1) under common address 1; one slave
// serves all three, its masters connected (and STARTDT made) outside the
// timing:
// - BM_SlaveInterrogationOf1000Points: as above, but the answer is the
//   slave's: each point read from its tag through the map, 26 objects to an
//   ASDU with their IOAs (not in sequence), sent on the high-priority queue.
// - BM_SlaveSpontaneousTo10Masters: ten masters; one iteration is a batch
//   of 50 changes (proto_set_tag, each on the next tag, a new value each
//   time, on the benchmark's thread as a channel thread would), each change
//   queued by its callback as one ASDU (cause 3) to all ten, and the wait
//   until all ten have received all 500 ASDUs. The batch stays below the
//   slave's low-priority queue (100), so none is dropped. reports/s is
//   changes per second; asdus/s the ASDUs all masters received per second.
// - BM_SlaveChangeToMaster: one master; one iteration is the time from a
//   tag change (proto_set_tag) to the master's receipt of its ASDU (the
//   IOA and value checked), one change in flight.
//
// Left out: any network but loopback, the channel threads and field
// protocols that store tag values in the program (the benchmark's thread
// stores them), the map file on disk (the map is a text in memory), the
// periodic report (off), the masters allowed (every peer), and the
// program's start-up. The acknowledgements follow the engine's defaults
// (k 12, w 8). The program log's threshold is LOG_WARNING, so the notice
// line of each spontaneous report is not formatted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "iec104/asdu.h"
#include "iec104/client.h"
#include "iec104/server.h"
#include "north/iec104_slave.h"
#include "north/north.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

using namespace vb::iec104;

constexpr int kPoints = 1000;
constexpr uint16_t kCommonAddress = 1;
constexpr uint8_t kCotInterrogated = 20;  // interrogated by station

// The answer's ASDUs, built once: as many points to an ASDU as fit.
std::vector<std::vector<uint8_t>> answer_asdus() {
  std::vector<std::vector<uint8_t>> out;
  AsduBuilder b(M_ME_NC_1, kCotInterrogated, kCommonAddress, 0, true);
  for (int i = 0; i < kPoints; ++i) {
    InfoObject o;
    o.ioa = 16385u + static_cast<uint32_t>(i);
    o.fvalue = 0.25f * static_cast<float>(i);
    if (!b.add(o)) {
      out.push_back(b.take());
      b.add(o);
    }
  }
  if (!b.empty()) out.push_back(b.take());
  return out;
}

// What the controlling station has received of the current answer.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool confirmed = false;
  bool terminated = false;
  int points = 0;
};

void BM_AnswerInterrogationOf1000Points(benchmark::State &state) {
  const std::vector<std::vector<uint8_t>> answer = answer_asdus();
  ServerSettings ss;
  ss.address = "127.0.0.1";
  ss.port = 0;
  ss.high_queue = answer.size() + 2;
  Server server(ss);
  server.set_interrogation_handler([&](StationConnection &sc, const Asdu &, std::span<const uint8_t> request) {
    sc.answer(request, kCotActivationCon);
    for (const auto &a : answer) sc.send(std::span<const uint8_t>(a));
    sc.answer(request, kCotActivationTermination);
    return true;
  });
  if (!server.start()) {
    state.SkipWithError("the server did not start on loopback");
    return;
  }

  ClientSettings cs;
  cs.host = "127.0.0.1";
  cs.port = server.port();
  Client client(cs);
  Seen seen;
  client.set_event_handler([&](Client &, ClientEvent e) {
    std::lock_guard lk(seen.mu);
    if (e == ClientEvent::StartDtCon) seen.started = true;
    seen.cv.notify_all();
  });
  client.set_asdu_handler([&](Client &, const Asdu &a, std::span<const uint8_t>) {
    std::lock_guard lk(seen.mu);
    if (a.type == C_IC_NA_1 && a.cause == kCotActivationCon) seen.confirmed = true;
    if (a.type == C_IC_NA_1 && a.cause == kCotActivationTermination) seen.terminated = true;
    if (a.type == M_ME_NC_1) seen.points += a.count();
    seen.cv.notify_all();
  });
  if (!client.connect()) {
    state.SkipWithError("the client did not connect");
    return;
  }
  {
    std::unique_lock lk(seen.mu);
    const bool opened = seen.cv.wait_for(lk, std::chrono::seconds(5), [&] { return client.open(); });
    lk.unlock();
    if (!opened || !client.start_dt()) {
      state.SkipWithError("no connection to start");
      return;
    }
    lk.lock();
    if (!seen.cv.wait_for(lk, std::chrono::seconds(5), [&] { return seen.started; })) {
      state.SkipWithError("no STARTDT con");
      return;
    }
  }

  for (auto _ : state) {
    {
      std::lock_guard lk(seen.mu);
      seen.confirmed = seen.terminated = false;
      seen.points = 0;
    }
    if (client.interrogation(kCommonAddress) != SendResult::Accepted) {
      state.SkipWithError("the interrogation was refused");
      break;
    }
    std::unique_lock lk(seen.mu);
    if (!seen.cv.wait_for(lk, std::chrono::seconds(5), [&] { return seen.terminated; })) {
      state.SkipWithError("no termination within 5 s");
      break;
    }
    if (!seen.confirmed || seen.points != kPoints) {
      state.SkipWithError("the answer was incomplete");
      break;
    }
  }
  state.counters["points"] = kPoints;
  state.counters["asdus"] = static_cast<double>(answer.size());
  client.close();
  server.stop();
}
BENCHMARK(BM_AnswerInterrogationOf1000Points)->Unit(benchmark::kMillisecond)->UseRealTime();


// ---- the slave's benchmarks ----

constexpr int kSlavePoints = 1000;
constexpr uint32_t kFirstIoa = 16385;
constexpr int kMasters = 10;
constexpr int kBatch = 50;  // changes per iteration of the ten-master benchmark

// The tag database, the map and the running slave, made once for the process.
struct SlaveSite {
  std::vector<tag_t *> tags;
  iec104_slave_s *info = nullptr;
  uint16_t port = 0;
  double next_value = 1;  // every change stores a value no tag held before
  std::string error;
};

SlaveSite &slave_site() {
  static SlaveSite *site = [] {
    auto *s = new SlaveSite;
    char root[] = "/tmp/iec104_bench_XXXXXX";
    if (mkdtemp(root) != nullptr) setenv("VANTOR_ROOT", root, 1);
    g_ems_log_level = LOG_WARNING;
    vantor_bridge_t *var = vb::tagdb::make_root();
    device_t *d = vb::tagdb::add_device(vb::tagdb::add_channel(var, "tcp", PROTOCOL_TYPE_MODBUS_TCP), "PCS1", "PCS");
    std::string rows;
    for (int i = 0; i < kSlavePoints; ++i) {
      std::string name = std::to_string(i);
      name.insert(0, 1, 'P');
      s->tags.push_back(vb::tagdb::add_tag(d, name.c_str(), TYPE_TAG_FLOAT));
      if (i != 0) rows += ',';
      rows += "[\"PCS1.";
      rows += name;
      rows += "\", \"";
      rows += std::to_string(kFirstIoa + i);
      rows += "\", \"float\", 1, 1]";
    }
    const std::string map = R"({"ver": 2, "periodReportEnable": 0, "reportInterval": 0, "pts": [{"commonAddr": 1,
      "pointInfo": [{"type": "RemoteMeas", "points": [)" + rows + "]}]}]}";
    ServerSettings ss = iec104_slave_settings();
    ss.address = "127.0.0.1";
    ss.port = 0;
    s->info = iec104_slave_from_text(map.c_str(), ss);
    if (s->info == nullptr) {
      s->error = "the map did not load";
      return s;
    }
    iec104_server_start(s->info);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s->info->started.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!s->info->started.load()) {
      s->error = "the slave did not start";
      return s;
    }
    std::shared_lock lk(s->info->slave_mu);
    s->port = s->info->slave->port();
    return s;
  }();
  return *site;
}

// Until the slave counts no connection (the previous benchmark's masters
// are gone), so that ten new ones fit.
bool slave_idle(SlaveSite &site) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::shared_lock lk(site.info->slave_mu);
      if (site.info->slave && site.info->slave->open_connections() == 0) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void change(tag_t *t, double v) {
  tag_value_t tv{};
  tv.type = TYPE_TAG_FLOAT;
  tv.value.to_float = v;
  proto_set_tag(t, tv, vb::clock().mono_ms());
}

// What the masters have received; one record for all of a benchmark's masters.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool confirmed = false, terminated = false;
  int points = 0;              // of the interrogation
  long spontaneous = 0;        // ASDUs of cause 3, all masters
  uint32_t last_ioa = 0;
  float last_value = 0;
};

// A master connected to the slave with data transfer started, or nullptr.
std::unique_ptr<Client> master(SlaveSite &site, Received &r) {
  ClientSettings cs;
  cs.host = "127.0.0.1";
  cs.port = site.port;
  auto c = std::make_unique<Client>(cs);
  c->set_event_handler([&r](Client &, ClientEvent e) {
    std::lock_guard lk(r.mu);
    if (e == ClientEvent::StartDtCon) ++r.started;
    r.cv.notify_all();
  });
  c->set_asdu_handler([&r](Client &, const Asdu &a, std::span<const uint8_t>) {
    std::lock_guard lk(r.mu);
    if (a.type == C_IC_NA_1 && a.cause == kCotActivationCon) r.confirmed = true;
    if (a.type == C_IC_NA_1 && a.cause == kCotActivationTermination) r.terminated = true;
    if (a.type == M_ME_NC_1 && a.cause == kCotInterrogated) r.points += a.count();
    if (a.type == M_ME_NC_1 && a.cause == kCotSpontaneous) {
      ++r.spontaneous;
      if (!a.objects.empty()) {
        r.last_ioa = a.objects[0].ioa;
        r.last_value = a.objects[0].fvalue;
      }
    }
    r.cv.notify_all();
  });
  if (!c->connect()) return nullptr;
  std::unique_lock lk(r.mu);
  const int before = r.started;
  if (!r.cv.wait_for(lk, std::chrono::seconds(5), [&] { return c->open(); })) return nullptr;
  lk.unlock();
  if (!c->start_dt()) return nullptr;
  lk.lock();
  if (!r.cv.wait_for(lk, std::chrono::seconds(5), [&] { return r.started > before; })) return nullptr;
  return c;
}

// The site and its masters, or an error set on state.
bool slave_masters(benchmark::State &state, SlaveSite &site, Received &r, int n,
                   std::vector<std::unique_ptr<Client>> &out) {
  if (!site.error.empty()) {
    state.SkipWithError(site.error.c_str());
    return false;
  }
  if (!slave_idle(site)) {
    state.SkipWithError("the slave kept a previous master's connection");
    return false;
  }
  for (int i = 0; i < n; ++i) {
    out.push_back(master(site, r));
    if (!out.back()) {
      state.SkipWithError("a master did not connect and start");
      return false;
    }
  }
  return true;
}

void close_all(std::vector<std::unique_ptr<Client>> &masters) {
  for (auto &m : masters)
    if (m) m->close();
  masters.clear();
}

void BM_SlaveInterrogationOf1000Points(benchmark::State &state) {
  SlaveSite &site = slave_site();
  Received r;
  std::vector<std::unique_ptr<Client>> masters;
  if (slave_masters(state, site, r, 1, masters)) {
    for (auto _ : state) {
      {
        std::lock_guard lk(r.mu);
        r.confirmed = r.terminated = false;
        r.points = 0;
      }
      if (masters[0]->interrogation(1) != SendResult::Accepted) {
        state.SkipWithError("the interrogation was refused");
        break;
      }
      std::unique_lock lk(r.mu);
      if (!r.cv.wait_for(lk, std::chrono::seconds(5), [&] { return r.terminated; })) {
        state.SkipWithError("no termination within 5 s");
        break;
      }
      if (!r.confirmed || r.points != kSlavePoints) {
        state.SkipWithError("the answer was incomplete");
        break;
      }
    }
    state.counters["points"] = kSlavePoints;
  }
  close_all(masters);
}
BENCHMARK(BM_SlaveInterrogationOf1000Points)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlaveSpontaneousTo10Masters(benchmark::State &state) {
  SlaveSite &site = slave_site();
  Received r;
  std::vector<std::unique_ptr<Client>> masters;
  long changes = 0;
  if (slave_masters(state, site, r, kMasters, masters)) {
    std::size_t next = 0;
    for (auto _ : state) {
      long want = 0;
      {
        std::lock_guard lk(r.mu);
        want = r.spontaneous + static_cast<long>(kBatch) * kMasters;
      }
      for (int i = 0; i < kBatch; ++i) {
        change(site.tags[next], site.next_value);
        site.next_value += 1;
        next = (next + 1) % site.tags.size();
      }
      changes += kBatch;
      std::unique_lock lk(r.mu);
      if (!r.cv.wait_for(lk, std::chrono::seconds(5), [&] { return r.spontaneous >= want; })) {
        state.SkipWithError("not every master received every report within 5 s");
        break;
      }
    }
    std::lock_guard lk(r.mu);
    state.SetItemsProcessed(changes);
    state.counters["reports/s"] = benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kIsRate);
    state.counters["asdus/s"] = benchmark::Counter(static_cast<double>(r.spontaneous), benchmark::Counter::kIsRate);
    state.counters["masters"] = kMasters;
  }
  close_all(masters);
}
BENCHMARK(BM_SlaveSpontaneousTo10Masters)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlaveChangeToMaster(benchmark::State &state) {
  SlaveSite &site = slave_site();
  Received r;
  std::vector<std::unique_ptr<Client>> masters;
  if (slave_masters(state, site, r, 1, masters)) {
    std::size_t next = 0;
    for (auto _ : state) {
      const uint32_t ioa = kFirstIoa + static_cast<uint32_t>(next);
      const double v = site.next_value;
      long want = 0;
      {
        std::lock_guard lk(r.mu);
        want = r.spontaneous + 1;
      }
      change(site.tags[next], v);
      site.next_value += 1;
      next = (next + 1) % site.tags.size();
      std::unique_lock lk(r.mu);
      if (!r.cv.wait_for(lk, std::chrono::seconds(5), [&] { return r.spontaneous >= want; })) {
        state.SkipWithError("the change did not reach the master within 5 s");
        break;
      }
      if (r.last_ioa != ioa || r.last_value != static_cast<float>(v)) {
        state.SkipWithError("the master received another point or value");
        break;
      }
    }
  }
  close_all(masters);
}
BENCHMARK(BM_SlaveChangeToMaster)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
