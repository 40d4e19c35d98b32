// The control latency the site sees: the time from an operator's
// "EMS.SetPower" write to the PCS set-point register changing in the site
// simulator (the whole program in-process on the demo site: the "EMS"
// device, actuation, the power-equipment adapter, the write list and the
// Modbus channel), median and 90th percentile of 100 writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/main_loop.h"
#include "app/startup.h"
#include "meter/site_sim_fixture.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/shutdown.h"
#include "settings/process.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"
#include "tagdb/tag_interface.h"

namespace {

using vb::test::SimDevice;

void BM_SetPowerToPcsRegister(benchmark::State &state) {
  vb::test::TempRoot root;
  vb::test::Broker broker;
  if (!broker.start()) {
    state.SkipWithError("no broker");
    return;
  }
  vb::test::ScopedEnv port("VANTOR_MQTT_PORT", std::to_string(broker.port()).c_str());
  vb::test::CommandServer server(broker.port());
  vb::test::SiteSim sim;
  sim.install(500);
  sim.install_settings();
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  pcs_ctrl_var_set_defaults(var);
  var->enable_ems = true;
  g_ems_log_level = 2;
  g_proto_log_level = 2;
  cmd_client_init("cmdclient");
  ems_init(var);
  std::thread loop([&] { ems_loop(var); });
  vantor_bridge_t *db = var->device_layer_ptr;
  auto tag = [&](const char *key) { return find_tag_by_name(db, key); };
  vb::test::eventually(
      [&] { return tag("EMS.dischargeMaxPower")->read_cache.to_int() == 100 && tag("PCS.Online")->read_cache.to_int(); },
      std::chrono::seconds(20));

  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      const double kw = i % 2 == 0 ? 40.0 : 60.0;
      tag_value_t v{};
      v.type = TYPE_TAG_FLOAT;
      v.value.to_float = kw;
      const auto t0 = std::chrono::steady_clock::now();
      write_data_to_tag_by_name(db, "EMS.SetPower", &v);
      int32_t reg = 0;
      while (!(sim.read_i32(SimDevice::pcs, 4, &reg) && reg == static_cast<int32_t>(kw * 10))) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5)) break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];

  var->rx_sig = 1;
  vb::request_shutdown();
  loop.join();
  ems_stop(var, 0);
}
BENCHMARK(BM_SetPowerToPcsRegister)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
