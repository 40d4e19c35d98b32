// The BMS binary-flow channel (protocol type 8, "bmser_bin"): another
// process of the controller publishes BMS data on the local MQTT broker as
// binary-flow packets (bmser_pack.h); the channel subscribes to the reply
// topics of its devices, decodes every block into the tags of the interval
// block that starts at the same sub id, and sends each queued tag write as
// a Set packet. It does not poll.
//
// Topics, gateway serial number first, then the device's "addr":
//   "ipc/<sn>/bms/<addr>/bcudata/GetResp/binaryFlow"  subscribed: reports
//   "ipc/<sn>/bms/<addr>/bcudata/SetResp/binaryFlow"  subscribed: write replies (decoded alike)
//   "ipc/<sn>/bms/<addr>/bcudata/Set/binaryFlow"      published: tag writes
//
// On this side every sub id is a 16-bit slot: sub id s of a block starting
// at s0 begins at content byte 2 * (s - s0), and a 32-bit value takes two.
//
// Threads: reports are decoded on the session's delivery thread, writes are
// sent from the channel thread; they share the tags and the client, which
// the channel thread frees only after the session has stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fieldbus/bmser_pack.h"
#include "platform/mqtt_session.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag.h"

// What the client hands its block callback: the block being reported and
// the channel.
struct cb_s {
  const block_data *proto_data = nullptr;
  channel_t *top = nullptr;
};

typedef int (*bmser_report_fn)(cb_s *p);

// One client session of the channel.
struct bmser_protocol {
  char ip[16] = {};  // the broker host, cut to 15 characters
  int port = 0;
  bmser_report_fn data_report = nullptr;
  mqtt_session_t *mqtt = nullptr;
  cb_s cb_par;
};

// The gateway serial number: the run of letters and digits after the last
// "sn = " of "/app/config/fac.ini", read once per process; the built-in
// default (bmser_default_gw_sn) when the file gives none.
const char *bmser_protocol_get_gw_sn();
// The serial number path holds, as above; "" when it gives none.
std::string bmser_read_gw_sn(const std::string &path);
// The serial number used when fac.ini gives none: the process setting
// "bmser_default_gw_sn" of proto_sys.json, "VB0000000001" without it.
std::string bmser_default_gw_sn();
// Forgets the serial number read, so the next call reads fac.ini again. Tests only.
void bmser_gw_sn_reset_for_test();

// A client for the broker (no login, QoS 0, keep-alive 10 s) whose
// received blocks go to data_report with top; NULL when the session cannot
// be made.
bmser_protocol *new_bmser_protocol(const char *ip, int port, bmser_report_fn data_report, channel_t *top);
// Subscribes the device's GetResp and SetResp topics: the second result (0 success).
int bmser_protocol_add_dev(bmser_protocol *bmser, const char *dev_no);
// The session's start result; -1000 for NULL.
int bmser_protocol_start(bmser_protocol *bmser);
// Publishes the packet on the Set topic of device address dev_no: the publish result.
int bmser_protocol_send_pack(bmser_protocol *this_p, const char *dev_no, const uint8_t *pack, int len);
// Disconnects and frees; 0.
int delete_bmser_protocol(bmser_protocol *bmser);

// The session's receive callback: validates the packet and hands each
// block that lies inside its payload to the client's callback (the walk
// ends at a block that runs past the payload, keeping those before).
int bmser_handle_message(void *user_data, mqtt_message_t *message);

// Decodes one reported block into the tags of every interval block of the
// channel with its block id and start sub id. 0, or -1 for a tag of
// unknown type (the rest of that report is skipped).
int bmser_data_report(cb_s *p);

// The write value of the queued tag copy, less its offset and divided by
// its scale, cut toward zero, big-endian in 2 (U16, S16) or 4 (U32, S32)
// bytes; a number beyond the type's range is held at its limit (ERR line).
// The number of bytes; 0 for BIT16, -1 for FLOAT, other types, a NaN or
// infinite quotient, or a buffer under 4 bytes.
int tag_to_bmser_buff(const tag_t *tag, uint8_t *buff, int max_len);

// Sends the tag copy's write as a one-block Set packet with the next
// transaction number (one counter per process, from 0x12345678). 0 once
// the packet is handed to the session (no SetResp is awaited); -3 the type
// cannot be written, -1 no block, -2 no packet.
int bmser_write_tag(bmser_protocol *bmser, const tag_t *tag);

// The channel function: -1 when the client cannot be made or started, -3
// after a failed write; 0 when the channel thread is stopped.
int bmser_bin_channel(channel_t *channel);
// The idle variant for a host naming "bmser_lib": logs every 3 s, serves
// nothing; returns only when the channel thread is stopped.
int bmser_bin_lib_channel(channel_t *channel);
// Picks the variant by the channel's broker host.
channel_fn bmser_select_channel(channel_t *channel);
