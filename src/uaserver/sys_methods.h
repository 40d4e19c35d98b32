// The system control methods of the "System" object: service restart and
// device reboot (requested only: the main loop carries them out), the data
// disk's format, the upgrade file's fetch, a console command, a ping, the
// network ports' status, the system language and the commissioning date.
// Every failure is told in the reply text; the calls always end Good. The
// commands run through the command server and hold the server thread while
// they are waited for (10 s at most, 5 s for the ping).
#pragma once

#include "common/ua_types.h"

// "FormateExDisk": "ssd_format.sh -f -f" when the board's data disk is
// mounted (the mount table lists it exactly), else "ssd_format.sh -f";
// "Format successful" or "Format failed" (translated), event 70202 with 1
// on success, 2 on failure.
int formate_exDisk(function_data *input, int input_num, function_data *output, int *output_num);
// "upgrade" (input "url"; results "code", "result"): fetches an http,
// https or ftp URL of plain URL characters (at most 511) into
// "/tmp/ems.update", the old file unlinked first and the new one opened
// without following a link. Waits 10 s at most: "0" and "File retrieval
// successful" with event 70203, else "-1" and "File retrieval failed"; a
// refused URL is never fetched. A fetch still running when the wait ends
// goes on in the background until it ends; the next call ends it first.
// While admin has the factory password the call is refused (see
// ua_refuse_on_factory_password in ua_methods.h) and nothing is fetched.
int ua_upgrade(function_data *input, int input_num, function_data *output, int *output_num);
// "Restart" / "Reboot": set the process control block's restart_code /
// reboot_code (REBOOT_REQUEST_CODE) for the main loop, events 70204 / 70205.
int ua_restart(function_data *input, int input_num, function_data *output, int *output_num);
int ua_resboot(function_data *input, int input_num, function_data *output, int *output_num);
// "cmd" (input "command"): runs the text with the shell of the command
// server (10 s) and replies its output, or "Success" / "Unknown error" (a
// time-out) without one. Event 70212 holds the command and the length of
// its output, never the output itself: every account reads the event log.
// While admin has the factory password the call is refused and nothing
// runs.
int ua_console_cmd(function_data *input, int input_num, function_data *output, int *output_num);
// "Ping" (input "IP or Domain Name"): one echo request to a host name or an
// IPv4 or IPv6 address as vb::is_ping_host takes them (at most 253 bytes),
// 5 s; "Success" or "Overtime", event 70211 (1 answered, 2 not). Any other
// text gets the prompt and nothing is sent.
int ua_pingnet(function_data *input, int input_num, function_data *output, int *output_num);
// "getNetStatus": "{" + the cloud link's port-status fragment + "}", at most
// NET_STATUS_REPLY_MAX bytes.
inline constexpr int NET_STATUS_REPLY_MAX = 16383;
int ua_get_net_status(function_data *input, int input_num, function_data *output, int *output_num);
// "setSystemLanguage" (input "lang": "en_US" or "zh_CN"): writes the
// system's locale file, applied at the next start; "Success" or "Failure".
int change_sys_language(function_data *input, int input_num, function_data *output, int *output_num);
// "SetEmsOperation": records the commissioning date now unless it is
// recorded; the text of ua_set_activition.
int set_equipment_activition(function_data *input, int input_num, function_data *output, int *output_num);

namespace vb::uaserver {

// Ends a fetch of "upgrade" still running and waits for it (orderly stop).
void upgrade_fetch_stop();

}  // namespace vb::uaserver
