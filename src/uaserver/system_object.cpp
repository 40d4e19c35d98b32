// The "System" object: its folders, variables and methods, built once at
// start-up, and the value callbacks of its variables.
#include "uaserver/system_object.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/json.h"
#include "group/discovery.h"
#include "group/group.h"
#include "logs/trace_log.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "settings/language.h"
#include "tagdb/catalogue.h"
#include "ems/ems_activation.h"
#include "uaserver/system_info.h"
#include "uaserver/ua_access.h"
#include "uaserver/ua_methods.h"
#include "uaserver/ua_server.h"
#include "uaserver/ua_value_nodes.h"
#include "uaserver/uaserver.h"

#ifndef VB_BUILD_LABEL
#error "VB_BUILD_LABEL (major.minor.patch.yyyymmddHHMM) comes from the build"
#endif

using namespace vb::ua;

SYSTEM_INFO system_info;

namespace {

constexpr const char *kLocale = "zh_CN";
constexpr const char *kTemplateDir = "/app/template";
constexpr const char *kTemplateInfo = "/app/template/template_info";
constexpr int kTemplateBuffer = 0x12000;
constexpr const char *kActivitionRecord = "/app/temp/ems_activition_record.json";
constexpr const char *kLocationFile = "/etc/location_4g.txt";
constexpr std::size_t kLocationMax = 255;
constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kActivitionShiftS = 43200;  // the record's time is 12 h ahead
constexpr int kLogLevelMin = 1;
constexpr int kLogLevelMax = 7;
constexpr int kTypeInt32 = 0;
constexpr int kTypeString = 2;

const char *tr(const char *text) { return language_translate(text); }

// The commissioning time DaysRunning counts from; 0 while none is known.
std::atomic<int64_t> g_commissioned_s{0};

// Callback records: they live as long as the server (the process).
int read_activition_cb(char *name, int *value) {
  return read_activition_time(name, reinterpret_cast<char *>(value));
}
int read_sim_loc_cb(char *name, int *value) { return read_sim_loc(name, reinterpret_cast<char *>(value)); }

total_cb g_sim_cb{nullptr, read_sim_cb, kTypeString};
total_cb g_sim_in_cb{nullptr, read_sim_In, kTypeString};
total_cb g_sim_ex_cb{nullptr, read_sim_Ex, kTypeString};
total_cb g_sim_loc_cb{nullptr, read_sim_loc_cb, kTypeString};
total_cb g_activition_cb{nullptr, read_activition_cb, kTypeString};
total_cb g_counts_cb{nullptr, read_cb_ems, kTypeInt32};
total_cb g_rundays_cb{nullptr, read_runday_cb, kTypeInt32};
total_cb g_config_string_cb{write_total_cb, read_total_cb, kTypeString};
total_cb g_config_int_cb{write_total_cb, read_total_cb, kTypeInt32};
total_cb g_connect_cb{nullptr, read_ems_connect_cb, kTypeInt32};
total_cb g_heartbeat_cb{write_ems_heartbeat_cb, read_ems_heartbeat_cb, kTypeInt32};
total_cb g_log_level_cb{write_cb, read_cb, kTypeInt32};

const cabinet_info_tab_t *cabinet_row(const char *key) {
  if (key == nullptr) return nullptr;
  for (const cabinet_info_tab_t &row : cabinet_info_tab)
    if (row.cab_key != nullptr && std::strcmp(row.cab_key, key) == 0) return &row;
  return nullptr;
}

bool is_string_row(const cabinet_info_tab_t &row) { return std::strcmp(row.cab_type, "string") == 0; }

int clamp_level(int v) { return v > kLogLevelMax ? kLogLevelMax : v < kLogLevelMin ? kLogLevelMin : v; }

// ---- builders ------------------------------------------------------------------

// A folder of the object below parent.
UA_NodeId folder(UA_SERVER_PARAM *param, const UA_NodeId &parent, const char *name, const char *label) {
  UA_NodeId id;
  ua_add_file(param->ua_server.get(), parent, &id, name, tr(label));
  return id;
}

// A read-only String of fixed text, browse and display name the label.
void constant_text(UA_SERVER_PARAM *param, const UA_NodeId &parent, const char *name, const char *label,
                   const std::string &text, UA_NodeId *out) {
  creat_a_base_string(param, name, tr(label), out, parent, text.c_str());
}

// "InternetConn": first the text default, then the reachability the
// refresh writes as an Int32, so its data type takes either.
void internet_conn(UA_SERVER_PARAM *param, const UA_NodeId &parent, UA_NodeId *out) {
  const char *label = tr("Network link");
  Server::VariableSpec v;
  v.id = UA_NodeId::string(1, "InternetConn");
  v.browse_name = {1, label};
  v.display_name = {kLocale, label};
  v.data_type = ns0_id(ns0::BaseDataType);
  v.access_level = param->user_data.open_history ? access::current_read | access::history_read : access::current_read;
  v.value = Variant::scalar(std::string(tr("Not obtained")));
  NodeId made;
  const StatusCode s = param->ua_server->add_variable(v, parent, ns0_id(ns0::Organizes), &made);
  if (s != status::Good) {
    EMS_LOG(LOG_ERR, "tag:%s  UA_Server_addVariableNode %s", label, status_text(s).c_str());
    return;
  }
  *out = made;
}

void build_about(UA_SERVER_PARAM *param) {
  ABOUT_INFO &a = system_info.aboutInfo;
  a.aboutNodeId = folder(param, system_info.systemNodeId, "About", "About");
  const char *failed = tr("Acquisition failed");
  creat_a_rw_string(param, tr("SIM card number"), "SIM_No", &a.iccidNodeId, a.aboutNodeId, failed, &g_sim_cb);
  creat_a_rw_string(param, tr("Internal SIM card number"), "Internal_SIM_No", &a.InternaliccidNodeId,
                    a.aboutNodeId, failed, &g_sim_in_cb);
  creat_a_rw_string(param, tr("External SIM card number"), "External_SIM_No", &a.ExternaliccidNodeId,
                    a.aboutNodeId, failed, &g_sim_ex_cb);
  creat_a_rw_string(param, tr("Coordinate"), "SIM_Location", &a.simLocNodeId, a.aboutNodeId, failed,
                    &g_sim_loc_cb);
  creat_a_rw_string(param, tr("Activition State"), "Activition_Time", &a.operationNodeId, a.aboutNodeId,
                    tr("Not activition"), &g_activition_cb);

  cabinet_info_tm *cab = get_cabinet_info();
  char cab_id[sizeof cab->cab_id] = {};
  cabinet_info_copy_text(cab->cab_id, cab_id, sizeof cab_id);
  constant_text(param, a.aboutNodeId, "StationNo", "Site number", cab_id, &a.siteNameNodeId);
  char sn[32] = {};
  get_board_sn(sn);
  constant_text(param, a.aboutNodeId, "DevNo", "Controller number", sn, &a.cabNumNodeId);
  constant_text(param, a.aboutNodeId, "Capacity", "Installed capacity(kWh)",
                std::to_string(static_cast<int>(cab->cab_capacity)) + " kWh", &a.cabPowerNodeId);
  constant_text(param, a.aboutNodeId, "EmsVer", "EMS version", VB_BUILD_LABEL, &a.versionNodeId);
  // A development build has no utility library: the product is the factory
  // data's model and the model is the board name.
  const char *product = ems_get_cached_product_model();
  constant_text(param, a.aboutNodeId, "EmsProduct", "Ems Product", *product ? product : "unknown",
                &a.productNodeId);
  const char *board = get_board_name();
  constant_text(param, a.aboutNodeId, "EmsModel", "Ems Model", board && *board ? board : "unknown",
                &a.modelNodeId);
  Server *srv = param->ua_server.get();
  add_int_to_node(srv, a.aboutNodeId, 1, &a.localNetEmsSuMNodeId, "CountsOfEMS", tr("Number of EMS"),
                  &g_counts_cb);
  add_int_to_node(srv, a.aboutNodeId, 1, &a.runDaysMNodeId, "DaysRunning", tr("Days Running"), &g_rundays_cb);
}

void build_config(UA_SERVER_PARAM *param) {
  const UA_NodeId config = folder(param, system_info.systemNodeId, "Config", "Config");
  for (const cabinet_info_tab_t &row : cabinet_info_tab) {
    if (row.cab_key == nullptr || std::strcmp(row.cab_key, "location") == 0) continue;
    // The labels were translated in place when the process started.
    if (is_string_row(row)) {
      char text[256] = {};
      read_cabinet_info_by_name(row.cab_key, text);
      text[sizeof text - 1] = '\0';
      creat_a_rw_string(param, row.cab_show_name, row.cab_key, nullptr, config, text, &g_config_string_cb);
    } else {
      add_int_to_node(param->ua_server.get(), config, 0, nullptr, row.cab_key, row.cab_show_name,
                      &g_config_int_cb);
    }
  }
}

void add_methods(UA_SERVER_PARAM *param, const UA_NodeId &parent, const char *parent_name, bool group) {
  for (const vb::uaserver::ua_method_def &def : vb::uaserver::system_method_table()) {
    if (std::strcmp(def.parent, parent_name) != 0 || (def.group && !group)) continue;
    vb::uaserver::add_table_method(param, parent, def, def.translate_label ? tr(def.label) : def.label);
    if (std::strcmp(def.name, "getNetStatus") == 0)
      add_time_to_node(param->ua_server.get(), parent, 0, &system_info.expertInfo.timingNodeId, "Timing",
                       tr("Time calibration"));
  }
}

void build_advance(UA_SERVER_PARAM *param, bool group) {
  const UA_NodeId advance = ua_user_string_2_node_id("Advance");
  param->ua_server->reserve_id(advance);
  system_info.expertInfo.expertNodeId = folder(param, system_info.systemNodeId, "Advance", "Advanced");
  addDownloadMethod(param, system_info.expertInfo.expertNodeId);
  addUploadMethod(param, system_info.expertInfo.expertNodeId);
  add_methods(param, system_info.expertInfo.expertNodeId, "Advance", group);
}

void build_status(UA_SERVER_PARAM *param) {
  STATE_INFO &s = system_info.stateInfo;
  s.stateNodeId = folder(param, system_info.systemNodeId, "Status", "Status");
  const char *none = tr("Not obtained");
  creat_a_base_double(param, "CPU", tr("CPU"), &s.CPUNodeId, s.stateNodeId, nullptr);
  creat_a_base_string(param, "Memroy", tr("Memory"), &s.memNodeId, s.stateNodeId, none);
  creat_a_base_string(param, "Flash", tr("Hard disk(used/total MB)"), &s.diskNodeId, s.stateNodeId, none);
  creat_a_base_string(param, "ExtendDisk", tr("Extended disk(used/total MB)"), &s.ExdiskNodeId, s.stateNodeId,
                      none);
  internet_conn(param, s.stateNodeId, &s.NetStaNodeId);
  creat_a_base_double(param, "SignalLevel4G", tr("4G signal level"), &s.SignalLevel4GId, s.stateNodeId, nullptr);
  vb::uaserver::status_refresh_start(param);
  Server *srv = param->ua_server.get();
  add_int_to_node(srv, s.stateNodeId, 1, &s.EsmConnectNodeId, "EmsConnectState", tr("EMS connection status"),
                  &g_connect_cb);
  if (add_int_to_node(srv, s.stateNodeId, 0, &s.EmsHeartbeatNodeId, "EmsHeartbeat", tr("EMS heartbeat"),
                      &g_heartbeat_cb) == 0)
    vb::uaserver::set_peer_variable(s.EmsHeartbeatNodeId);
}

void build_debug(UA_SERVER_PARAM *param) {
  DEBUG_INFO &d = system_info.debugInfo;
  d.debugNodeId = folder(param, system_info.systemNodeId, "Debug", "Debugging");
  add_methods(param, d.debugNodeId, "Debug", false);
  Server *srv = param->ua_server.get();
  add_int_to_node(srv, d.debugNodeId, 0, &d.emsLogLevelNodeId, "EMS_Loglv", tr("EMS log level"), &g_log_level_cb);
  add_int_to_node(srv, d.debugNodeId, 0, &d.protoLogLevelNodeId, "ProtoLoglv", tr("Data acquisition log level"),
                  &g_log_level_cb);
  add_int_to_node(srv, d.debugNodeId, 0, &UD_LOG_UA_NODE, "UdLogLv", tr("Upper data log level"), &g_log_level_cb);
}

}  // namespace

// ---- the object --------------------------------------------------------------------

void add_systrm_info(void *ua_server_param) {
  auto *param = static_cast<UA_SERVER_PARAM *>(ua_server_param);
  if (param == nullptr || !param->ua_server) return;
  if (template_info_init() != 0) EMS_LOG(LOG_ERR, "template_info_init error");
  system_info.systemNodeId = folder(param, ns0_id(ns0::RootFolder), "System", "System");
  build_about(param);
  build_config(param);
  build_advance(param, get_cabinet_info()->ctrl_mode == 1);
  build_status(param);
  build_debug(param);
}

int template_info_init(void) {
  brelox_buff text{};
  if (lbuff_init(&text, kTemplateBuffer) != 0) return -1;
  lbuff_append(&text, "[", 1);
  std::string dir = vb_path(kTemplateDir);
  get_all_temp_info(dir.data(), &text);
  template_info_collect(dir.data(), &text);
  if (text.curlen > 1 && text.bufptr[text.curlen - 1] == ',') lbuff_setlen(&text, text.curlen - 1);
  lbuff_append(&text, "]", 1);
  const std::string fresh(text.bufptr, static_cast<std::size_t>(text.curlen));
  lbuff_free(&text);

  const std::string path = vb_path(kTemplateInfo);
  std::string old;
  if (FILE *f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) old.append(buf, n);
    std::fclose(f);
  }
  if (old == fresh) return 0;
  if (vb::atomic_write_file(path, fresh.data(), fresh.size()) != 0) {
    EMS_LOG(LOG_ERR, "write %s failed: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

// ---- callbacks ---------------------------------------------------------------------

int read_cb_ems(char *, int *value) {
  if (value != nullptr) *value = get_discover_dev_num();
  return 0;
}

int read_runday_cb(char *, int *value) {
  if (value == nullptr) return 0;
  *value = 0;
  const int64_t now_s = vb::clock().epoch_ms() / 1000;
  int64_t since = g_commissioned_s.load();
  if (since == 0) {
    vb::JsonPtr rec = vb::json_load_file(vb_path(kActivitionRecord));
    const cJSON *on = cJSON_GetObjectItemCaseSensitive(rec.get(), "is_activition");
    const char *time_text = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(rec.get(), "activition_time"));
    if (on == nullptr || !cJSON_IsNumber(on) || on->valuedouble == 0 || time_text == nullptr) return 0;
    char *end = nullptr;
    const long long t = std::strtoll(time_text, &end, 10);
    if (end == time_text || t <= 0) return 0;
    since = t - kActivitionShiftS;
    g_commissioned_s.store(since);
  }
  *value = static_cast<int>((now_s - since) / kDaySeconds);
  return 0;
}

int read_sim_loc(char *, char *value) {
  if (value == nullptr) return 0;
  value[0] = '\0';
  FILE *f = std::fopen(vb_path(kLocationFile).c_str(), "r");
  if (f == nullptr) return 0;
  const std::size_t n = std::fread(value, 1, kLocationMax, f);
  value[n] = '\0';
  std::fclose(f);
  return 0;
}

int read_total_cb(char *name, int *value) {
  const cabinet_info_tab_t *row = cabinet_row(name);
  if (row != nullptr && value != nullptr) {
    read_cabinet_info_by_name(name, value);
    if (is_string_row(*row)) reinterpret_cast<char *>(value)[255] = '\0';
  }
  return 0;
}

int write_total_cb(char *name, int *value) {
  if (cabinet_row(name) != nullptr) write_cabinet_info_by_name(name, value);
  return 0;
}

int read_cb(char *name, int *value) {
  if (name == nullptr || value == nullptr) return 0;
  if (std::strcmp(name, "EMS_Loglv") == 0)
    *value = g_ems_log_level;
  else if (std::strcmp(name, "ProtoLoglv") == 0)
    *value = g_proto_log_level;
  else if (std::strcmp(name, "UdLogLv") == 0)
    *value = static_cast<int>(ud_log_Level.load());
  return 0;
}

int write_cb(char *name, int *value) {
  if (name == nullptr || value == nullptr) return 0;
  EMS_LOG(LOG_DEBUG, "write name:%s,value:%d", name, *value);
  if (std::strcmp(name, "UdLogLv") == 0) {
    ud_log_Level.store(*value);
    UD_log_update_en();
  } else if (std::strcmp(name, "EMS_Loglv") == 0) {
    g_ems_log_level = clamp_level(*value);
  } else if (std::strcmp(name, "ProtoLoglv") == 0) {
    g_proto_log_level = clamp_level(*value);
  }
  return 0;
}

void vb::uaserver::system_object_reset_for_test() { g_commissioned_s.store(0); }
