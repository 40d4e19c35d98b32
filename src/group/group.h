// Services of the multi-cabinet coordination that the start-up and the
// main loop call: member directories and devices, the slave clients, the
// discovery, and the periodic member syncs. (The member watches, power
// sharing and fire callback are hooks of ems/ems_seams.h.)
#pragma once

#include <ctime>

#include "settings/lc_list.h"
#include "settings/process.h"

// Registers the family of the OPC UA local-controller devices ("opcua",
// protocol type 10) in the tag database: a channel without a bus address,
// devices without an address record, tags outside poll blocks, with its
// channel function, the member link (opcua_channel.h). Start-up, before the
// device configuration loads.
void group_register_channel_functions(void);

// Creates "/app/config/lc_devs" and one directory per member; 0, -1 base,
// -(i + 2) member i.
int creat_lc_devs_dir(void);
// Builds the members' own devices and their devices into the tag database.
int load_lc_and_device(void);
// The OPC UA client record of an EMS-type member (no connection yet), or nullptr.
slave_ems_s *new_slave_ems(const char *url, const char *no, const char *name, int en_data_sub);
// Starts the member's client thread; -1 when it cannot start.
int slave_ems_start(slave_ems_s *slave);

// Starts the peer-controller discovery "cclcDiscover"; 0 or -1.
int lc_discover_init(const char *sn, unsigned emstype, int en_lo_lc);

struct discover_init_config_t {
  const char *sn;
  int capacity;
  int power;
  const char *LPID;  // not used
  int K3;
};
// Builds the own discovery record and starts "discoverTask".
void discover_init(discover_init_config_t *config);

// The slave side of the master heartbeat; once per main-loop pass.
int check_master_ems_offline(void);

// The master heartbeat as the "System" object shows it. Read callbacks (in
// the form of a total_cb record): "EmsHeartbeat" gives the heartbeat
// counter, "EmsConnectState" whether the master's writes arrive (-1 never,
// 1 arriving, 0 stopped); 0. The write callback of "EmsHeartbeat" counts
// one heartbeat of the master (255: disabled by it); 0, non-zero refused.
int read_ems_heartbeat_cb(char *name, int *value);
int read_ems_connect_cb(char *name, int *value);
int write_ems_heartbeat_cb(char *name, int *value);
// The silence detector of the master heartbeat; called every call_cycle
// seconds (5) with the server record.
void check_ems_heartbeat(void *param, int call_cycle);

// Periodic member syncs of the main loop's 3 s block.
int check_lc_lang(void);
int check_lc_ms_mode(void);
int get_slave_frpcaddr_by_ua(void);
int check_lc_group_info(void);
int check_and_sync_lc_template(void);
int check_ems_and_fault_word_tag_status(void);
int check_and_sync_lc_ext(void);
int flush_dev_group_info_file(void);

// Prepares the settings pushed to the members and starts their 60 s push.
int parameterSynchronizationIni(void);

// ---- what the System object's configuration methods read of the group ----
// Calls of "ReadCfg" and "WriteCfg" into the member clients, the discovery
// and the address table. Each goes through the hook table below, whose
// defaults are the group's own parts (the slave mirror, the group
// synchronisation, the controller discovery); tests install doubles.

// One peer row of the discovery table.
struct disc_devinfo_t {
  time_t timestamp;   // wall-clock second of its last message
  unsigned devtype;   // gw_type of its last message
  int islocal;        // 1: this controller's own looped-back announcement
  char sn[32];
  char ipaddr[20];
  char softver[20];
  int fire;
};

// One row of the members' remote-access address table.
struct slave_lc_frpcaddr_t {
  char lc_no[32];
  char frpcaddr[128];
};

struct hash_intptr_t;  // the configured-member table (platform/utils.h)

namespace vb::group {

struct cfg_seams_t {
  // The "dev_tree" text the slave client read from that controller; it
  // belongs to the record. nullptr for none (also for a null record).
  const char *(*slave_ems_get_dev_tree)(slave_ems_s *slave);
  // {"lc_alarmcnt":[{"no","name","cur_alarmcnt","his_alarmcnt"}, ...]}, a
  // new text the caller frees; nullptr when it cannot be built.
  char *(*make_slave_alarm_info_json)(void);
  // A new copy of the peer rows and their number (nullptr and 0 for none);
  // freed with free_discover_devs.
  disc_devinfo_t *(*get_discover_devs)(int *numdevs);
  void (*free_discover_devs)(disc_devinfo_t *rows, int num);
  // {"devices":[...]} of the rows into output (maxlen bytes); its length.
  int (*get_discover_devbuf)(disc_devinfo_t *rows, int num, char *output, int maxlen);
  // The configured members of the member-list file and their number
  // (nullptr for none); freed with free_discovery_config.
  hash_intptr_t *(*load_discovery_config)(int *numdevs);
  void (*free_discovery_config)(hash_intptr_t *members);
  // {"devices":[...]} of the members into output (maxlen bytes); its length.
  int (*get_discover_cfgbuf)(hash_intptr_t *members, int num, char *output, int maxlen);
  // Adds the cabinet name and the members' remote-access addresses to a
  // member-list text in place (size bytes).
  void (*add_frpcaddr_info_to_lc_list)(char *text, int size);
  // The address table and its row count.
  const slave_lc_frpcaddr_t *(*get_lc_list_frpcaddr)(void);
  int (*get_lc_list_frpcaddr_count)(void);
  // Sends the controller with serial number sn a new address and gateway
  // (both "" : DHCP); the send's result, -1 when it cannot be sent.
  int (*set_discovery_ipaddr)(const char *sn, const char *ipaddr, const char *gwip);
};

cfg_seams_t default_cfg_seams();
cfg_seams_t &cfg_seams();

}  // namespace vb::group

// ---- what the System object's group methods reach ----
// Restarts the service (appreboot) or reboots the system (sysreboot) of the
// enabled member numbered devno through the discovery reboot message; 0, or
// -1 when the member is not configured, not discovered or this controller.
int discovery_device_reboot(const char *devno, int sysreboot, int appreboot);
// Hands command to the management agent of the local controller numbered
// devno ("lcAgentSet" on its port 4841); 0 with *reply left alone (no text)
// or set to a malloc'd copy of the agent's reply, which the caller frees;
// -1 when the member cannot be reached.
int discovery_device_cmd(const char *devno, const char *command, char **reply);
// One-shot calls of "ReadCfg" / "WriteCfg" on a peer's "Advance" folder at
// url ("opc.tcp://<ip>:<port>"), logged in as "host" with the group's peer
// password: the String result in a malloc'd text the caller frees, or
// nullptr (no connection, a Bad call, no String result). content is sent as
// exactly content_len bytes.
char *ua_client_call_read_cfg(const char *url, char *par);
char *ua_client_call_write_cfg(const char *url, char *name, char *content, int content_len);

namespace vb::group {

// The calls above: the controller discovery's reboot, the agent client and
// the OPC UA client layer's one-shot calls; tests install doubles.
struct member_call_seams_t {
  int (*discovery_device_reboot)(const char *devno, int sysreboot, int appreboot);
  int (*discovery_device_cmd)(const char *devno, const char *command, char **reply);
  char *(*ua_client_call_read_cfg)(const char *url, char *par);
  char *(*ua_client_call_write_cfg)(const char *url, char *name, char *content, int content_len);
};

member_call_seams_t &member_call_seams();
member_call_seams_t default_member_call_seams();

}  // namespace vb::group
