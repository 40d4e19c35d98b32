// What the controller knows of its own platform: the installed-version
// record, the data-disk path and disk usage, the SIM numbers, memory, CPU
// and network use, the product model, the network LED and the refresh of
// the "Status" values of the "System" object.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>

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

// ---- SIM numbers, usage measures, product model, network LED ----------------

struct UA_SERVER_PARAM;

// Internet reachability as the network LED thread last found it: 1
// reachable, 0 not (0 at start). Written by "netLedTask" only, read by
// "get_cycle_info" without a lock.
extern std::atomic<int> net_status_led;

// The ICCID of the SIM card into iccid (at most size - 1 characters): on a
// board whose name contains "Fenmark7Q3915_W_4G" from the modem's "gcom"
// script (the output after its "ICCID:" marker), elsewhere from
// "/tmp/simcard_iccid"; both from their eighth character. 0, or -1 when the
// command or the file gives nothing.
int getIccid(char *iccid, int size);
// "ICCID1" (built-in SIM) or "ICCID0" (external SIM) of
// "/tmp/.modem_4ginfo.json"; 0, or -1 when the file is missing, not JSON or
// lacks the member.
int getInternalIccid(char *iccid, int size);
int getExternalIccid(char *iccid, int size);
// Read callbacks of SIM_No, Internal_SIM_No and External_SIM_No: value (at
// least 128 bytes) gets the number, empty when it cannot be read; 0.
int read_sim_cb(char *name, int *value);
int read_sim_In(char *name, int *value);
int read_sim_Ex(char *name, int *value);

// Memory in use in whole percent (total from sysinfo, available from the
// "MemAvailable" line of "/proc/meminfo"), 0 for a total of 0. 0, or -1
// (logged, *mem_used untouched) when either source fails.
int get_mem_usage(double *mem_used);
// CPU use in percent over one second of the clock in force (two reads of
// the first line of "/proc/stat"; nice time counts in the total only). 0,
// or -1 (logged, *cpu_used untouched) when "/proc/stat" cannot be read or
// stop was requested during the second.
int get_cpu_usage(double *cpu_used, std::stop_token stop = {});
// Copies net_status_led.
void get_net_usage(int *net_status);

// The product model of the factory data ("PRODUCT=" of "factory get", run
// without a shell, blanks around it removed, at most 63 characters), read
// on the first call only; "" when there is none.
const char *ems_get_cached_product_model(void);

namespace vb::uaserver {

// Where the measures and the LED thread look; tests point them elsewhere.
struct system_info_sources {
  std::string proc_stat = "/proc/stat";        // under vb_path
  std::string proc_meminfo = "/proc/meminfo";  // under vb_path
  // The program printing the factory data, run with the argument "get".
  std::string factory_program = "factory";
};
system_info_sources &system_info_paths();

// The network LED thread's reference hosts, tried in this order after the
// addresses of the enabled station MQTT channels (get_mqt_north_var): the
// reverse proxy of the remote maintenance, the maker's MQTT server and a
// public DNS resolver; "" skips one. They are the installer's settings:
// none is built in, so a controller without them (and without enabled
// station channels) shows the network as unreachable.
struct net_led_settings {
  std::string proxy_host;
  std::string mqtt_host;
  std::string dns_host;
};
net_led_settings &net_led_config();

// One pass of "netLedTask": pings the hosts (5 s each, first answer wins)
// and switches the LED on a change (first: true for the first pass). The
// reachability found.
int net_led_pass(bool first, std::stop_token stop = {});
// Stops "netLedTask" (started by net_led_check) and forgets its state.
void net_led_stop();

// One refresh of the Status values of the "System" object in the order
// "get_cycle_info" runs them, without the 5 s wait before it; a measure
// that fails is logged and its value is not written.
void status_refresh_once(UA_SERVER_PARAM *param, std::stop_token stop = {});
// Starts "get_cycle_info" (refresh every 5 s) on param; a second start
// does nothing. Stop joins it.
void status_refresh_start(UA_SERVER_PARAM *param);
void status_refresh_stop();

// Forgets the cached product model (tests).
void product_model_reset_for_test();

}  // namespace vb::uaserver
