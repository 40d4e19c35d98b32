// Services of the serial, CAN and BMS channels that the start-up calls:
// the registration of this library's protocol families, and the BMS binary
// flow's MQTT server side (option -m).
#pragma once

#include "settings/process.h"

// Registers the families of this library in the tag database: CAN (9),
// custom frames (14), YD/T 1363 (15), UPS (7), the BMS binary flow (8) and
// the IEC 104 client (13), each in its proto_<family>.h with its channel
// function, and fills the meter library's serial-handle seams. Start-up,
// before the device configuration loads and the channel threads run.
void fieldbus_register_channel_functions(void);

// Loads "/app/config/bmser_ipc_bin.json" and creates the binary-flow MQTT
// session from the broker settings; the client, or nullptr on failure.
north_mqtt_client_s *north_mqtt_client_init(north_mqtt_param *param);
// Starts the session and the thread "mqttCycleTask"; nothing for nullptr.
void mqtt_north_start(north_mqtt_client_s *client);
// Stops "mqttCycleTask" and ends the session; nothing for nullptr. The
// process stop, before the tag database stops.
void mqtt_north_stop(north_mqtt_client_s *client);
// Frees a stopped client; nothing for nullptr.
void mqtt_north_free(north_mqtt_client_s *client);
