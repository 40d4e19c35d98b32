// Sharing of the grid and transformer meter readings between the cabinets
// of a group over a raw-Ethernet channel: one cabinet polls a shared meter
// and broadcasts each block, the others store what it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "meter/proto_modbus.h"
#include "tagdb/tag.h"

struct RAW_SOCK;  // an open raw-Ethernet channel

// Opens the channel "<group>-<name>" on the interface; nullptr on failure.
RAW_SOCK *protocol_Init_with_group(const char *ifname, const char *group, const char *channel_name);
// Closes and frees it (nullptr: nothing); 0.
int raw_config_deinit(RAW_SOCK *sock);
// The cabinet-group string, the group of every raw-Ethernet channel.
const char *get_cnt_id(void);

// A shared meter: a meter of child type "GRID" or "TRAS_LV".
bool is_shared_meter(const device_t *dev);
// 1 when an interval block of the channel belongs to a shared meter, else 0.
int contain_meter(channel_t *chan);

// The receiver of the readings another cabinet shares, run by the channel
// thread before every polling call: 0 at once for a channel without a
// shared meter; else it stores the accepted payloads into the meters'
// tags and returns -1 once more than "ch_broadcast_timeout" seconds passed
// without one (or the group channel cannot be opened, or the channel
// stops), and the channel polls.
int net_get_modbus_task(channel_t *chan);

// Sends one shared block read from the slave: the payload is the block's
// index and the data length (16 bits each, least significant byte first),
// the slave address and the data, each register least significant byte
// first. 0, or -1 when it cannot be sent (also for a block too long for
// any receiver to accept).
int modbus_broadcast(RAW_SOCK *sock, int slave, modbus_poll_info_t *block, const uint8_t *data, int len);

// The watcher "check_bdcast" of a polling channel: it counts the payloads
// a cabinet of lower MAC address shares for the channel's meters. Start
// resets the channel's count; 0, -2 when the thread cannot be created.
// Stop returns once the watcher ended (within a tenth of a second); 0.
int check_broadcast_data_start(channel_t *chan);
int check_broadcast_data_stop(channel_t *chan);
// 1 while another cabinet shares the channel's meter readings, else 0.
int get_channel_rx_broadcast_data(const channel_t *chan);
// 1 while another cabinet shares the meter readings of any channel, else 0.
int get_is_rx_broadcast_data(void);

// One meter of a channel: its slave address and its own interval blocks
// in list order.
struct meter_dev_poll_t {
  uint8_t addr = 0;
  device_t *dev = nullptr;
  std::vector<modbus_poll_info_t *> poll;
  int poll_num = 0;
};
// The meter table of the channel, one entry per meter in device order; the
// number of entries, -1 when the channel has no meter, -2 when memory runs
// out.
int find_modbus_meter_dev_poll(channel_t *chan, std::vector<meter_dev_poll_t> *table);
// The meters of the channel (their slave addresses and devices); their number.
int find_meter_sum(channel_t *chan, std::vector<meter_dev_poll_t> *table);
// Fills in the interval blocks of the entry's meter; their number.
int new_dev_poll(channel_t *chan, meter_dev_poll_t *entry);
void delete_dev_poll(meter_dev_poll_t *entry);

namespace vb::meter {

// Bytes of a block's data as polled: two per register, one per bit.
int shared_block_bytes(const modbus_poll_info_t *blk);
// Payload bytes a frame of the channel name can carry (a receiver takes
// bodies of at most 257 bytes).
int shared_payload_room(std::size_t name_len);
// The payload of a block (index, slave, data as polled, len bytes) into
// out (5 + len bytes); its length.
int shared_payload_build(const modbus_poll_info_t *blk, int slave, const uint8_t *data, int len, uint8_t *out);
// The block of the table a received payload is for: its slave is a shared
// meter of the table, its index names one of that meter's interval blocks
// and its data length is that block's and fits the payload. nullptr
// otherwise, with the rule it broke in *why.
modbus_poll_info_t *shared_payload_block(const std::vector<meter_dev_poll_t> &table, const uint8_t *payload,
                                         int len, device_t **dev, const char **why);
// Decodes an accepted payload into its block's tags as if polled; 0.
int shared_payload_store(modbus_poll_info_t *blk, const uint8_t *payload);

}  // namespace vb::meter
