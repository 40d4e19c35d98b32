// The cloud platform's tariff commands: "SetRate" turns a tariff table of one
// meter into a tags_matrix, writes it into the meter (rate.h) and is answered
// on "ovra2/SetResp/<sn>/SetRate"; the device information sent to the
// platform learns which meters support the tables ("rate"). The read command
// ("GetMultiRate") is the cloud link's own thread around rate_cfg_read.
#pragma once

#include <cjson/cJSON.h>

#include "meter/rate.h"
#include "meter/tariff_seams.h"

// Handles one "SetRate" request (keys matched without regard to case) and
// writes the table before it returns, on the caller's thread: 0 written, -1
// malformed request, -2 no such meter or its model cannot write tables, -4
// the write failed. The request's "passwd" is not used and never logged.
int rate_mqtt_analysis_cfg(const cJSON *root);

// Writes a table built by rate_mqtt_analysis_cfg into the meter matrix->dev_no
// and frees it (segments, rows and the record, which must come from calloc):
// 0 written, -4 not (also for NULL).
int rate_send(tags_matrix *matrix);

// A segment time "HH:MM": 0 valid, 1 length not 5, 2 no colon at index 2, 3
// the hour not two digits, 4 the minute not two digits. Digits only: the
// ranges are the caller's check.
int validate_format(const char *text);

// Publishes the "SetRate" reply of seq with result ret on the client: 0 (also
// when the publish fails, which is logged), -1 without publishing when the
// client is not in OVRA2_HEARTBEAT. type and tag_type are not used.
int report_rate_set_return(mqtt_ovra2_var_t *client, const char *type, int tag_type, int seq, int ret);

// Adds "rate" (check_rate_support: 0, 1 or 2) to every device object of
// "dev_class"[]."devs"[] whose "vendor" and "model" have a tariff model and
// that has no "rate" yet (keys case-sensitive). The same object, changed in
// place; NULL for NULL.
cJSON *update_dev_rate_info(cJSON *dev_info);
