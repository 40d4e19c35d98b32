// The Modbus channel: one call opens the channel's transport, then serves
// the queued writes, polls the interval blocks that are due and one
// round-robin block per pass, and stores what it reads; it ends (closing
// everything) after six failures in a row, on an operating-system I/O
// error, or when another cabinet polls the channel's shared meter.
#pragma once

#include "modbus/modbus.h"
#include "tagdb/tag.h"

// The channel function of "modbus_tcp", "modbus_rtu" and "modbus_rtu_rcrc";
// -2 in every case, after closing what it opened.
int modbus_channel(channel_t *chan);

// Serves the queued writes, waiting wait_ms for the first: 0 none pending
// or all taken done, -1 woken with an empty list (a coalesced write; not a
// failure), -3 a write failed, -4 a read-back failed.
int check_write(modbus_t *ctx, channel_t *chan, int wait_ms);

// Writes one queued point: 0 done, -1 a failed transaction, a refused
// function code or unit; -3 no register rule and no device adapter; or the
// adapter's result.
int modbus_write_tag(modbus_t *ctx, tag_t *tag);

// The index of the device's system tag of that name, from slot 1 on; -1.
int find_tag_id_by_dev_and_node(device_t *dev, const char *name);

// Keep copies of the last frame sent and received in the channel's
// send_buf/recv_buf (pointer and size always agree; empty on a failed copy).
void modbus_raw_send_callback(modbus_t *ctx, const uint8_t *frame, int length, void *channel);
void modbus_raw_receive_callback(modbus_t *ctx, const uint8_t *frame, int length, void *channel);

// Registers the families of this library in the tag database: Modbus (its
// channel function with the shared-meter receiver before it), DL/T 645
// (its channel function, "NetGetDltTask" started after the first call) and
// DL/T 698.45 (template records, devices and channels; its channel function
// is not built yet). Start-up, before the device configuration loads and
// the channel threads run.
void meter_register_channel_functions(void);
