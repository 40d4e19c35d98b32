// Extension maps of a slave cabinet. While a slave parses its device
// templates it collects, for the devices a master's power-equipment
// adapters drive, the template's adapter section and the tags its
// functions use; at the end of start-up it writes them for the master as
// "/app/config/ext_adapter.json" and "/app/config/ext_dev.json". The
// collected arrays live in the process control block (ext_map).
#pragma once

#include <cjson/cJSON.h>

#include "tagdb/template.h"

// Collects the maps of one device from its template JSON root and its
// parsed record t: devices of class METER, PCS, MPPT, BMS or CELL whose
// template has an "adapter" section, and the DI/DO device (class OTHERS,
// number "DIDO") with all its points. Returns t.
template_t *creat_map_info(cJSON *root, device_t *dev, int prot_type, template_t *t);

// Writes both files (indented JSON, each replaced whole) from the collected
// arrays and frees them. Without any collected device nothing is written
// and files of an earlier start stay as they are.
void creat_map_json(void);

namespace vb::tagdb {

// Takes one device's entries out of the collected arrays, when they are
// still there (not yet written). The release of a template calls it.
void ext_map_remove(const template_t::ext_map_entries &e);

// Frees the collected arrays without writing them (tests, a restart of
// the collection).
void ext_map_discard();

}  // namespace vb::tagdb

// Removes "/app/config/<file_name>": 0 when there was no such file or it
// was removed, -1 when the removal failed or the path is longer than 127
// characters.
int _check_file_exist(const char *file_name);

// Compares two "a.b.c" version texts: -1, 0 or 1 as v1 is lower, equal or
// higher; -2 when either holds a character other than a digit or a point
// (or is NULL), -3 when either does not hold exactly two points.
int compare_version(const char *v1, const char *v2);
