// Sharing of the grid and transformer meter readings between the cabinets
// of a group over a raw-Ethernet channel: one cabinet polls a shared meter
// and broadcasts each block, the others store what it sends.
#pragma once

#include <cstdint>

#include "meter/proto_modbus.h"
#include "tagdb/tag.h"

struct RAW_SOCK;  // an open raw-Ethernet channel

// Opens the channel "<group>-<name>" on the interface; nullptr on failure.
RAW_SOCK *protocol_Init_with_group(const char *ifname, const char *group, const char *channel_name);
// Closes and frees it (nullptr: nothing); 0.
int raw_config_deinit(RAW_SOCK *sock);
// The cabinet-group string, the group of every raw-Ethernet channel.
const char *get_cnt_id(void);

// 1 when an interval block of the channel belongs to a shared meter (a
// meter of child type "GRID" or "TRAS_LV"), else 0.
int contain_meter(channel_t *chan);
// The receiver of the readings another cabinet shares; -1 when it gives up.
int net_get_modbus_task(channel_t *chan);
// Sends one shared block; 0 or -1.
int modbus_broadcast(RAW_SOCK *sock, int slave, modbus_poll_info_t *block, const uint8_t *data, int len);
// Starts and stops the watcher "check_bdcast" of the channel; 0.
int check_broadcast_data_start(channel_t *chan);
int check_broadcast_data_stop(channel_t *chan);
// 1 while another cabinet broadcasts the channel's meter data, else 0.
int get_is_rx_broadcast_data(void);
