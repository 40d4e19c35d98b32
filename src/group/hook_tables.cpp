// The group's hook tables of the System object's configuration and group
// methods, their defaults (the group's own parts) and the calls through them.
#include "group/agent_client.h"
#include "group/group.h"
#include "group/group_sync.h"
#include "group/lc_discovery.h"
#include "group/peer_client.h"
#include "group/slave_mirror.h"
#include "platform/log.h"

// ---- the configuration methods' calls (group.h, cfg_seams_t) ----

namespace vb::group {

// The entries are matched by position, so their order has to follow the fields of cfg_seams_t; a
// field added there needs its default at the same place here.
cfg_seams_t default_cfg_seams() {
  return {slave_ems_get_dev_tree,       make_slave_alarm_info_json, get_discover_devs,          free_discover_devs,
          get_discover_devbuf,          load_discovery_config,      free_discovery_config,      get_discover_cfgbuf,
          add_frpcaddr_info_to_lc_list, get_lc_list_frpcaddr,       get_lc_list_frpcaddr_count, set_discovery_ipaddr};
}

// The table is filled on the first call and handed out by reference, so an entry replaced through
// it holds for later calls until it is set again.
cfg_seams_t &cfg_seams() {
  static cfg_seams_t s = default_cfg_seams();
  return s;
}

member_call_seams_t default_member_call_seams() {
  return {disc_device_reboot, agent_device_cmd, peer_read_cfg, peer_write_cfg};
}

// Separate from the configuration table, so replacing one leaves the other as it is.
member_call_seams_t &member_call_seams() {
  static member_call_seams_t s = default_member_call_seams();
  return s;
}

}  // namespace vb::group

// The entry is looked up at the time of the call, so a replacement takes effect without the
// callers knowing of it; by default this ends in disc_device_reboot.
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
