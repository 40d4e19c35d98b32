// The group methods of the "System" object's Advance folder, present only
// on a master (ctrl_mode 1): commands to a local controller's agent
// ("lcAgentSet") and a member's configuration files ("ReadLcCfg",
// "WriteLcCfg"), kept in the member's directory "/app/config/lc_devs/<no>"
// for virtual local controllers and slave controllers, and read from or
// written to its management server ("opc.tcp://<ip>:4841") for a local
// controller. Handlers of the contract of ua_methods.h; each answers in its
// reply and ends Good. The member calls block the server thread within the
// client's time-outs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/ua_types.h"
#include "settings/lc_list.h"

// "lcAgentSet" (inputs "name", "command"; output "resutl"): "restart" and
// "reboot" through the discovery reboot message, "upgrade", "upgraden" and
// "templatesync" to the agent; the agent's text or {"result":"ok"}, else
// {"result":"error"}.
int ua_lcAgentSet(function_data *input, int input_num, function_data *output, int *output_num);
// "ReadLcCfg" (inputs "no", "cfgName"): the configuration text, "null" when
// there is none, or {"result":"error","info":...}.
int ua_read_lc_cfg(function_data *input, int input_num, function_data *output, int *output_num);
// "WriteLcCfg" (inputs "no", "name", "content"): the write's reply
// ({"result":"ok"} or an error object).
int ua_write_lc_cfg(function_data *input, int input_num, function_data *output, int *output_num);

// The first member, in list order, whose number or serial number is text;
// nullptr when none is. The entry keeps its snapshot of the member list
// alive (lc_list.h), whatever reload happens while the caller holds it.
std::shared_ptr<const lc_it> get_lc_by_sn_or_no(const char *text);
// The configuration cfg_name ("device_config", "automatic") of the member
// numbered vlc_no from its directory, "/app/config/def_device_config.json"
// when the member's file is missing; nullopt when neither can be read or
// the name is not one of them (logged "%s config name error:%s").
std::optional<std::string> read_vlc_cfg(const char *vlc_no, const char *cfg_name);
// Writes len bytes of cfg_value as the configuration cfg_name of the member
// numbered vlc_no; the reply: {"result":"ok"}, or the error object of a
// name that is not one of them or of a failed write.
std::string write_vlc_cfg(const char *vlc_no, const char *cfg_name, const char *cfg_value, int len);
