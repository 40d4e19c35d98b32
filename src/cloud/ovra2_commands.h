// The tables of the cloud command dispatcher: get requests (ovra2_get.cpp),
// set commands and the acknowledgements other than "Login" and "HeartBeat";
// and the accident creation report the cycle sends.
// The set commands, the other acknowledgements and the accident report are
// not built yet: pending.cpp holds their defaults, each said once in the
// log: a set command is answered with result 1 (not carried out; "Config"
// and "Upgrade" are the management sub-session's), an acknowledgement is
// ignored.
#pragma once

#include "cloud/ovra2_client.h"

struct cJSON;
struct tags_matrix;

// root is the parsed request, seq its "seq", stratagy_type its
// "StratagyType" (0 when absent).
void ovra2_get_request(mqtt_ovra2_var_t *var, const char *funcId, cJSON *root, int seq);
void ovra2_set_request(mqtt_ovra2_var_t *var, const char *funcId, cJSON *root, int seq, int stratagy_type);
void ovra2_post_resp(mqtt_ovra2_var_t *var, const char *funcId, cJSON *root);

// ---- the snapshot and accident uploads (ovra2_uploads.h) ----
// "History": 0 when the upload task was started (it answers itself),
// negative for result 1.
int deal_snapshoot_data(mqtt_ovra2_var_t *var, cJSON *root, int seq, const char *function_id);
// The acknowledgements "AccidentUploadInfo" and "AccidentClear"; negative
// puts the accident upload handshake back to its start.
int deal_accident_upload_info(mqtt_ovra2_var_t *var, cJSON *root);
int deal_accident_clear(cJSON *root);

// One tag write of the platform: the tag whose key is name (a real-data
// tag) gets value as a double, scale 1. The write's result (0 or more), or
// -1 (no such tag, not real data, a key above 63 characters, a value that
// is not finite, a refused write); event 70102 either way.
int set_telecontrol(const char *name, double value);

// "GetMultiRate": 0 when the read of the meter's tariff tables was started
// on the detached thread "get_rate_task", -1 for a bad request (no answer).
int get_multi_rate(mqtt_ovra2_var_t *var, const cJSON *root, int seq);
// Builds and sends the answer from a table read: 0 sent, -1 not.
int bulid_and_send_multi_rate_info(mqtt_ovra2_var_t *var, int seq, const tags_matrix *matrix);

namespace vb::cloud {

// Waits until no "get_rate_task" runs (at most limit_ms); false on time-out.
bool wait_rate_tasks(int limit_ms);

}  // namespace vb::cloud

// Publishes "AccidentCreateUpload" with the package's md5: the publish
// result, -1 when not sent.
int accident_info_report_upload(mqtt_ovra2_var_t *var, const char *funcId, const char *md5);
