// IEC 104 interrogation answer time on loopback: the engine's controlled
// station holds 1,000 short-float points (M_ME_NC_1, packed 48 to an ASDU in
// sequence) and answers a station interrogation from the engine's
// controlling station with the activation confirmation, the points (cause
// 20) and the termination. One iteration is the time from the interrogation
// sent to the termination received, with every point counted on the way;
// the connection and its STARTDT are made once, outside the timing.
//
// Left out: the tag database and the slave's point map (the answer's
// values are fixed here, not read from tags), and any network but
// loopback. The acknowledgements follow the engine's defaults (k 12, w 8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "iec104/asdu.h"
#include "iec104/client.h"
#include "iec104/server.h"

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

}  // namespace
