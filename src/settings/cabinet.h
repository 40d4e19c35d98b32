// The cabinet settings: what this controller is and what it runs. One
// record, cabinet_info, loaded from "/app/config/system_cfg.json" at the
// very start and written back by the main loop when cabinet_save is set.
// Every access by name goes through the 37-row key table cabinet_info_tab.
//
// Locking: writers take cabinet_info_lock() (the keyed writers here do);
// integer fields are atomic and may be read without the lock; texts are
// copied under it (read_cabinet_info_by_name, cabinet_info_copy_text).
#pragma once

#include <cstddef>
#include <mutex>

#include "common/atomic_field.h"
#include "common/ua_types.h"

enum MODE_MICROGRID { MODE_MICROGRID_NONE = 0, MODE_MICROGRID_DC = 1, MODE_MICROGRID_AC = 2 };

typedef struct cabinet_info_tm {
  char cab_id[256];
  char cnt_id[64];
  char cnt_id_l[64];
  char name[128];
  char cab_location[128];
  vb::atomic_field<int> cab_capacity;
  vb::atomic_field<int> cab_power;
  vb::atomic_field<int> pack_temp_point;
  char cab_time[128];
  char cab_local[128];
  char cab_station_name[128];
  vb::atomic_field<int> en_virtual_meter;
  char tenant_id[128];
  vb::atomic_field<int> en_ems_cloud;
  vb::atomic_field<int> en_mqtt_dp;
  vb::atomic_field<int> en_mqtt_ovra2;
  vb::atomic_field<int> en_mqtt_ovra2_write;
  vb::atomic_field<int> en_mqtt_stactrl;
  vb::atomic_field<int> en_mqtt_stactrl_write;
  vb::atomic_field<int> en_north_mqtt;
  vb::atomic_field<int> en_custom_mqtt;
  // Node id of the cabinet folder in the OPC UA address space, set by the
  // OPC UA server once it made the folder; null before.
  const UA_NodeId *cabinet_id;
  vb::atomic_field<int> en_lc;
  vb::atomic_field<int> en_lc_ctrl;
  vb::atomic_field<int> ctrl_mode;
  vb::atomic_field<int> mode_microgrid;  // MODE_MICROGRID
  vb::atomic_field<int> en_diesel_generator;
  vb::atomic_field<int> en_photovoltaic;
  vb::atomic_field<int> en_mains;
  vb::atomic_field<int> en_charging_pile;
  vb::atomic_field<int> en_esc;
  vb::atomic_field<int> en_sts;
  vb::atomic_field<int> en_icb;
  vb::atomic_field<int> en_lcb;
  vb::atomic_field<int> en_ats;
  vb::atomic_field<int> ms_mode;
  vb::atomic_field<int> is_slave;
  vb::atomic_field<int> rated_power;
  vb::atomic_field<int> en_pcs_bus;
  vb::atomic_field<int> en_tag_map;
} cabinet_info_t;

// One row of the key table.
typedef struct cabinet_info_tm_tab {
  const char *cab_key;       // the file key
  const char *cab_show_name; // display label; translated in place at start-up
  int cab_member_ofs;        // offset of the field in cabinet_info_tm
  const char *cab_type;      // "string" or "int"
} cabinet_info_tab_t;

inline constexpr int CABINET_INFO_TAB_COUNT = 37;
extern cabinet_info_tab_t cabinet_info_tab[CABINET_INFO_TAB_COUNT];

// The one record; never NULL.
cabinet_info_tm *get_cabinet_info(void);
// The lock every writer of the record takes.
std::mutex &cabinet_info_lock(void);
// Puts the built-in values into a record (the process starts with them).
void cabinet_info_set_builtin(cabinet_info_tm *pcfg);

// Loads "/app/config/system_cfg.json" into pcfg: 0 when the file could be
// read, -1 when not (the file is then written from the current values). A
// file that is not JSON is left as it is, copied aside to
// "system_cfg.json.bad", and the built-in values stay (logged as an error).
int load_cabinet_info_cfg(cabinet_info_tm *pcfg);
// Fills pcfg from a JSON text (keys matched without regard to case); 0, also
// for a text that is not JSON.
int paser_cabinet_info_file(cabinet_info_tm *pcfg, const char *text);
// Writes the 37 keys of pcfg to path, atomically: 0, or -1 when the file
// could not be written.
int write_cabinet_info_file(cabinet_info_tm *pcfg, const char *path);

// Keyed access to cabinet_info (see the key table). "string" keys copy the
// text into out (which holds the field's size); "int" keys store into the int
// out points to. An unknown key leaves out unchanged.
void read_cabinet_info_by_name(const char *key, void *out);
// "string" keys take value as the new text, "int" keys as a pointer to the
// int. Afterwards en_lc is cleared unless ctrl_mode is 1, and cabinet_save is
// set. NULL key or value does nothing.
void write_cabinet_info_by_name(const char *key, const void *value);
// Compares a field with a value: strcmp for texts, field - *value for ints;
// *found 1 for a known key. Unknown key: *found 0, cabinet_save set, -2.
// NULL key or value: -1.
int cabinet_info_cmp_by_name(const char *key, const void *value, int *found);
// Copies a text field of cabinet_info (one of its char arrays) under the lock.
void cabinet_info_copy_text(const char *field, char *out, std::size_t size);
