// The group member list: on a master controller start-up reads
// "/app/config/ems_lc_list.json" into the process control block (lc_list,
// lc_list_len). Group coordination maintains the file and uses the loaded
// entries; this is the reader.
#pragma once

struct slave_ems_s;  // OPC UA client record of an EMS-type member (group coordination)

enum LC_TYPE { eLC_TYPE_LC = 0, eLC_TYPE_VLC = 1, eLC_TYPE_EMS = 2 };

// One member.
struct lc_it {
  char sn[32];      // serial number
  char no[64];      // member number, the device-number prefix of its devices
  char name[64];    // display name
  int disabled;     // 1: left out of coordination
  char ipaddr[20];  // dotted IPv4, "0.0.0.0" when the file's value is not one
  slave_ems_s *slave;  // client record of an EMS-type member; set by start-up
  LC_TYPE type;
};

// A member number becomes a folder name ("/app/config/lc_devs/<no>/"): true
// unless it could leave that folder or name the folder itself (empty or
// NULL, ".", holding "/" or "..").
bool member_no_is_safe(const char *no);

// Rebuilds lc_list of the process control block from the file. -1 the file
// cannot be read, -2 not JSON, -3 no "devices", -4 "devices" empty or not an
// array, -5 the list cannot be allocated; otherwise the number of incomplete
// entries (0 when all are complete). lc_list_len is 0 after any negative
// result. Incomplete entries stay in the list zeroed (with their address),
// as do entries whose member number contains "/" or "..", which are refused
// because the number becomes a folder name. The list array is owned here; a
// reload replaces it.
int load_lc_list(void);
