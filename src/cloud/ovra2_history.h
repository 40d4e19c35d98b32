// The offline store of a cloud-link client: reports that could not be sent
// while the link was down, replayed once it is back.
// Not built yet: pending.cpp holds the defaults (no store; nothing is kept
// or replayed, said once in the log).
#pragma once

#include "cloud/ovra2_client.h"

void init_offline_db_table(mqtt_ovra2_var_t *var, const char *station_id);
// The publish result, -1 when not sent.
int report_all_dev_data_with_history(mqtt_ovra2_var_t *var);
// 0 sent and acknowledged (or nothing to send), -1 not.
int report_all_dev_history_data(mqtt_ovra2_var_t *var);
