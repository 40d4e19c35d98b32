// What the controller knows of its own platform: the installed-version
// record, the data-disk path and disk usage.
#pragma once

#include <cstdint>

// Writes {"name":"ormd","version":<program version>} to json_path (formatted,
// replacing the file), creating its directory (0755) when missing; 0. A
// failed write is logged and start-up goes on.
int check_and_update_ormd_version(const char *json_path);

// The data-disk mount path of the running board ("/mnt/sdisk" on boards
// whose name contains "TARQVEX_RV340" or "TARQVEX_MA35D1", "/mnt/ssd" on
// the other "TARQVEX" boards), after making "/mnt/ssd" a link to it when
// the two differ and "/mnt/ssd" does not exist. The path comes with the root
// prefix (vb_path) applied: use it as given. nullptr when the board name
// cannot be read, the board is outside the family or the link cannot be
// made: the error is logged and *exit_status (when given) is the status
// the process ends with (456, 567, 5678).
const char *get_disk_path(int *exit_status = nullptr);

// Used percentage of the file system holding path (also stored through
// used_percent); used and total bytes; each output may be nullptr. 0 on
// failure, the outputs untouched.
double get_disk_usage(const char *path, double *used_percent, uint64_t *used, uint64_t *total);
