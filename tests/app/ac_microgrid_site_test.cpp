// The AC microgrid site (examples/ac-microgrid-site) in-process against the
// site simulator with its two local controllers and its PV inverter, on the
// real clock: the start-up of the whole program runs the AC engine and its
// cabinet senders, the plan's discharge reaches both controllers' "SetPower"
// registers split by their limits, and the operator's "EMS.ControlMode" 0,
// written through the tag interface, brings both back to 0; the orderly
// stop of the program leaves every set-point register of both controllers
// and the PV inverter's at 0.
#include <gtest/gtest.h>

#include "tagdb/tagdb.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ems_setting.h"
#include "app/main_loop.h"
#include "app/site_state.h"
#include "app/startup.h"
#include "meter/site_sim_fixture.h"
#include "modbus/modbus.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shutdown.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"
#include "tagdb/tag_interface.h"

namespace {

using vb::test::SimDevice;

const std::string kSite = std::string(VB_SOURCE_DIR) + "/examples/ac-microgrid-site/app/";

// The program on the AC site: the example's configuration and templates
// copied into the test's root with the simulator's ports, then the process
// start-up up to its running main loop.
class AcProcess {
 public:
  AcProcess()
      : lc_port_(vb::test::free_port()),
        sim({"--lc-port", std::to_string(lc_port_), "--lc-max-kw", "50,30", "--lc-delay-s", "1", "--pv-inverter"}) {
    pthread_sigmask(SIG_SETMASK, nullptr, &signals_);
    if (!broker.start()) return;
    mqtt_port_ = std::make_unique<vb::test::ScopedEnv>("VANTOR_MQTT_PORT", std::to_string(broker.port()).c_str());
    commands_ = std::make_unique<vb::test::CommandServer>(broker.port());
    if (!commands_->ready() || !sim.ready() || !install()) return;
    if (load_cabinet_info_cfg(get_cabinet_info()) != 0) return;
    load_sys_cfg();
    pcs_ctrl_var_t *var = get_pcs_ctrl_var();
    pcs_ctrl_var_set_defaults(var);
    var->rx_sig = 0;  // (the defaults leave the signal flag, which an earlier site of the program set)
    var->enable_ems = true;
    std::snprintf(var->net_node, sizeof var->net_node, "lo");
    var->param.enable_open_ua = false;
    if (cmd_client_init("cmdclient") != 0 || ems_init(var) != 0) return;
    root = var->device_layer_ptr;
    loop_ = std::thread([var] { ems_loop(var); });
    started = vb::test::eventually(
        [&] {
          for (const char *t : {"LC1.Online", "LC2.Online", "GRID_METER.Online", "PV.Online"})
            if (tag(t) == nullptr || tag(t)->read_cache.to_int() != 1) return false;
          return true;
        },
        std::chrono::seconds(30));
  }
  ~AcProcess() {
    stop();
    vb::reset_shutdown_for_test();
    cabinet_info_set_builtin(get_cabinet_info());
    pthread_sigmask(SIG_SETMASK, &signals_, nullptr);
  }
  // The program's orderly stop (once): the main loop ends, then ems_stop.
  void stop() {
    pcs_ctrl_var_t *var = get_pcs_ctrl_var();
    var->rx_sig = 1;
    vb::request_shutdown();
    if (loop_.joinable()) loop_.join();
    if (root != nullptr) ems_stop(var, 0);
    // The process's one root empty again: a later site of the program loads
    // its own channels, not these as well.
    if (root != nullptr) vb::test::put_back_site_state();
    root = nullptr;
  }
  AcProcess(const AcProcess &) = delete;
  AcProcess &operator=(const AcProcess &) = delete;

  tag_t *tag(const char *key) const { return find_tag_by_name(root, key); }

  // A 32-bit set-point register of the simulator (kW x 10), INT32_MIN when
  // unread.
  static int32_t register32(int port, int unit, int addr) {
    vb::modbus::ContextPtr c(modbus_new_tcp("127.0.0.1", port));
    uint16_t r[2] = {};
    if (!c || modbus_set_slave(c.get(), unit) != 0 || modbus_connect(c.get()) != 0 ||
        modbus_read_registers(c.get(), addr, 2, r) != 2)
      return INT32_MIN;
    return static_cast<int32_t>((static_cast<uint32_t>(r[0]) << 16) | r[1]);
  }
  // A controller's "SetPower" register.
  int32_t set_power_register(int unit) const { return register32(lc_port_, unit, 2); }
  // Every set-point register: both controllers' "SetPower" and
  // "SetPhaseAPower".."SetPhaseCPower", then the PV inverter's "PowerSet"
  // (unit 2 behind the meter's port).
  std::vector<int32_t> set_point_registers() const {
    std::vector<int32_t> out;
    for (int unit : {1, 2})
      for (int addr : {2, 4, 6, 8}) out.push_back(register32(lc_port_, unit, addr));
    out.push_back(register32(sim.port(SimDevice::meter), 2, 2));
    return out;
  }
  bool registers_are(int32_t lc1, int32_t lc2) const {
    return set_power_register(1) == lc1 && set_power_register(2) == lc2;
  }
  std::string registers() const {
    return "LC1 " + std::to_string(set_power_register(1)) + ", LC2 " + std::to_string(set_power_register(2));
  }

  vb::LogCapture log;
  vb::test::TempRoot temp;
  vb::test::Broker broker;

 private:
  int lc_port_;

 public:
  vb::test::SiteSim sim;
  vantor_bridge_t *root = nullptr;
  bool started = false;

 private:
  // The example's files into the root, the ports filled in.
  bool install() const {
    for (const char *f : {"sim_grid_meter.json", "sim_lc.json", "sim_pv.json"})
      vb::test::spit(vb_path(std::string("/app/template/") + f), vb::test::slurp(kSite + "template/" + f));
    for (const char *f : {"ems_user_cfg.json", "system_cfg.json", "proto_sys.json", "dev_group_cfg.json",
                          "north/mqtt_north_cfg.json"})
      vb::test::spit(vb_path(std::string("/app/config/") + f), vb::test::slurp(kSite + "config/" + f));
    vb::test::SiteSim::g100_off_in_settings();
    std::string cfg = vb::test::slurp(kSite + "config/device_config.json");
    for (const auto &[from, to] : {std::pair<std::string, int>{"@METER_PORT@", sim.port(SimDevice::meter)},
                                   std::pair<std::string, int>{"@LC_PORT@", lc_port_}})
      for (std::size_t at = cfg.find(from); at != std::string::npos; at = cfg.find(from))
        cfg.replace(at, from.size(), std::to_string(to));
    vb::test::spit(vb_path("/app/config/device_config.json"), cfg);
    return true;
  }

  std::unique_ptr<vb::test::ScopedEnv> mqtt_port_;
  std::unique_ptr<vb::test::CommandServer> commands_;
  std::thread loop_;
  sigset_t signals_{};
};

// One program per test process: the site model is built once per process.
TEST(AcMicrogridSite, ManualControlAndTheOrderlyStopBringEverySetPointRegisterToZero) {
  AcProcess p;
  ASSERT_TRUE(p.started);
  // PV power control: the inverter is told the engine's PV target itself.
  ASSERT_TRUE(vb::test::set_ems_setting(p.root, "EnPvPrectrl", 1));
  // The plan's 100 kW, within the two cabinets' 50 and 30 kW.
  EXPECT_TRUE(vb::test::eventually([&] { return p.registers_are(500, 300); }, std::chrono::seconds(120)))
      << p.registers();

  ASSERT_TRUE(vb::test::set_ems_setting(p.root, "ControlMode", 0));
  EXPECT_TRUE(vb::test::eventually([&] { return p.registers_are(0, 0); }, std::chrono::seconds(30))) << p.registers();
  // And they stay there: nothing in manual control sends them again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(p.registers_are(0, 0)) << p.registers();

  // Back to the plan, then the program's orderly stop.
  ASSERT_TRUE(vb::test::set_ems_setting(p.root, "ControlMode", 1));
  EXPECT_TRUE(vb::test::eventually(
      [&] { return p.registers_are(500, 300) && p.set_point_registers().back() > 0; }, std::chrono::seconds(120)))
      << p.registers();
  p.stop();
  EXPECT_EQ(p.set_point_registers(), std::vector<int32_t>(9, 0)) << "LC1 and LC2 SetPower, phases A..C; PV PowerSet";
}

}  // namespace
