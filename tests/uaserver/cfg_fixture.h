// The configuration methods on a loopback server: the method-table rows of
// "ReadCfg", "WriteCfg", "WriteAnyCfg", "template_get" and "template_set"
// with their rights, on the scratch root of a MethodServer; node-opcua calls
// them as a table; the group and cloud seams the methods reach are doubled
// for the test and put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "common/json.h"
#include "group/group.h"
#include "logs/event_log.h"
#include "method_call.h"
#include "method_server.h"
#include "platform/shutdown.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "uaserver/cfg_methods.h"
#include "uaserver/cloud_seams.h"

namespace vb::test {

inline const std::vector<const char *> &cfg_method_names() {
  static const std::vector<const char *> names = {"ReadCfg", "WriteCfg", "WriteAnyCfg", "template_get",
                                                  "template_set"};
  return names;
}

// One call of a method of the Advance folder with String inputs.
struct CfgCall {
  std::string method;
  std::vector<std::string> inputs;
};

// The JSON array of ua_method_call.js for the calls.
inline std::string calls_json(const std::vector<CfgCall> &calls) {
  cJSON *arr = cJSON_CreateArray();
  for (const CfgCall &c : calls) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "object", "ns=0;i=50000");
    cJSON_AddStringToObject(o, "method", ("ns=1;s=" + c.method).c_str());
    cJSON *in = cJSON_AddArrayToObject(o, "inputs");
    for (const std::string &v : c.inputs) {
      cJSON *a = cJSON_CreateObject();
      cJSON_AddStringToObject(a, "type", "String");
      cJSON_AddStringToObject(a, "value", v.c_str());
      cJSON_AddItemToArray(in, a);
    }
    cJSON_AddItemToArray(arr, o);
  }
  char *text = cJSON_PrintUnformatted(arr);
  std::string out = text;
  cJSON_free(text);
  cJSON_Delete(arr);
  return out;
}

// What one call answered: its status name and its first String result.
struct CfgAnswer {
  std::string status;
  std::string result;
  bool has_result = false;
};

inline CfgAnswer parse_answer(const std::string &line) {
  CfgAnswer a;
  const std::size_t sp = line.find(' ');
  a.status = line.substr(0, sp);
  if (sp == std::string::npos) return a;
  cJSON *outs = cJSON_Parse(line.c_str() + sp + 1);
  const cJSON *first = cJSON_GetArrayItem(outs, 0);
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(first, "value");
  if (cJSON_IsString(v)) {
    a.result = v->valuestring;
    a.has_result = true;
  }
  cJSON_Delete(outs);
  return a;
}

// Doubles of the seams, recording what they were given.
struct SeamRecord {
  std::vector<std::string> setip;  // "sn|ip|gw"
  std::vector<std::string> cleared;  // client ids
  std::string slave_tree;            // what every slave member's tree is
};
inline SeamRecord &seam_record() {
  static SeamRecord r;
  return r;
}

class CfgServer {
 public:
  CfgServer()
      : saved_group_(vb::group::cfg_seams()),
        saved_cloud_(vb::uaserver::cloud_seams()),
        saved_en_lc_(get_cabinet_info()->en_lc),
        saved_ctrl_(get_cabinet_info()->ctrl_mode) {
    seam_record() = {};
    std::snprintf(saved_node_, sizeof saved_node_, "%s", get_pcs_ctrl_var()->net_node);
    std::snprintf(get_pcs_ctrl_var()->net_node, sizeof get_pcs_ctrl_var()->net_node, "%s", "lo");
    vb::group::cfg_seams().set_discovery_ipaddr = [](const char *sn, const char *ip, const char *gw) {
      seam_record().setip.push_back(std::string(sn) + "|" + ip + "|" + gw);
      return 0;
    };
    vb::group::cfg_seams().slave_ems_get_dev_tree = [](slave_ems_s *) -> const char * {
      return seam_record().slave_tree.empty() ? nullptr : seam_record().slave_tree.c_str();
    };
    vb::uaserver::cloud_seams().check_and_clear_upload_record = [](const char *id, const cJSON *) {
      seam_record().cleared.emplace_back(id);
      return -1;
    };
    vb::event_log_reset_for_test();
    for (const vb::uaserver::ua_method_def &d : vb::uaserver::system_method_table())
      for (const char *n : cfg_method_names())
        if (std::strcmp(d.name, n) == 0) {
          EXPECT_EQ(vb::uaserver::add_table_method(&server.param, server.advance, d, d.label), 0);
        }
  }
  ~CfgServer() {
    server.stop();  // before the hooks its thread calls are put back
    vb::group::cfg_seams() = saved_group_;
    vb::uaserver::cloud_seams() = saved_cloud_;
    get_cabinet_info()->en_lc = saved_en_lc_;
    get_cabinet_info()->ctrl_mode = saved_ctrl_;
    std::snprintf(get_pcs_ctrl_var()->net_node, sizeof get_pcs_ctrl_var()->net_node, "%s", saved_node_);
    get_pcs_ctrl_var()->cabinet_save = false;
    vb::reset_shutdown_for_test();
  }
  CfgServer(const CfgServer &) = delete;
  CfgServer &operator=(const CfgServer &) = delete;

  // The calls made by one node-opcua session of the login.
  std::vector<CfgAnswer> call(const std::vector<CfgCall> &calls, const std::string &user = "admin") {
    if (!started_) {
      server.start();
      started_ = true;
    }
    std::vector<CfgAnswer> out;
    for (const std::string &line : node_calls(server, user, calls_json(calls), calls.size()))
      out.push_back(parse_answer(line));
    return out;
  }
  // A file of the scratch root (the program's path p).
  std::string file(const std::string &p) const { return slurp(server.root.path(p)); }
  void put(const std::string &p, const std::string &content) const { spit(server.root.path(p), content); }
  bool has(const std::string &p) const { return exists(server.root.path(p)); }

  MethodServer server;

 private:
  vb::ScopedLcList saved_members_;  // the member list a test loads is dropped
  vb::group::cfg_seams_t saved_group_;
  vb::uaserver::cloud_seams_t saved_cloud_;
  int saved_en_lc_;
  int saved_ctrl_;
  char saved_node_[32] = {};
  bool started_ = false;
};

inline vb::JsonPtr parsed(const std::string &text) { return vb::JsonPtr(cJSON_Parse(text.c_str())); }

// Whether two texts are the same JSON (members in any order).
inline bool same_json(const std::string &a, const std::string &b) {
  const vb::JsonPtr x = parsed(a), y = parsed(b);
  return x && y && cJSON_Compare(x.get(), y.get(), 1);
}

// Events 70206 recorded since the log was emptied, their texts.
inline std::vector<std::string> write_events() {
  std::vector<std::string> seen;
  for (const EventEntry &e : event_entries(LOG_CODE_OPC_WTITE_FILE)) seen.push_back(e.text);
  return seen;
}

}  // namespace vb::test
