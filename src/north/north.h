// Services of the northbound station interfaces that the start-up calls.
#pragma once

struct iec104_slave_s;  // the IEC 104 slave record

// Loads "/app/config/north/iec104_north_map.json" and creates the slave;
// the record, or nullptr when the map cannot be loaded.
iec104_slave_s *iec104_server_init(void);
// Starts the thread "Iec104Task"; refuses nullptr with
// "param is NULL or server init err task return!".
void iec104_server_start(iec104_slave_s *slave);
// Loads the station MQTT map and settings and starts the station MQTT
// channels and the thread "n_mqtt_loop"; 0, or -1.
int common_north_mqtt_Init(void);
// Starts the north-link watchdog "monitor_north"; 0, or -1.
int create_monitor_north_connect_status_task(void);
// Loads the custom north node map into the root's northdevs.
void north_cloud_load_nodemap(const char *path);

// One station MQTT channel as the network LED sees it.
struct mqt_north_channel_s {
  int enable;     // 1: enabled
  char addr[64];  // broker host name or address
};
// The state of the station MQTT interface.
struct mqt_north_var_s {
  int channel_cnt;
  mqt_north_channel_s channel[8];
};
// The station MQTT interface's state; never nullptr.
const mqt_north_var_s *get_mqt_north_var(void);
