// The management sub-session of a cloud-link client (its own session to
// the platform's device-management side) and its periodic tasks.
// Not built yet: pending.cpp holds the defaults (no sub-session is made,
// said once in the log).
#pragma once

#include <cstdint>

#include "cloud/ovra2_client.h"

// 0 made (var->dp set), -1 not.
int mqtt_ovra2_dp_init(mqtt_ovra2_var_t *var);
// Starts the sub-session's session.
void mqtt_dp_session_start(mqtt_dp_var_t *dp);
// Stops and frees a sub-session (nullptr allowed).
void destory_mqtt_dp_var(mqtt_dp_var_t *dp);
// Tasks of the client's cycle, with the current epoch second.
void mqtt_dp_lc_info_task(mqtt_dp_var_t *dp, int64_t now);
void mqtt_dp_config_task(mqtt_dp_var_t *dp, int64_t now);
void mqtt_hardware_monitor_task(mqtt_dp_var_t *dp, int64_t now);
