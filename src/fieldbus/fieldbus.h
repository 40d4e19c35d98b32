// Services of the serial, CAN and BMS channels that the start-up calls:
// the BMS binary flow's MQTT server side (option -m).
#pragma once

#include "settings/process.h"

// Loads "/app/config/bmser_ipc_bin.json" and creates the binary-flow MQTT
// session from the broker settings; the client, or nullptr on failure.
north_mqtt_client_s *north_mqtt_client_init(north_mqtt_param *param);
// Starts the session and the thread "mqttCycleTask"; nothing for nullptr.
void mqtt_north_start(north_mqtt_client_s *client);
