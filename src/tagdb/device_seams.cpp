#include "tagdb/device_seams.h"

#include <atomic>

#include "platform/log.h"

namespace {

#define VB_SAY_ONCE(what) VB_NOT_BUILT_ONCE(PROTO_LOG, what)

int ua_dev_node(void *, channel_t *, device_t *) {
  VB_SAY_ONCE("OPC UA device objects");
  return -1;
}
int ua_data_item(vantor_bridge_t *, device_t *, tag_t *, int, int, void *) {
  VB_SAY_ONCE("OPC UA tag variables");
  return -1;
}
void *ua_enum(void *, const char *, const char *) {
  VB_SAY_ONCE("OPC UA enumeration types");
  return nullptr;
}
int ua_string_node(vantor_bridge_t *, device_t *, const char *, const char *, const char *) {
  VB_SAY_ONCE("OPC UA device information nodes");
  return -1;
}
int ua_alarm_num(vantor_bridge_t *, device_t *, const char *, const char *, total_cb *) {
  VB_SAY_ONCE("OPC UA fault-word nodes");
  return -1;
}
bool ua_dir(void *, const char *, const char *, const char *, const char *, ua_dir_ids *) {
  VB_SAY_ONCE("OPC UA extension objects");
  return false;
}
int ua_tag_variable(void *, const UA_NodeId &, tag_t *, int, void *) {
  VB_SAY_ONCE("OPC UA extension tag variables");
  return -1;
}
void ua_value_cb(void *, const UA_NodeId &) { VB_SAY_ONCE("OPC UA tag data sources"); }
UA_NodeId ua_single_dev(void *, device_t *, const char *, const char *, const char *) {
  VB_SAY_ONCE("OPC UA single device objects");
  return {};
}

int vir_bau(channel_t *, device_t *, const char *, const char *, const char *) {
  VB_SAY_ONCE("virtual battery units");
  return 0;
}
int bcu_info(const char *, const char *) {
  VB_SAY_ONCE("the BCU list of the group");
  return 0;
}

}  // namespace

namespace vb::tagdb {

ua_device_seams default_ua_seams() {
  return {ua_dev_node,  ua_data_item,    ua_enum,     ua_string_node, ua_alarm_num,
          ua_dir,       ua_tag_variable, ua_value_cb, ua_single_dev};
}
ua_device_seams &ua_seams() {
  static ua_device_seams s = default_ua_seams();
  return s;
}

group_device_seams default_group_seams() { return {vir_bau, bcu_info}; }
group_device_seams &group_seams() {
  static group_device_seams s = default_group_seams();
  return s;
}

}  // namespace vb::tagdb
