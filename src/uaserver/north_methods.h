// The north-interface methods of the "System" object's Advance folder: the
// north point maps of a protocol ("CreateNorthcfg"), the station MQTT
// channels of "/app/config/north/mqtt_north_cfg.json" ("WriteMQTTcfg",
// "DeleteMQTTcfg", "GetNorthcfg"), the north interface that may control the
// site ("ChangeControl") and a link's state ("GetNorthConnStatus").
// Handlers of the contract of ua_methods.h; each answers in its reply and
// ends Good, except "CreateNorthcfg" without input (Bad).
//
// The settings file holds the brokers' passwords: none of this is logged.
#pragma once

#include <cjson/cJSON.h>

#include "common/ua_types.h"

// "CreateNorthcfg" (input "protocol"): a number, or a name whose first four
// characters are "mqtt" (1), "modb" (2) or "iec1" (3); the generator's
// reply, or {"result":"1","path":""} when it fails.
int ua_create_northcfg(function_data *input, int input_num, function_data *output, int *output_num);
// "WriteMQTTcfg" (inputs "index", "json"): stores the channel (below);
// {"result":"ok"} and the channels told to reload once it is stored,
// {"result":"error"} when it is not, "输入正确格式的配置" for a missing input
// or settings that are not JSON.
int ua_change_mqttcfg(function_data *input, int input_num, function_data *output, int *output_num);
// "DeleteMQTTcfg" (input "index"): removes the "standard" channel of that
// "index"; "该通道不允许删除" when there is none.
int ua_delete_mqttcfg(function_data *input, int input_num, function_data *output, int *output_num);
// "ChangeControl" (input "index"): the north interface whose writes apply
// from now on (-1 the cloud link, 0 IEC 104, 1 Modbus TCP, else the station
// MQTT channel of that index), also stored in the settings file when it can
// be; the north schedule is applied again and the cloud clients report it.
int ua_change_control(function_data *input, int input_num, function_data *output, int *output_num);
// "GetNorthcfg": the settings file, or {"result":"error"} when it cannot be
// read.
int ua_get_northcfg(function_data *input, int input_num, function_data *output, int *output_num);
// "GetNorthConnStatus" (input "index", 0..9): {"result":"<state>"}.
int ua_get_north_conn_status(function_data *input, int input_num, function_data *output, int *output_num);

// Stores one channel's settings: index 10 and more replaces position
// index - 10 of "custom" or appends there when it is shorter; index 9 or
// less replaces the "standard" element of that "index" or appends. The
// array must exist and hold an element. 0 written, -1 nothing written.
int write_mqtt_cfg(int index, cJSON *mqtt);
// Removes the first "standard" element of that "index": 0 deleted, -2 no
// such channel (the file is written back unchanged), -1 the file, its array
// or the write failed.
int delete_mqtt_cfg(int index);
// Sets "north_control" of the settings file: 0 written, -1 the file is
// missing, not JSON, has no such member or cannot be written.
int write_north_control(int control);
