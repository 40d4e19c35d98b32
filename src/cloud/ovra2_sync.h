// The cabinet-information sync and the template and alarm-file uploads of
// a cloud-link client.
// Not built yet: pending.cpp holds the defaults (nothing is synchronised,
// said once in the log).
#pragma once

#include "cloud/ovra2_client.h"

struct cJSON;

void init_sync_cabinet_info_record(void);
void send_sync_cabinet_info(mqtt_ovra2_var_t *var);
// 0, -1 for a missing argument.
int sync_cabinet_info_response(mqtt_ovra2_var_t *var, const cJSON *root);
// 0, -1 when "/app/temp/" cannot be had.
int check_and_upload_templates_and_alarm(mqtt_ovra2_var_t *var);
int drain_sync_upload_queue(mqtt_ovra2_var_t *var);
// The get requests "Template" and "Alarmfile" with the request's "info":
// 0 sent, -1 otherwise.
int upload_template_request(mqtt_ovra2_var_t *var, const cJSON *info);
int upload_alarm_requset(mqtt_ovra2_var_t *var, const cJSON *info);
