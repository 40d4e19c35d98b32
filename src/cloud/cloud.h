// Services of the cloud platform link that the start-up calls.
#pragma once

struct mqtt_ovra2_client_s;  // a cloud client
typedef struct mqtt_ovra2_client_s mqtt_ovra2_var_t;

// Starts the management MQTT client ("/app/config/dp_mqtt.json", thread
// "mqtt_task_dp").
void mqtt_dp_start(void);
// Creates and registers the cloud client of a station id ("mqtt_ovra2" or
// "mqtt_stactrl"); the client, or nullptr.
mqtt_ovra2_client_s *mqtt_ovra2_client_init(const char *station_id);
// Starts the client's session and its thread "mqtt_task_<station id>";
// nothing for nullptr.
void mqtt_ovra2_start(mqtt_ovra2_client_s *client);
