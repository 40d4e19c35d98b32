// The north host whitelist: the hosts of the enabled station MQTT channels,
// copied into the 4G modem's whitelist "ipw" of "/app/config/modefor4g.json"
// and tested for TCP reachability, with the "EMS" tag "WhitelistAlarm".
#pragma once

#include <cstdint>
#include <vector>

#include "settings/process.h"

// Paths are used as given (the caller applies vb_path). The list's array is
// malloc'd; a replace frees the old one with free(). Files are rewritten
// whole (formatted, atomically) and left untouched on any failure.

// Replaces the list with host and port of every enabled entry of "standard"
// and "custom" of the north settings file; 0, -1 unreadable, -2 not JSON,
// -3 out of memory (list unchanged). Once north_host_test_request may run,
// replace the block's list only through vb::uaserver::north_host_sync.
int sync_north_cfg_domain(domain_list_t *domain_list, const char *north_cfg_path);
// Replaces "ipw" of the 4G settings with the list's hosts, each once; 0, -1,
// -2 (also for a file that is no JSON object), -3 not written.
int update_sys_cfg_domain(const domain_list_t *domain_list, const char *sys_cfg_path);
// Empties (or adds empty) "ipw"; 0, -1, -2, -3 as above.
int clean_4g_cfg_ipw(const char *mode4gcfgpath);
// 0 when a TCP connection to host:port succeeds within timeout_s, else -1
// (netcat through the command server, the host quoted; a host that is empty
// or begins with '-' is refused without a command).
int Nc_Test_Port(const char *host, uint16_t port, int timeout_s);
// Tests every entry on the calling thread (status 1 failed, 0 reachable; up
// to 5 s per host) and sets "WhitelistAlarm" to the flag (0 for an empty
// list); -1 without a list, else the flag. Not for the block's list while
// the worker below is in use.
int check_domain_connectivity(const domain_list_t *domain_list);

namespace vb::uaserver {

// The host test off the main loop: a request wakes the worker thread
// "north_host_test" (started on the first request), which tests a copy of
// the block's domain_list and writes the statuses back; a request while a
// test runs is dropped. The result is the last test's alarm flag (-1 before
// the first). stop ends the worker within one host's test (a test cut short
// writes nothing back); a later request starts it again.
//
// The worker and the caller share var->domain_list under a lock of this
// file: the request never takes it and never waits for a test. A test whose
// list was replaced (north_host_sync) while it ran is dropped.
void north_host_test_request(pcs_ctrl_var_t *var);
int north_host_test_result();
void north_host_test_stop();
// Stops the worker and forgets the last result, as at the start of the
// process. For tests only.
void north_host_test_reset_for_test();

// sync_north_cfg_domain on var->domain_list under the worker's lock.
int north_host_sync(pcs_ctrl_var_t *var, const char *north_cfg_path);
// A copy of var->domain_list, with the statuses of the last test, taken
// under the worker's lock.
std::vector<domain_info_t> north_host_copy(const pcs_ctrl_var_t *var);

}  // namespace vb::uaserver
