// The data, alarm, event-log, group and dashboard reports of a cloud-link
// client, and the change-tag and dashboard configuration they read.
// Not built yet: pending.cpp holds the defaults (nothing is sent, and each
// says so once in the log).
#pragma once

#include "cloud/ovra2_client.h"

// Tag selections of the "EMS" reports.
enum OVRA2_TAG_TYPE { OVRA2_TAG_TYPE_R = 0, OVRA2_TAG_TYPE_RW = 1 };

// ---- configuration, made at the client's creation ----
int load_changetag_config(mqtt_ovra2_var_t *var);
void init_change_report_list(mqtt_ovra2_var_t *var);
void init_pub_dev_list(mqtt_ovra2_var_t *var);

// ---- data reports ----
// The publish result, -1 when the client is not in OVRA2_HEARTBEAT.
int report_all_ems_data_by_type(mqtt_ovra2_var_t *var, const char *type, int tag_type, int seq);
void report_all_data(mqtt_ovra2_var_t *var);
// 1 when a watched status changed since the last call.
int check_tag_status_change(mqtt_ovra2_var_t *var);
// 0 reported, -1 nothing to report.
int check_change_report(mqtt_ovra2_var_t *var);
int report_pub_data(mqtt_ovra2_var_t *var);

// ---- alarm, event-log and group reports ----
int report_all_alarm(mqtt_ovra2_var_t *var, int seq);
void check_alarm_info(mqtt_ovra2_var_t *var);
int report_log_info(mqtt_ovra2_var_t *var);
void check_ems_num_change(mqtt_ovra2_var_t *var);
