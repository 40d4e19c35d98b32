// The files of the internal "EMS" device, made at start-up from the point
// registry: its device-configuration entry
// ("/app/config/ems_device_master_config.json") and template
// ("/app/template/ems_template_master_config.json"), the template of the
// virtual local controllers ("/app/template/vlc_template.json"), and the
// Modbus-server map of its points ("/tmp/modbus_server_tag_addr.json", kept
// for the north Modbus server in config_str_to_ems, and
// "/tmp/modbus_server_template.json").
//
// The device files are written (whole, atomically) only when missing or
// different from what is generated, so an unchanged start leaves them
// untouched. The two "/tmp" files are written at every start; a link planted
// under their names is replaced, never followed.
//
// Two points of one function code whose registers overlap cannot both be
// served: the one that entered the registry first (the north node map's
// special points enter first) is left out of both Modbus-server texts, with
// a log line; it keeps its tag in the "EMS" template and device.
//
// Every text returned here is malloc'd; the caller frees it with free().
#pragma once

#include "ems/ems_points.h"
#include "tagdb/tag.h"

// The "info" of a generated template.
typedef struct template_info_s {
  const char *const *protocol;  // protocol names, ended by NULL
  const char *vendor;
  const char *model;
  const char *version;
  const char *type;
} template_info_t;

// ---- the Modbus-server map ------------------------------------------------------
// The device configuration of the one device "EMS" (class "EMS", channel
// "EMS", protocol "ems") using the template tem_file_name; NULL when the name
// is NULL or the text would not fit its 2048 bytes.
char *create_ems_device(const char *tem_file_name);
// The address map of the points of codes 1..4 (formatted JSON), or NULL.
// Does not reorder the array.
char *create_md_server_tag_addr(ems_base_variant_t **points, int count);
// The Modbus device template of the points with its poll blocks (formatted
// JSON), or NULL. Sorts the array in place with ems_base_variant_t_cmp.
char *create_modbus_server_template(ems_base_variant_t **points, int count);
// qsort-style order of two point pointers (a and b point at
// ems_base_variant_t*): by fun_code, then addr, ascending.
int ems_base_variant_t_cmp(const void *a, const void *b);

// ---- the device files -------------------------------------------------------------
// Builds the "EMS" point registry (add_ems_variant) and every file above
// from it. 0, or -1 for a NULL root or an empty registry.
int device_layer_init(vantor_bridge_t *root);
// The template of the points (indented JSON), or NULL.
char *create_ems_template(const template_info_t *info, ems_base_variant_t **points, int count);
// The virtual local-controller template over vlc_base_variant, or NULL.
char *creat_vlc_template(void *unused = nullptr);
// Writes "/app/template/vlc_template.json" when missing or different; 0.
int check_and_creat_vlc_template(void);
// Self-test hook of the control start-up: checks nothing; 0.
int device_layer_selftest(void);
// Does nothing; 0.
int device_variant_mirrors(void);

namespace vb::ems {
// The text config_str_to_ems points at after device_layer_init (kept for
// the process), or NULL before.
const char *modbus_server_map_text(void);
}  // namespace vb::ems
