// The controller's own entry of the member list "/app/config/ems_lc_list.json".
#pragma once

// Brings the controller's own entry up to date; status is the cabinet's
// en_lc in master/slave mode, -1 otherwise (writes an empty "devices"). 0,
// -1 missing file, -2 out of memory, -3 not JSON, -4 no "devices" array.
int update_device_list(int status);
// 1 when "devices" holds an entry of type "vlc", 0 none, -1 unreadable,
// -2 not JSON, -3 no "devices" array.
int get_en_lc_to_lc_list(const char *json_path);
