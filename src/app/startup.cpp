#include "app/startup.h"

#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>
#include <vector>

#include "adapter/business/pcs_business.h"
#include "adapter/pe.h"
#include "app/families.h"
#include "app/process_entry.h"
#include "cloud/cloud.h"
#include "cloud/ovra2_client.h"
#include "ems/ems_activation.h"
#include "ems/ems_callbacks.h"
#include "ems/ems_files.h"
#include "ems/ems_seams.h"
#include "ems/process_utils.h"
#include "fieldbus/fieldbus.h"
#include "group/cabinet_broadcast.h"
#include "group/group.h"
#include "group/member_list.h"
#include "group/member_sums.h"
#include "group/param_sync.h"
#include "group/power_sharing.h"
#include "group/vir_bau.h"
#include "group/vlc_control.h"
#include "group/vlc_info.h"
#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "maintenance/maintenance.h"
#include "meter/meter.h"
#include "microgrid/microgrid.h"
#include "north/modbus_server.h"
#include "north/nodemap.h"
#include "north/north.h"
#include "north/north_plans.h"
#include "platform/cmd_client.h"
#include "platform/led.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "platform/shutdown.h"
#include "platform/utils.h"
#include "records/records.h"
#include "records/records_seams.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/plan.h"
#include "settings/ports.h"
#include "settings/usercfg.h"
#include "strategy/linkage.h"
#include "strategy/strategy.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/ext_map.h"
#include "tagdb/short_interface.h"
#include "tagdb/hidden_points.h"
#include "tagdb/persistence.h"
#include "tagdb/seams.h"
#include "uaserver/system_info.h"
#include "uaserver/ua_events.h"
#include "uaserver/ua_server.h"
#include "uaserver/uaserver.h"
#include "uaserver/whitelist.h"

namespace {

constexpr const char *kDeviceConfig = "/app/config/device_config.json";
constexpr const char *kEmsDeviceConfig = "/app/config/ems_device_master_config.json";
constexpr const char *kLcList = "/app/config/ems_lc_list.json";
constexpr const char *kNorthCfg = "/app/config/north/mqtt_north_cfg.json";
constexpr const char *kMode4g = "/app/config/modefor4g.json";
constexpr const char *kNodeMap = "/app/config/nodemap.json";
constexpr const char *kVersionFile = "/app/upstart/verlist/ormd_ver.json";
constexpr unsigned kEmsDeviceType = 0x807FFA81u;

// A step's line on the program log and the business log.
void step_line(const char *text) {
  EMS_LOG(LOG_WARNING, "%s", text);
  BUSINESS_LOG(4, START_ID_0001, "start", "%s", text);
}

void banner() {
  BUSINESS_LOG(5, EMS_INIT, nullptr, "    ┌─────────────────────────────────────────┐");
  BUSINESS_LOG(5, EMS_INIT, nullptr, "    │                  启动中..                |");
  BUSINESS_LOG(5, EMS_INIT, nullptr, "    │  版本：%-10s                   │\n", VB_VERSION);
  BUSINESS_LOG(5, EMS_INIT, nullptr, "    │  编译时间：%-10s %-10s          │", VB_BUILD_DATE, VB_BUILD_TIME);
  BUSINESS_LOG(5, EMS_INIT, nullptr, "    └─────────────────────────────────────────┘");
}

// The members of a group master: list, directories, devices and the
// clients of the slave controllers.
void load_group_members(pcs_ctrl_var_t *var, cabinet_info_tm *cab) {
  step_line("主从模式，加载LC");
  update_device_list(cab->en_lc);
  if (const int r = load_lc_list(); r != 0) EMS_LOG(LOG_ERR, "load lc list error:%d", r);
  var->cabinet_cnt = static_cast<int>(vb::lc_list_snapshot().size());
  if (const int r = creat_lc_devs_dir(); r != 0) EMS_LOG(LOG_CRIT, "给从机创建目录失败，错误码:%d", r);
  load_lc_and_device();
  // The client records go into a new snapshot of the list.
  vb::lc_list_edit([cab](std::vector<lc_it> &members) {
    for (lc_it &m : members) {
      if (m.type != eLC_TYPE_EMS || (m.disabled != 0 && cab->ms_mode != 1)) continue;
      m.slave = new_slave_ems(m.ipaddr, m.no, m.name, g_usercfg_variant.EnDataCollect);
      if (m.slave == nullptr) {
        EMS_LOG(LOG_CRIT, "给EMS类型的从机创建客户端失败: %s", m.no);
        continue;
      }
      slave_ems_start(m.slave);
    }
  });
}

// Loads the energy-management configuration and builds the "EMS" device.
// false when the start-up must end (*exit_status set) or a stop arrived.
bool ems_steps(pcs_ctrl_var_t *var, vantor_bridge_t *root, int *exit_status) {
  cabinet_info_tm *cab = get_cabinet_info();
  check_and_creat_vlc_template();
  EMS_LOG(LOG_NOTICE, "ems config loading...");
  load_TOU_info(&g_usercfg_variant);
  load_ems_sys_cfg(&g_usercfg_variant);
  load_ems_user_cfg(&g_usercfg_variant);
  load_pcs_stop_hold();  // an off command from before the restart holds before any control runs
  step_line("读取EMS配置");
  update_plan_cfg(var);
  if (cab->ctrl_mode == 1) {
    load_group_members(var, cab);
  } else {
    update_device_list(-1);
    require_cabinet_count(var);
  }
  lc_discover_init(var->sn_str, kEmsDeviceType, get_en_lc_to_lc_list(vb_path(kLcList).c_str()));
  if (cab->en_custom_mqtt != 0) {
    EMS_LOG(LOG_ERR, "north_cloud_load_nodemap loaded");
    north_cloud_load_nodemap(vb_path(kNodeMap).c_str());
  }
  device_layer_init(root);
  EMS_LOG(LOG_NOTICE, "ems config loaded");
  load_device_cfg(root, vb_path(kEmsDeviceConfig).c_str(), 1);
  step_line("加载EMS设备配置");
  judge_ssd_exist(exit_status);
  if (*exit_status != 0 || var->rx_sig != 0) return false;
  post_run_led(3);
  return true;
}

// The north host whitelist of the 4G modem.
void north_whitelist(pcs_ctrl_var_t *var, cabinet_info_tm *cab) {
  const std::string mode4g = vb_path(kMode4g);
  if (cab->is_slave != 0 || g_usercfg_variant.EnNorthboundConnectTest != 1) {
    clean_4g_cfg_ipw(mode4g.c_str());
    return;
  }
  sync_north_cfg_domain(&var->domain_list, vb_path(kNorthCfg).c_str());
  update_sys_cfg_domain(&var->domain_list, mode4g.c_str());
}

// The alarms' view of the north hosts: a copy of the block's list.
std::vector<domain_info_t> north_hosts_of_block() { return vb::uaserver::north_host_copy(get_pcs_ctrl_var()); }

// The cloud clients of the cabinet settings.
void cloud_clients(cabinet_info_tm *cab) {
  if (cab->en_mqtt_dp != 0) mqtt_dp_start();
  if (cab->en_mqtt_ovra2 != 0) {
    mqtt_ovra2_start(mqtt_ovra2_client_init("mqtt_ovra2"));
    BUSINESS_LOG(5, NORTH_ID_0047, nullptr, "[北向]:使能云平台mqtt功能,开启云平台mqtt任务");
  } else {
    BUSINESS_LOG(5, NORTH_ID_0047, nullptr, "[北向]:未使能云平台mqtt功能");
  }
  if (cab->en_mqtt_stactrl != 0) {
    mqtt_ovra2_start(mqtt_ovra2_client_init("mqtt_stactrl"));
    BUSINESS_LOG(5, NORTH_ID_0048, nullptr, "[北向]:使能站控mqtt功能,开启站控任务");
  } else {
    BUSINESS_LOG(5, NORTH_ID_0048, nullptr, "[北向]:未使能站控mqtt功能");
  }
}

}  // namespace

int judge_ssd_exist(int *exit_status) {
  int status = 0;
  const char *disk = get_disk_path(&status);
  if (exit_status != nullptr) *exit_status = disk == nullptr ? status : 0;
  int ret = -1;
  if (disk != nullptr) {
    const std::string cmd = "df -h |grep " + vb::shell_quote(disk);
    ret = cmd_call(cmd.c_str(), 10, nullptr, 1);
  }
  if (ret == 0) {
    dev_set_dev_tag_int("EMS", "SsdNotExist", 0);
  } else {
    dev_set_dev_tag_int("EMS", "SsdNotExist", 1);
    EMS_LOG(LOG_WARNING, "硬盘不存在");
    BUSINESS_LOG(4, START_ID_0001, "start", "硬盘不存在");
  }
  return ret;
}

int ems_init(pcs_ctrl_var_t *var) {
  brelox_loglevel_set(7, 0);
  banner();
  sig_init();
  check_and_update_ormd_version(vb_path(kVersionFile).c_str());
  update_board_config();
  get_board_sn(var->sn_str);
  std::snprintf(var->mqttparam.topic_sn, sizeof(var->mqttparam.topic_sn), "%s", kBinaryFlowTopicSn);
  get_process_name(var->proc_name);
  led_init();
  net_led_check();
  check_device_cfg_update();
  vb::app::register_protocol_families();  // before the device configuration and any channel thread
  vb::tagdb::runtime_seams &runtime = vb::tagdb::seams();
  runtime.ua_server_init = ua_server_init;
  runtime.modbus_tcp_ser_init = modbus_tcp_ser_init;
  runtime.modbus_tcp_ser_start = modbus_tcp_ser_start;
  runtime.ua_server_thread_start = ua_server_thread_start;
  runtime.north_node_map_new = vb::north::north_node_map_new;
  vb::uaserver::install_ua_seams();
  vb::cloud::install_cloud_seams();
  vb::maintenance::install_maintenance_seams();
  // The group's virtual battery units, made while the devices are built.
  vb::tagdb::group_seams().get_bcu_dev_info = get_bcu_dev_info;
  vb::tagdb::group_seams().register_vir_bau_info = register_vir_bau_info;
  vb::ems::ems_seams().bau_variant_cb_register = +[](pcs_ctrl_var_t *v) { bau_variant_cb_register(v); };
  data_collect_init(var, &var->param);
  // The OPC UA server could not be made (its certificate or key): the
  // process ends before anything is built on it.
  if (vb::requested_exit_status()) return 0;
  // The settings' plan checks read and write "EMS" tags from here on.
  tagdb_connect_settings_tag_io();
  vantor_bridge_t *root = var->device_layer_ptr;
  load_device_cfg(root, vb_path(kDeviceConfig).c_str(), 1);
  step_line("加载南向采集设备配置");
  get_rate_cfg();

  if (var->enable_ems) {
    int exit_status = 0;
    if (!ems_steps(var, root, &exit_status)) return exit_status;
  }

  cabinet_info_tm *cab = get_cabinet_info();
  if (cab->is_slave == 1) creat_map_json();
  if (cab->is_slave == 0) {
    discover_init_config_t config{var->sn_str, cab->cab_capacity, cab->cab_power, nullptr,
                                  g_usercfg_variant.K3};
    discover_init(&config);
    step_line("广播数据初始化");
  }
  north_whitelist(var, cab);
  vb::records::records_seams().north_hosts = north_hosts_of_block;
  vb::records::records_seams().get_bms_no_by_lc_no = vb::group::kept_bms_no_by_lc_no;
  vb::records::records_seams().get_disk_path = [](int *exit_status) { return get_disk_path(exit_status); };
  vb::records::records_seams().get_disk_usage = get_disk_usage;
  vb::ems::ems_seams().get_disk_path = [](int *exit_status) { return get_disk_path(exit_status); };
  vb::ems::ems_seams().get_disk_usage = get_disk_usage;
  init_alarm_control_task();
  step_line("告警任务启动");
  g100_protect_init(&g100_protect);
  step_line("G100任务启动");
  init_activition_record();
  init_nondisplay_tags();
  if (var->enable_ems) {
    root->iec104_param = iec104_server_init();
    vb::ems::ems_seams_t &ems_hooks = vb::ems::ems_seams();
    ems_hooks.automatic_init = +[](const char *path) { automatic_init(path); };
    ems_hooks.clean_stop_state = clean_stop_state;
    ems_hooks.callBaseEvent = callBaseEvent;
    // A master's members: their share of each power request, their values
    // combined into the "EMS" tags, the settings handed down to them.
    ems_hooks.update_lc_info = update_lc_info;
    ems_hooks.vlc_variant_cb_register = +[](pcs_ctrl_var_t *v) { vlc_variant_cb_register(v); };
    ems_hooks.lc_variant_cb_register = +[](pcs_ctrl_var_t *v) { lc_variant_cb_register(v); };
    ems_hooks.lcServiceDataSync = lcServiceDataSync;
    ems_hooks.register_fire_cb = register_fire_cb;  // the group broadcast's fire count
    ems_hooks.north_plan_list = north_plan_row;     // the station day plans
    vb::microgrid::install_hooks();
    variant_cb_register(var);
  }
  UA_Event_Init(root->ua_server_param);
  if (init_taos_database_tables(root) == -1) dev_set_dev_tag_int("EMS", "HistoryDataReadAlarm", 1);
  if (var->north_mqtt_enable) var->north_mqtt_var = north_mqtt_client_init(&var->mqttparam);
  add_systrm_info(root->ua_server_param);
  snapshoot_init(var);

  vantor_bridge_later_handle();
  set_write_tag_write_type(root);
  if (root->gv != nullptr) data_presistence_start(root->gv, "DataPersist");
  pe_adapter_probe();
  pcs_business_init();
  opt_log_t *opt_log = new_opt_log("opt_log");
  root->opt_log = opt_log;
  if (opt_log != nullptr) opt_log_start(opt_log);

  // What the load held only while it ran (the templates' and the
  // configuration's JSON) goes back to the system before the channels start.
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  vantor_bridge_schedule(root);
  if (root->iec104_enable == 1) {
    PROTO_LOG(LOG_ERR, "iec104 thread start");
    BUSINESS_LOG(5, NORTH_ID_0030, nullptr, "[北向]:iec104 功能使能，线程启动");
    iec104_server_start(static_cast<iec104_slave_s *>(root->iec104_param));
  } else {
    BUSINESS_LOG(5, NORTH_ID_0030, nullptr, "[北向]:iec104 功能未使能");
  }
  cloud_clients(cab);
  parameterSynchronizationIni();
  if (var->north_mqtt_enable) mqtt_north_start(var->north_mqtt_var);
  if (cab->en_north_mqtt != 0) {
    BUSINESS_LOG(5, NORTH_ID_0001, nullptr, "[北向]:使能标准北向mqtt任务");
    common_north_mqtt_Init();
  } else {
    BUSINESS_LOG(5, NORTH_ID_0001, nullptr, "[北向]:未使能标准北向mqtt任务");
  }
  create_monitor_north_connect_status_task();
  var->second_period_timer = my_timer_create();
  if (var->second_period_timer > 0) my_timer_set(var->second_period_timer, 1, 1000);
  UD_log_init();
  return 0;
}
