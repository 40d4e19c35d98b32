// The IEC 104 client channel: the controller as the controlling station of
// one outstation (the channel's "host:port"), on the engine's client
// (iec104/client.h). Interval poll blocks send general (iec104_id 0) or
// counter interrogations at their periods, the monitoring ASDUs reach the
// read-only tags of the devices with their common address by IOA, and
// queued writes become single commands and set-points.
//
// A write is done only when the outstation confirms it (activation
// confirmation of its type, common address and IOA): then the written value
// becomes the tag's read value and its state_code 0. A negative
// confirmation, none within iec104_confirm_timeout_ms() (settings/process.h)
// or the end of the connection fails it (state_code 1). A value the command
// cannot carry fails the write without sending.
//
// Two threads meet here: the channel thread (the channel function, the
// polls, the sends) and the engine's connection thread (the handlers). The
// connection state is read and set under connect_lock, held for nothing
// else, so the engine's thread never waits for a pass of the channel.
#pragma once

#include <cstdint>

#include "iec104/asdu.h"
#include "iec104/client.h"
#include "tagdb/tag.h"

// The channel function (protocol type 13): 0 when an established
// connection (or the attempt to make one) ended; -1 after a configuration
// or creation failure, after a 5 s pause.
int iec104_client_channel(channel_t *channel);

// Connection events (engine thread; parameter the channel): sets the
// connection state (opened 1, closed 0, STARTDT con 2, STOPDT con 1).
void iec104_ConnectionHandler(void *parameter, vb::iec104::Client &connection, vb::iec104::ClientEvent event);
// Received ASDUs (engine thread; parameter the channel): monitoring values
// into the tags, command confirmations to the writes awaiting them. true.
bool iec104_ASDUReceivedHandler(void *parameter, const vb::iec104::Asdu &asdu);

// The interrogation of one interval block when it is due: 1 sent or
// attempted, 0 not due, -1 the block has no device, the device no common
// address or the block no poll record (idx names the block in the log).
int iec104_read_poll(vb::iec104::Client &con, chunk_interv_t *chkp, int idx);
// Sends the queued writes, waiting up to msec for the first: 0 when the
// queue is drained (the wait timed out), -1 on an error that ends this
// poll (no entry after a post, a tag without rule or its device without
// common address).
int iec104_write_poll(vb::iec104::Client &con, channel_t *channel, int msec);

// The commands (cause 6, direct execute, qualifier 0): 0 when the engine
// took it for sending, -1 when it cannot be made (a value the command cannot
// carry) or is refused.
int iec104_single_cmd(vb::iec104::Client &con, int ioa, int caddr, unsigned value);
int iec104_setpoint_cmd(vb::iec104::Client &con, int ioa, int caddr, int value);
int iec104_setfloat_cmd(vb::iec104::Client &con, int ioa, int caddr, float value);
int iec104_setfloatn_cmd(vb::iec104::Client &con, int ioa, int caddr, float value);
