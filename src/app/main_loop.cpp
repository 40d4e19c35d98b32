#include "app/main_loop.h"

#include <cstring>
#include <ctime>
#include <string>

#include "app/process_entry.h"
#include "cloud/ovra2_client.h"
#include "ems/actuation.h"
#include "ems/ems_activation.h"
#include "ems/ems_callbacks.h"
#include "ems/ems_refresh.h"
#include "ems/ems_seams.h"
#include "ems/group_commands.h"
#include "ems/protections.h"
#include "fieldbus/fieldbus.h"
#include "group/cabinet_broadcast.h"
#include "group/group.h"
#include "group/lc_discovery.h"
#include "group/group_sync.h"
#include "group/member_sums.h"
#include "group/param_sync.h"
#include "group/slave_mirror.h"
#include "group/vlc_control.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "maintenance/frpc_cut.h"
#include "maintenance/frpc_proxy.h"
#include "maintenance/ota.h"
#include "maintenance/maintenance.h"
#include "microgrid/microgrid.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "north/modbus_server.h"
#include "north/north.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "platform/shutdown.h"
#include "platform/utils.h"
#include "records/records.h"
#include "settings/cabinet.h"
#include "settings/usercfg.h"
#include "strategy/linkage.h"
#include "strategy/strategy.h"
#include "tagdb/dispatch.h"
#include "tagdb/short_interface.h"
#include "tagdb/virtual_channel.h"
#include "uaserver/ems_methods.h"
#include "uaserver/hw_monitor.h"
#include "uaserver/sys_methods.h"
#include "uaserver/system_info.h"
#include "uaserver/ua_server.h"
#include "uaserver/uaserver.h"
#include "uaserver/whitelist.h"

namespace {

constexpr const char *kUserCfg = "/app/config/ems_user_cfg.json";
constexpr const char *kSystemCfg = "/app/config/system_cfg.json";
constexpr const char *kRebootCommand = "reboot -d 20 &";

// Board-name parts of the boards restarted through the service manager.
constexpr const char *kSystemdBoards[] = {"TARQVEX_QDN4480", "TARQVEX_PX7200",      "TARQVEX_RK3568",
                                          "BAU-K52-118",     "TARQVEX_BAU-K52-118", "TARQVEX"};

// The loop's time stamps (seconds since the epoch; 0 fires at once).
struct loop_stamps {
  int64_t last_check_lc = 0;
  int64_t last_storage = 0;
  int64_t last_flush_dev_group = 0;
  int64_t last_domain_check = 0;
  int64_t last_check_discha_cha = 0;
  int64_t last_sync_lc_ext = 0;
};

int64_t now_s() { return vb::clock().epoch_ms() / 1000; }

bool fires(int64_t now, int64_t *stamp, int64_t period) { return check_timeout_second(now, stamp, period) != 0; }

int ems_int(const char *tag) { return dev_get_dev_tag_int("EMS", tag); }

// A sleep that the stop request ends early; false when it did.
bool pause_ms(int64_t ms) { return vb::sleep_ms(ms, vb::shutdown_token()); }

// Waits until the "EMS" channel is idle; false when a stop request came first.
bool wait_ems_channel_idle(pcs_ctrl_var_t *var) {
  EMS_LOG(LOG_WARNING, "wait ems channel idle......");
  pause_ms(1000);
  while (var->rx_sig == 0 && ems_channel_is_idle() == 0) pause_ms(50);
  if (var->rx_sig != 0) return false;
  EMS_LOG(LOG_WARNING, "ems channel idle......");
  return true;
}

// The machinery that needs the loaded "EMS" device; false when a stop came.
bool start_control(pcs_ctrl_var_t *var) {
  reflush_ems_data(&g_usercfg_variant);
  all_plan_init();
  emsctrl_proc_init(var);
  if (!wait_ems_channel_idle(var)) return false;
  vb::ems::ems_seams().callBaseEvent("SysStatus", 1000, "系统初始化完成!!");
  p1_filter_task_init();
  cabinet_info_tm *cab = get_cabinet_info();
  if (cab->mode_microgrid != 0)
    MicrogridtopologyIni(var);
  else
    stratagy_period_ctrl_init(var);
  heat_management_main(cab->en_lc);
  init_update_ems_hardware_status_task();
  meter_error_clean();
  is_service_active("taosd");
  frpc_cut_fun();
  accident_Init();
  return true;
}

// A save of one flag. The flag is taken before the write, so a change made
// during the write asks for another save; a failed write asks again too.
void save_flag(std::atomic<bool> &flag, const char *path, int (*write)()) {
  if (!flag.exchange(false)) return;
  if (write() != 0) {
    flag = true;
    EMS_LOG(LOG_ERR, "save %s failed, retried at the next save", path);
    return;
  }
  server_add_new_log(LOG_CODE_SAVE_FILE, "EMS", LOG_MODE_TRIG, 1, path);
}

void write_saves(pcs_ctrl_var_t *var) {
  save_flag(var->config_save, kUserCfg, [] { return save_ems_user_cfg(&g_usercfg_variant); });
  save_flag(var->cabinet_save, kSystemCfg,
            [] { return write_cabinet_info_file(get_cabinet_info(), vb_path(kSystemCfg).c_str()); });
}

void send_restart() {
  vb::sleep_ms(1000);
  const char *board = get_board_name();
  EMS_LOG(LOG_NOTICE, "%s restart ...", board != nullptr ? board : "");
  const char *cmd = restart_command(board);
  if (std::strcmp(cmd, "systemctl restart ormd.service") == 0)
    EMS_LOG(LOG_NOTICE, "systemctl restart ...");
  else
    EMS_LOG(LOG_NOTICE, "[arm 32]restart ...");
  cmd_call(cmd, 1, nullptr, 0);
}

// The 3 s block.
void slow_block(pcs_ctrl_var_t *var, loop_stamps &st, int64_t now) {
  cabinet_info_tm *cab = get_cabinet_info();
  set_alarm_cnt(get_alarm_cnt());
  set_hisalarm_cnt(get_alarm_history_count());
  set_sample_period_by_run_state();
  check_sync_date_time();
  update_total_energy();
  check_lc_lang();
  get_slave_frpcaddr_by_ua();
  check_lc_ms_mode();
  // A slave's own grid reading guards its own PCS as a master's does: an
  // off-line meter under a protection that needs it stops it too.
  check_meter();
  if (cab->is_slave == 0 && fires(now, &st.last_flush_dev_group, 10)) flush_dev_group_info_file();
  // The host test runs on its own worker: dead hosts never hold up the pass.
  if (fires(now, &st.last_domain_check, 30) && cab->is_slave == 0 && ems_int("EnNotOtherConnectTest") == 1)
    vb::uaserver::north_host_test_request(var);
  if (fires(now, &st.last_check_discha_cha, 1) && cab->ctrl_mode == 1) {
    check_ems_and_fault_word_tag_status();
    update_phase_power(1);
  }
  check_lc_group_info();
  check_and_sync_lc_template();
  if (fires(now, &st.last_sync_lc_ext, 10) && cab->ctrl_mode == 1 && cab->is_slave == 0 && cab->en_tag_map == 1)
    check_and_sync_lc_ext();
}

// One pass; false once the exit pass is done.
bool pass(pcs_ctrl_var_t *var, loop_stamps &st) {
  pause_ms(1000);
  const int64_t now = now_s();
  cabinet_info_tm *cab = get_cabinet_info();
  check_master_ems_offline();
  set_ChDischStatus("EMS");
  update_total_power_sync();
  g100_protect_task(&g100_protect);
  check_fire_after_power_loss();
  if (cab->ctrl_mode == 0) {
    check_voltage_time_std();
    check_DD_mode_pcs_autp_turn_off();
    update_phase_power(0);
  }
  if (fires(now, &st.last_check_lc, 3)) slow_block(var, st, now);

  const bool save_due = fires(now, &st.last_storage, 10);
  if (!save_due && !var->restart_code && var->reboot_code != REBOOT_REQUEST_CODE && var->rx_sig == 0) return true;
  if (var->rx_sig != 0) {
    ems_exit_pass(var);
    return false;
  }
  write_saves(var);
  // Requests stay set: the command repeats until the process is ended for it.
  if (var->restart_code) send_restart();
  if (var->reboot_code == REBOOT_REQUEST_CODE) cmd_call(kRebootCommand, 1, nullptr, 0);
  return true;
}

}  // namespace

const char *restart_command(const char *board_name) {
  if (board_name != nullptr)
    for (const char *part : kSystemdBoards)
      if (std::strstr(board_name, part) != nullptr) return "systemctl restart ormd.service";
  return "/etc/init.d/ormd restart";
}

int ems_exit_pass(pcs_ctrl_var_t *var) {
  // A pending restart or reboot is not sent again: it would restart the
  // service that is stopping.
  write_saves(var);
  var->rx_sig = 0;
  EMS_LOG(LOG_WARNING, "========================================================= exit(0)");
  EMS_LOG(LOG_WARNING, "接收到终止信号，进程退出!!!");
  BUSINESS_LOG(4, START_ID_0008, nullptr, "接收到终止信号，进程退出!!!");
  return 0;
}

int ems_loop(pcs_ctrl_var_t *var) {
  if (!var->enable_ems) {
    while (var->rx_sig == 0) pause_ms(1000);
    return 0;
  }
  if (var->rx_sig != 0 || !start_control(var)) return ems_exit_pass(var);
  loop_stamps stamps;
  while (pass(var, stamps)) {
  }
  return 0;
}

int ems_stop(pcs_ctrl_var_t *var, int status) {
  stratagy_period_ctrl_stop();  // first: its zero request still reaches the PCS
  vb::microgrid::microgrid_stop();
  pcs_sync_stop();
  all_plan_stop();
  vb::ems::stop_activition_thread();
  vb::uaserver::north_host_test_stop();
  vb::uaserver::hw_monitor_stop();
  vb::uaserver::net_led_stop();
  vb::uaserver::status_refresh_stop();
  vb::uaserver::upgrade_fetch_stop();
  alarm_control_stop();
  records_stop();
  p1_filter_task_stop();
  automatic_delay_stop();
  heat_management_stop();
  vlc_sync_stop();                 // the virtual controllers' PCSs left at 0
  parameterSynchronizationStop();  // its pushes are tag writes
  vb::group::group_sync_stop();    // the member jobs of the 3 s block
  vb::group::lc_discover_stop();   // the controller discovery
  vb::group::discover_stop();      // the cabinet group broadcast
  slave_ems_stop_all();            // the slave mirrors store into mirror tags
  // The binary-flow server reads and writes tags: it ends before they go.
  mqtt_north_stop(var->north_mqtt_var);
  if (var->device_layer_ptr != nullptr) {
    // The north servers and the north-link monitor read and write tags too.
    iec104_server_stop(static_cast<iec104_slave_s *>(var->device_layer_ptr->iec104_param));
    if (var->device_layer_ptr->modbus_server_param != nullptr) modbus_tcp_ser_stop();
    vb::north::north_mqtt_stop();  // the station channels and the day plan thread
    vb::maintenance::frpc_cut_stop();  // the reverse-proxy switcher publishes through the cloud client
    vb::maintenance::frpc_proxy_stop_all();  // the remote-access sessions and their bridges
    vb::maintenance::ota_stop_all();         // a device update: its script ended, its channel given back
    vb::cloud::cloud_stop();       // the cloud clients' cycles and sessions
    north_monitor_stop();
    ua_server_thread_stop(var->device_layer_ptr->ua_server_param);
    // The self-diagnosis runs end once no method call can start them again.
    vb::uaserver::self_diagnosis_slots_stop();
    vantor_bridge_stop(var->device_layer_ptr);
  }
  cmd_client_shutdown();
  pcs_stop_hold_persist_end();  // nothing switches the PCS any more
  sig_stop();
  return status;
}

int check_sync_date_time(void) {
  static int synced_day = 0;
  const time_t now = static_cast<time_t>(now_s());
  tm local{};
  localtime_r(&now, &local);
  if (local.tm_hour == 1 && local.tm_mday != synced_day) {
    dev_set_dev_tag_int("PCS_METER", "SyncTime", static_cast<int32_t>(now));
    synced_day = local.tm_mday;
  }
  return 0;
}

int check_meter(void) {
  const bool standard = get_cabinet_info()->mode_microgrid == 0;
  const bool grid_needed = ems_int("EnProtectTransf") != 0 || ems_int("EnProtectReverse") != 0 ||
                           ems_int("EnTraceLoad") != 0;
  const bool error =
      standard && ((dev_get_dev_tag_int("GRID_METER", "Online") == 0 && grid_needed) ||
                   (dev_get_dev_tag_int("TRAS_LV_METER", "Online") == 0 && ems_int("EnProtectTrasLV") != 0));
  dev_set_dev_tag_int("EMS", "MeterError", error ? 1 : 0);
  // The stop is seen by the very next request, before the queued tag is applied.
  fast_stop_system_state_set("EMS.MeterError", error ? 1 : 0);
  return error ? -1 : 0;
}

int meter_error_clean(void) {
  if (ems_int("MeterError") == 1) {
    dev_set_dev_tag_int("EMS", "MeterError", 0);
    fast_stop_system_state_set("EMS.MeterError", 0);
  }
  return 0;
}

int is_service_active(const char *name) {
  if (name == nullptr) return 0;
  if (vb::run_argv({"systemctl", "is-active", "--quiet", name}) != 0) {
    EMS_LOG(LOG_WARNING, "taosd服务 未处于激活态!!!");
    BUSINESS_LOG(4, START_ID_0008, nullptr, "taosd服务 未处于激活态!!!");
    return 0;
  }
  EMS_LOG(LOG_DEBUG, "taosd is active...");
  return 1;
}
