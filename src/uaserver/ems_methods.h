// The energy-management methods of the "System" object's Advance folder:
// the dated plans ("SetPlanJson", "GetPlanJson"), the time-of-use
// configuration and its user-defined points ("updateTOU", "getTOU"), the
// one-key start ("FactoryDiag1"), the factory and on-site charge/discharge
// self-diagnosis ("FactoryDiag", "CrgDisDiag") and the release of the G100
// export lock ("ResetRefluxState"). Handlers of the contract of
// ua_methods.h; each sets one output and ends Good unless its reply cannot
// be made.
#pragma once

#include "common/ua_types.h"

// "SetPlanJson" (input "content"): the dated plans rebuilt from a JSON
// array of days, flagged for the plan thread and stored; {"result":"ok"},
// or {"result":"error"} when the list is refused (the plans in use stay)
// or cannot be stored.
int ua_set_plan(function_data *input, int input_num, function_data *output, int *output_num);
// "GetPlanJson": the stored plans from today on (at most 30 days) as an
// array, or {"result":"error"}.
int ua_get_plan(function_data *input, int input_num, function_data *output, int *output_num);

// "updateTOU" (input "info"): written as "TOU_config" through the WriteCfg
// dispatcher; on success the main loop is asked to save and restart, event
// 70206 is recorded and {"result":"ok"} answered. No input or text that is
// not JSON: the need-input reply; a failed write: {"result":"error"}; neither
// asks for a restart.
int update_TOU_info_list(function_data *input, int input_num, function_data *output, int *output_num);
// "getTOU": {"info": [...]} of the time-of-use user-defined points, each
// with "tag_tail" and "id", its name (or the device's and the tag's display
// names), the tag's full name and description when the tag exists, and
// "type" ("float" for a floating tag, else "int"); formatted print.
int get_TOU_info_list(function_data *input, int input_num, function_data *output, int *output_num);

// "FactoryDiag1" (input "par"): one command of the one-key start sequence;
// its JSON reply, "one_start_loop return NULL", or "NULL" without input.
int factory_diagnosis(function_data *input, int input_num, function_data *output, int *output_num);
// "FactoryDiag" (slot 0, the factory checks) and "CrgDisDiag" (slot 1, the
// charge/discharge checks), input "par": {"no": member, "opt":
// "start"|"stop"|"get"} or the bare opt. Switching between the two stops
// the other run first. Replies {"opt", "code"} (999 wrong input or no run,
// 998 the other run would not stop, 2 the start failed, or the stop's
// result) or, for code 0, the run's status with "opt" and "code".
int factory_diagnosis_lc_ctrl(function_data *input, int input_num, function_data *output, int *output_num);
int charge_diagnosis_lc_ctrl(function_data *input, int input_num, function_data *output, int *output_num);

// "ResetRefluxState" (input "par"): "reset" is the user unlock of the G100
// protection (its own checks), "unlock" the administrator unlock, for the
// admin role only (others: BadUserAccessDenied); the unlock's text, or the
// usage text for any other input.
int reset_g100_state(function_data *input, int input_num, function_data *output, int *output_num);

namespace vb::uaserver {

// Stops both self-diagnosis runs and forgets them; slot 0 is in use again.
// The orderly stop, after the server thread, and tests.
void self_diagnosis_slots_stop();

}  // namespace vb::uaserver
