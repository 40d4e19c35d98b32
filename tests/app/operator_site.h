// The daemon started in-process on the demo site against the site simulator
// (tests/peers/site_sim.py), its main loop running, in manual mode with
// limits of 100 kW each way (the demo's settings), the PCS and the BMS
// polled: the operator's path of the tests and of the control latency
// benchmark. Commands are written through the tag interface (there is no
// north server for tags yet).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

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
#include "tagdb/virtual_channel.h"

namespace vb::test {

class OperatorSite {
 public:
  OperatorSite() {
    if (!broker.start()) return;
    port = std::make_unique<ScopedEnv>("VANTOR_MQTT_PORT", std::to_string(broker.port()).c_str());
    server = std::make_unique<CommandServer>(broker.port());
    if (!server->ready() || !sim.ready()) return;
    sim.install(500);
    sim.install_settings();
    pcs_ctrl_var_set_defaults(var);
    g_ems_log_level = LOG_NOTICE;  // the PCS commands, for program_log
    var->enable_ems = true;
    std::snprintf(var->net_node, sizeof var->net_node, "lo");
    if (cmd_client_init("cmdclient") != 0 || ems_init(var) != 0) return;
    root = var->device_layer_ptr;
    loop = std::thread([this] { ems_loop(var); });
    ready = eventually(
        [&] {
          return tag("EMS.dischargeMaxPower")->read_cache.to_int() == 100 &&
                 tag("EMS.EnBmsAlarm")->read_cache.to_int() == 1 && tag("BMS.Online")->read_cache.to_int() == 1 &&
                 tag("PCS.Online")->read_cache.to_int() == 1 &&
                 // The PCS's state read: the block holding its start/stop word
                 // may come after the one that brought it on line, and a start
                 // goes only to a PCS that reports it is stopped.
                 tag("PCS.StartStopCtr")->read_cache.to_int() == 0x00FF &&
                 // The dispatcher has zeroed the request once (its start
                 // in manual mode) and the "EMS" channel has applied it: an
                 // operator's write comes after, as on a site.
                 log.count(vb::LOG_STREAM_PROGRAM, "ControlMode:") > 0 &&
                 log.count(vb::LOG_STREAM_PROGRAM, "Set lc power:") > 0 && ems_channel_is_idle() == 1;
        },
        std::chrono::seconds(15));
  }
  ~OperatorSite() {
    var->rx_sig = 1;
    vb::request_shutdown();
    if (loop.joinable()) loop.join();
    if (root != nullptr) ems_stop(var, 0);
    vb::reset_shutdown_for_test();
  }
  OperatorSite(const OperatorSite &) = delete;
  OperatorSite &operator=(const OperatorSite &) = delete;

  tag_t *tag(const char *key) { return find_tag_by_name(root, key); }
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
};

}  // namespace vb::test
