// The three messages a cloud-link client starts itself: "Login" (the
// cabinet, the software version, the mobile network), "DeviceInfo" (the
// device tree with groups, parents, DI/DO points, tariff support and the
// devices of the group's other controllers) and "HeartBeat" (alarm count,
// signal). Also the mobile-network probes and the port-status text the
// OPC UA system object shows.
//
// Files read (all optional, each read whole on every use):
// "/etc/location_4g.txt", "/tmp/.modem_4ginfo.json", "/tmp/simcard_iccid",
// "/etc/signal_4g.txt", "/app/config/lc/_all_lc_device_cfg.json",
// "/app/config/dev_group_info.json", templates under "/app/template".
#pragma once

#include <string>

#include "cloud/ovra2_client.h"

struct cJSON;

inline constexpr const char *OVRA2_LOCATION_FILE = "/etc/location_4g.txt";
inline constexpr const char *OVRA2_MODEM_INFO_FILE = "/tmp/.modem_4ginfo.json";
inline constexpr const char *OVRA2_SIM_ICCID_FILE = "/tmp/simcard_iccid";
inline constexpr const char *OVRA2_SIGNAL_FILE = "/etc/signal_4g.txt";
inline constexpr const char *OVRA2_ALL_LC_DEVICE_CFG = "/app/config/lc/_all_lc_device_cfg.json";
inline constexpr const char *OVRA2_DEV_GROUP_INFO = "/app/config/dev_group_info.json";
inline constexpr const char *OVRA2_PORT_STATUS_SCRIPT = "/opt/brelox_app/lib/tqiot/bin/fetch_port_status.sh";
inline constexpr int OVRA2_NET_STRING_MAX = 16 * 1024;  // the system object's buffer, braces included

// Sends "Login" (a failure is logged; the cycle's back-off repeats it).
void mqtt_ovra2_login(mqtt_ovra2_var_t *var);
// Sends "DeviceInfo".
void mqtt_ovra2_devInfo(mqtt_ovra2_var_t *var);
// Sends "HeartBeat"; a published one raises offlinecount by one.
void mqtt_ovra2_heartBeat(mqtt_ovra2_var_t *var);

// 2 wired (default route through "eth*"), 1 mobile ("usb*", "emp*"), -1
// neither, no default route or `ip` cannot run.
int get_network_type(void);
// The network kind and both card-number texts (buffers of max_len bytes); 0.
int get_4g_info(int *net, char *iccids, char *valid, int max_len);
// "ICCID0" and "ICCID1" of the modem file, joined by ","; their length, 0 for none.
int get_4g_iccid(char *dst, int max_len);
// The card number of "/tmp/simcard_iccid"; its length, -1 when the file is missing or empty.
int get_vaild_4g_iccid(char *dst, int max_len);
// The signal value, 99 when the file gives none.
int get_4g_sign(void);

// Adds "read_reg" and "write_reg" to the DI/DO devices of the tree.
void mqtt_ovra2_get_dido_info_from_config(cJSON *data_info, int enable_lc);
// Moves the devices of every slave EMS of the group into the tree.
int ems_slave_dev_config_merge(cJSON *cfg1);
// Sets "group" and "parent" of the tree's devices from the group file at
// config_path; the tree, or nullptr (the tree left as it was).
cJSON *update_dev_group_info_with_config(cJSON *dev_group_info, const char *config_path);
// 0 set, -1 a member missing, -2 no point in the device number, -3 not of
// this member, -99 not in the member's tree.
int update_group_and_parent_for_lc_dev(cJSON *dev, const cJSON *config_dev);
// Nonzero for a device number "LC...<point>..." (a group member's device).
int is_slave_dev(const char *dev_no);

// "\"messages\":[" + the port-status script's output + "]" into data_info
// (len bytes, normally OVRA2_NET_STRING_MAX); output that does not fit is
// dropped whole (logged), leaving "\"messages\":[]". Returns data_info.
char *get_net_string(char *data_info, int len);

namespace vb::cloud {

// The message texts (the members after the envelope), for the senders and
// the tests. login_members also refreshes the cabinet location first.
std::string login_members(mqtt_ovra2_var_t *var);

// What a "Login" message says of the cabinet: the location first replaced
// by the modem's position ("/etc/location_4g.txt", its first 127 bytes)
// when that file can be read, then the settings copied under the cabinet
// lock; texts JSON-escaped. Both the cloud link's and the management
// client's logins use it.
struct login_cabinet_t {
  std::string id, name, station, time, local, station_name, tenant;
  int capacity = 0, power = 0, mode = 0;
};
login_cabinet_t login_cabinet();
std::string heartbeat_members(void);
// The device tree as sent, or "" when there is none (logged).
std::string device_info_tree(void);

}  // namespace vb::cloud
