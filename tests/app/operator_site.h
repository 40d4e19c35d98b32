// The daemon started in-process on the demo site against the site simulator
// (tests/peers/site_sim.py), on the real clock, its main loop running, the
// PCS and the BMS polled, with limits of 100 kW each way: the operator's
// path of the tests and of the control latency benchmark, in manual mode
// (SiteSim::install_settings), or with the demo's settings as they stand
// (the plan strategy), which the process entry loads with the cabinet
// settings; either way without a data disk, so with G100 off. Commands and settings are written through the tag interface
// (there is no north server for tags yet).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ems_setting.h"
#include "app/main_loop.h"
#include "app/site_state.h"
#include "ems/ems_fixture.h"
#include "app/startup.h"
#include "meter/site_sim_fixture.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/shutdown.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"
#include "tagdb/tag_interface.h"
#include "tagdb/virtual_channel.h"

namespace vb::test {

class OperatorSite {
 public:
  enum class Settings { manual, demo };

  explicit OperatorSite(Settings settings = Settings::manual, std::vector<std::string> knobs = {})
      : sim(std::move(knobs)), settings_(settings) {
    // The start-up blocks the stop signals in this thread for the signal
    // thread to take them; they are unblocked again at the end, so that
    // the peers a later site starts here can be stopped.
    pthread_sigmask(SIG_SETMASK, nullptr, &signals_);
    if (!broker.start()) return;
    port = std::make_unique<ScopedEnv>("VANTOR_MQTT_PORT", std::to_string(broker.port()).c_str());
    server = std::make_unique<CommandServer>(broker.port());
    if (!server->ready() || !sim.ready()) return;
    sim.install(500);
    if (settings == Settings::manual) {
      sim.install_settings();
    } else {
      install_demo_settings();
      // As the process entry loads them: the demo cabinet has no cloud
      // platform, so the plan task keeps the configured period plan.
      cabinet_info_set_builtin(get_cabinet_info());
      if (load_cabinet_info_cfg(get_cabinet_info()) != 0) return;
      load_sys_cfg();
    }
    pcs_ctrl_var_set_defaults(var);
    var->rx_sig = 0;  // (the defaults leave the signal flag, which an earlier site of the program set)
    g_ems_log_level = LOG_NOTICE;  // the PCS commands, for program_log
    var->enable_ems = true;
    std::snprintf(var->net_node, sizeof var->net_node, "lo");
    var->param.enable_open_ua = false;  // the OPC UA server is tested on its own
    if (cmd_client_init("cmdclient") != 0 || ems_init(var) != 0) return;
    root = var->device_layer_ptr;
    loop = std::thread([this] { ems_loop(var); });
    ready = eventually(
        [&] {
          const bool up = tag("EMS.dischargeMaxPower")->read_cache.to_int() == 100 &&
                          tag("EMS.EnBmsAlarm")->read_cache.to_int() == 1 &&
                          tag("BMS.Online")->read_cache.to_int() == 1 && tag("PCS.Online")->read_cache.to_int() == 1 &&
                          tag("GRID_METER.Online")->read_cache.to_int() == 1;
          // The plan strategy runs as it starts.
          if (settings_ == Settings::demo) return up && log.count(vb::LOG_STREAM_PROGRAM, "ControlMode:") > 0;
          return up &&
                 // The PCS's state read: the block holding its start/stop word
                 // may come after the one that brought it on line, and a start
                 // goes only to a PCS that reports it is stopped.
                 tag("PCS.StartStopCtr")->read_cache.to_int() == 0x00FF &&
                 // The dispatcher has zeroed the request once (its start
                 // in manual mode: "SetPower" 0, "SetRePower" 0, then the
                 // zero request) and the "EMS" channel has applied both
                 // writes: an operator's write comes after, as on a site,
                 // and no late zero overwrites it.
                 log.count(vb::LOG_STREAM_PROGRAM, "ControlMode:") > 0 &&
                 log.count(vb::LOG_STREAM_PROGRAM, "EMS.SetRePower  -> [0.000000]") > 0 &&
                 log.count(vb::LOG_STREAM_PROGRAM, "Set lc power:") > 0 && ems_channel_is_idle() == 1;
        },
        std::chrono::seconds(30));
  }
  ~OperatorSite() {
    var->rx_sig = 1;
    vb::request_shutdown();
    if (loop.joinable()) loop.join();
    if (root != nullptr) ems_stop(var, 0);
    put_back_site_state();
    vb::reset_shutdown_for_test();
    if (settings_ == Settings::demo) cabinet_info_set_builtin(get_cabinet_info());
    pthread_sigmask(SIG_SETMASK, &signals_, nullptr);
  }
  OperatorSite(const OperatorSite &) = delete;
  OperatorSite &operator=(const OperatorSite &) = delete;

  tag_t *tag(const char *key) { return find_tag_by_name(root, key); }
  // "EMS" settings, in order, as an operator writes them; true once all hold.
  bool set_ems(std::initializer_list<std::pair<const char *, double>> settings) {
    return set_ems_settings(root, settings);
  }
  // An operator's write through the tag interface; true when queued.
  bool write(const char *key, double value, int type = TYPE_TAG_FLOAT) {
    tag_value_t v{};
    v.type = type;
    if (type == TYPE_TAG_FLOAT)
      v.value.to_float = value;
    else
      v.value.to_int = static_cast<int64_t>(value);
    return write_data_to_tag_by_name(root, key, &v) == 0;
  }

  // What the program logged so far, one line each: a failed wait shows the
  // PCS commands and the refusals that explain a register that did not move.
  std::string program_log() const {
    std::string out;
    for (const LogLine &l : log.lines(LOG_STREAM_PROGRAM)) out += "\n  " + l.text;
    return out;
  }

  // The log thresholds as before the site, put back after its threads.
  ScopedLogLevels levels;
  // The cabinet settings, the EMS user configuration and the process block as
  // before the site (an operator's writes stay in them), put back after it.
  CabinetGuard settings_guard;
  LogCapture log;
  TempRoot temp;
  Broker broker;
  std::unique_ptr<ScopedEnv> port;
  std::unique_ptr<CommandServer> server;
  SiteSim sim;
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  vantor_bridge_t *root = nullptr;
  std::thread loop;
  bool ready = false;

 private:
  static void install_demo_settings() {
    const std::string src = std::string(VB_SOURCE_DIR) + "/examples/demo-site/app/config/";
    for (const char *f : {"ems_user_cfg.json", "system_cfg.json", "proto_sys.json", "north/mqtt_north_cfg.json"})
      spit(vb_path(std::string("/app/config/") + f), slurp(src + f));
    SiteSim::g100_off_in_settings();
  }
  Settings settings_;
  sigset_t signals_{};
};

}  // namespace vb::test
