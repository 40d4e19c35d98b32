// The tables of the cloud command dispatcher: get requests, set commands
// and the acknowledgements other than "Login" and "HeartBeat"; and the
// accident creation report the cycle sends.
// Not built yet: pending.cpp holds the defaults, each said once in the log:
// a get request gets no answer, a set command is answered with result 1
// (not carried out; "Config" and "Upgrade" are the management
// sub-session's), an acknowledgement is ignored.
#pragma once

#include "cloud/ovra2_client.h"

struct cJSON;

// root is the parsed request, seq its "seq", stratagy_type its
// "StratagyType" (0 when absent).
void ovra2_get_request(mqtt_ovra2_var_t *var, const char *funcId, cJSON *root, int seq);
void ovra2_set_request(mqtt_ovra2_var_t *var, const char *funcId, cJSON *root, int seq, int stratagy_type);
void ovra2_post_resp(mqtt_ovra2_var_t *var, const char *funcId, cJSON *root);

// Publishes "AccidentCreateUpload" with the package's md5: the publish
// result, -1 when not sent.
int accident_info_report_upload(mqtt_ovra2_var_t *var, const char *funcId, const char *md5);
