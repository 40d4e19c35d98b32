// The control latency on the operator's path: the time from an operator's
// "EMS.SetPower" write to the PCS active-power set-point register changing in
// the site simulator. The whole program runs in-process on the demo site
// (tests/app/operator_site.h): the "EMS" device and its callbacks, actuation,
// the power-equipment adapter, the write list and the Modbus channel writing
// to the simulator over loopback. Figures: median, 90th percentile and
// maximum of 100 writes, alternately 40 and 60 kW.
//
// The write is an in-process write_data_to_tag_by_name: there is no north
// OPC UA or Modbus server for tags yet, so the north server's request
// decoding, session and network hop are left out (the output's label says
// so). The probe reads the register over one persistent Modbus TCP
// connection of its own, request after request (each a round trip, no
// sleep), so a figure is late by up to one probe round trip (probe_rtt_ms,
// the median of 100 reads before the writes); the probe's requests share
// the simulator with the daemon's polls. Left out as well: a real PCS's
// reaction (the simulator stores a written register at once). A write whose
// register has not changed within 5 s ends the run as an error that says
// how many writes were missed, never as a sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/operator_site.h"
#include "meter/site_sim_fixture.h"
#include "platform/log.h"

namespace {

using vb::test::SimDevice;
using Clock = std::chrono::steady_clock;

constexpr int kWrites = 100;
constexpr int kProbeReads = 100;
constexpr auto kMissAfter = std::chrono::seconds(5);
constexpr int kActPowSet = 4;  // "ActPowSet": kW x 10 in two holding registers, high word first

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The sample at quantile q of sorted samples.
double quantile(const std::vector<double> &sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

// kWrites writes of "EMS.SetPower", each timed until the probe sees the
// register at its value, into ms; "" when all were measured, else why not.
std::string timed_writes(vb::test::OperatorSite &site, const vb::test::SiteSim::Connection &probe, int32_t reg,
                         std::vector<double> &ms) {
  for (int i = 0; i < kWrites; ++i) {
    // The other of 40 and 60 kW than the register holds, so every write
    // changes it.
    const double kw = reg == 400 ? 60.0 : 40.0;
    const int32_t want = static_cast<int32_t>(kw * 10);
    const std::string which = "write " + std::to_string(i + 1) + " of " + std::to_string(kWrites);
    const Clock::time_point t0 = Clock::now();
    if (!site.write("EMS.SetPower", kw)) return which + ": EMS.SetPower refused";
    bool seen = false;
    while (!seen && Clock::now() - t0 < kMissAfter) {
      if (!probe.read_i32(kActPowSet, &reg)) return which + ": the probe's read failed";
      seen = reg == want;
    }
    if (!seen)
      return "1 write missed: " + which + " (" + std::to_string(static_cast<int>(kw)) + " kW) left ActPowSet at " +
             std::to_string(reg) + " for 5 s, not " + std::to_string(want) + "; " + std::to_string(i) +
             " measured, " + std::to_string(kWrites - i - 1) + " not made";
    ms.push_back(ms_since(t0));
  }
  return "";
}

void BM_SetPowerToPcsRegister(benchmark::State &state) {
  state.SetLabel("in-process write (no north server yet)");
  g_ems_log_level = LOG_CRIT;
  g_proto_log_level = LOG_CRIT;
  vb::test::OperatorSite site;
  if (!site.ready) {
    state.SkipWithError("the daemon did not come up on the demo site (broker, command server, simulator, start-up "
                        "or first polls)");
    return;
  }
  const vb::test::SiteSim::Connection probe = site.sim.connection(SimDevice::pcs);
  int32_t reg = 0;
  std::vector<double> rtt;
  for (int i = 0; i < kProbeReads; ++i) {
    const Clock::time_point t0 = Clock::now();
    if (!probe.read_i32(kActPowSet, &reg)) {
      state.SkipWithError("the probe's connection to the simulated PCS failed");
      return;
    }
    rtt.push_back(ms_since(t0));
  }
  std::sort(rtt.begin(), rtt.end());

  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    if (const std::string error = timed_writes(site, probe, reg, ms); !error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  if (ms.size() != static_cast<std::size_t>(kWrites)) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = quantile(ms, 0.5);
  state.counters["p90_ms"] = quantile(ms, 0.9);
  state.counters["max_ms"] = ms.back();
  state.counters["writes"] = static_cast<double>(ms.size());
  state.counters["probe_rtt_ms"] = quantile(rtt, 0.5);
}
BENCHMARK(BM_SetPowerToPcsRegister)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
