// The log and alarm methods of the "System" object: pages of the alarm
// history, the operation log, the event log and the BMS alarm store; the
// active alarms; alarms ended by hand; uploads of a template or of the
// alarm definitions by a cloud client. They only carry the request to the
// owners of the data and shape the reply.
#pragma once

#include <cstddef>

#include "common/ua_types.h"
#include "logs/event_log.h"

// "getAlarmHistInfo" / "getOptLogInfo" (inputs "pageId" from 0,
// "pageCount"): that page of the ended alarms / the operation log, newest
// first, {"total":N,"result":[...]}. Fewer than two inputs: the translated
// page-number text and Bad; no page from the store: the translated
// "Error: Failed to get sqlite data!" and Bad.
int ua_getAlarmHistInfo(function_data *input, int input_num, function_data *output, int *output_num);
int ua_getOptLogInfo(function_data *input, int input_num, function_data *output, int *output_num);
// "getAlarmInfo": {"messages":[...]} of the active alarms.
int ua_get_alarm_info(function_data *input, int input_num, function_data *output, int *output_num);

// "getLogInfo" (inputs "pageSize", "pageNum" from 1; results "logInfo",
// "allLogNum"): the entries of that page of the event log, in its order, as
// {"messages":[{"logCode","entityInstance","value","additionalParam",
// "raiseTime"},...]}, at most LOG_INFO_REPLY_MAX bytes: an entry that no
// longer fits is left out, and so are those after it. Every entry is valid
// JSON within LOG_INFO_ELEMENT_MAX characters: its texts are escaped, the
// extra text (then the source) shortened between two characters when the
// entry would be longer. A missing input or one over 7 characters puts the
// translated page-number text in "logInfo". "allLogNum" is always the
// number of entries. Never fails.
inline constexpr std::size_t LOG_INFO_REPLY_MAX = 102400;
inline constexpr std::size_t LOG_INFO_ELEMENT_MAX = 511;
int ua_get_log(function_data *input, int input_num, function_data *output, int *output_num);
// The page printer: appends the entry to the page under construction
// (context), or leaves it and every later one out once the page is full.
int sprint_log_info(ONE_LOG_INFO *info, void *context);

// "DelAlarm" (inputs "entity", "alarmCode", "reasonCode"): ends that active
// alarm by hand. "DelErrorAlarm" (inputs "dev_no", "tag_name"): ends every
// active alarm defined on the tag "<dev_no>.<tag_name>" (at most 255
// characters). {"result":"ok"}, {"result":"fail"} (none), or
// {"result":"error"} for missing inputs.
int recovery_alarm_by_manual(function_data *input, int input_num, function_data *output, int *output_num);
int recovery_alarm_by_dev_tag(function_data *input, int input_num, function_data *output, int *output_num);

// "GetBmsAlarm" (inputs "entity", "pageSize", "pageNum" from 0): that page
// of the BMS alarm store, {"total":N,"alarms":[...]}; empty when the query
// wrote nothing; {"result":"error"} for missing inputs.
int get_bms_alarm_info(function_data *input, int input_num, function_data *output, int *output_num);

// "UploadTemplateAlarm" (inputs "mqttId", "functionId", "lang", "dev_no"):
// the cloud client of that id publishes the device's template ("Template")
// or the alarm definitions of the language ("Alarmfile"). Replies
// {"result","message"}, with the "info" object of the accepted inputs
// whenever the result is not "ok".
int report_alarm_and_template(function_data *input, int input_num, function_data *output, int *output_num);
