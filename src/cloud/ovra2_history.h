// The offline store of a cloud-link client: reports that could not be sent
// while the link was down, replayed once it is back.
#pragma once

#include "cloud/ovra2_client.h"

void init_offline_db_table(mqtt_ovra2_var_t *var, const char *station_id);
// The publish result, -1 when not sent.
int report_all_dev_data_with_history(mqtt_ovra2_var_t *var);
// Keeps one device report text ("SubTelemetry", which becomes
// "ContinueData" in place) as a row: 0 stored, -1 not (no store, no
// "SubTelemetry" in the text, a second row in the same second, the table
// full).
int saving_publish_error_data(mqtt_ovra2_var_t *var, const char *text);
// Replays the oldest row: 0 sent and acknowledged (the row is deleted) or
// nothing to send, -1 not (no store, the store cannot be read, not sent or
// not acknowledged in cond_wait_sec: the row stays).
int report_all_dev_history_data(mqtt_ovra2_var_t *var);

// The platform acknowledged a "SubTelemetry" report / a "ContinueData"
// replay (the delivery thread): the waiting report or replay counts it,
// also when it arrives while the publish is still running.
void history_ack_subtelemetry(mqtt_ovra2_var_t *var);
void history_ack_continue(mqtt_ovra2_var_t *var);
