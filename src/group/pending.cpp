// Defaults of what the multi-cabinet coordination has not built yet (the
// discovery and its calls), and the hook tables' defaults.
#include "group/group.h"
#include "group/group_sync.h"
#include "group/peer_client.h"
#include "group/slave_mirror.h"
#include "platform/log.h"

// Returns -1 so that the caller sees a failed start and not a running discovery.
int lc_discover_init(const char *, unsigned, int) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "lc_discover_init");
  return -1;
}

void discover_init(discover_init_config_t *) { VB_NOT_BUILT_ONCE(EMS_LOG, "discover_init"); }


// ---- the configuration methods' calls (group.h, cfg_seams_t) ----

namespace {

// Sets the count to 0 as well as returning nullptr, so a caller that loops on *numdevs without
// testing the pointer makes no pass.
disc_devinfo_t *no_peers(int *numdevs) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "get_discover_devs");
  if (numdevs != nullptr) *numdevs = 0;
  return nullptr;
}

// Pairs with no_peers, which allocates nothing, so there is nothing to release.
void free_no_peers(disc_devinfo_t *, int) {}

// Leaves the buffer untouched: after a 0 it still holds what the caller had in it, not an empty
// string.
int no_text(disc_devinfo_t *, int, char *, int) { return 0; }

hash_intptr_t *no_members(int *numdevs) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "load_discovery_config");
  if (numdevs != nullptr) *numdevs = 0;
  return nullptr;
}

void free_no_members(hash_intptr_t *) {}

int no_member_text(hash_intptr_t *, int, char *, int) { return 0; }

int cannot_send_ipaddr(const char *, const char *, const char *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "set_discovery_ipaddr");
  return -1;
}

}  // namespace

namespace vb::group {

// The initialisers go by position, so their order has to follow the fields of cfg_seams_t. A list
// source and its free function belong together: whoever replaces no_peers or no_members must
// replace the matching free as well, or the new list is not released.
cfg_seams_t default_cfg_seams() {
  return {slave_ems_get_dev_tree,   make_slave_alarm_info_json, no_peers,      free_no_peers,   no_text,         no_members,
          free_no_members, no_member_text,  add_frpcaddr_info_to_lc_list, get_lc_list_frpcaddr,    get_lc_list_frpcaddr_count, cannot_send_ipaddr};
}

// Returned by reference: an assignment through it changes what later users of the table call.
cfg_seams_t &cfg_seams() {
  static cfg_seams_t s = default_cfg_seams();
  return s;
}

}  // namespace vb::group

namespace {

int no_discovery_reboot(const char *, int, int) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "discovery_device_reboot");
  return -1;
}

// *reply is not written, so a caller that frees it after a -1 must have set it to nullptr first.
int no_agent_cmd(const char *, const char *, char **) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "discovery_device_cmd");
  return -1;
}

}  // namespace

namespace vb::group {

// By position again: the discovery entries fail with -1, the configuration entries are the
// one-shot calls of the peer client.
member_call_seams_t default_member_call_seams() {
  return {no_discovery_reboot, no_agent_cmd, peer_read_cfg, peer_write_cfg};
}

member_call_seams_t &member_call_seams() {
  static member_call_seams_t s = default_member_call_seams();
  return s;
}

}  // namespace vb::group

// The hook is looked up at each call, so a replaced table entry takes effect at the next one.
int discovery_device_reboot(const char *devno, int sysreboot, int appreboot) {
  return vb::group::member_call_seams().discovery_device_reboot(devno, sysreboot, appreboot);
}

int discovery_device_cmd(const char *devno, const char *command, char **reply) {
  return vb::group::member_call_seams().discovery_device_cmd(devno, command, reply);
}

char *ua_client_call_read_cfg(const char *url, char *par) {
  return vb::group::member_call_seams().ua_client_call_read_cfg(url, par);
}

char *ua_client_call_write_cfg(const char *url, char *name, char *content, int content_len) {
  return vb::group::member_call_seams().ua_client_call_write_cfg(url, name, content, content_len);
}
