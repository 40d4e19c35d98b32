// The UPS channel: short text commands over the serial handle of
// fieldbus/serial_handle.h, each answered with a line of blank-separated
// fields after a leading marker character. A read tag takes one field of
// its command's answer ("num": a decimal number, "bits": one bit of an
// eight-character '0'/'1' field, bit 7 first); a write sends its command,
// the value appended when the rule asks, and succeeds on "ACK".
#pragma once

#include <cstdint>
#include <string_view>

#include "fieldbus/proto_ups.h"
#include "fieldbus/serial_handle.h"
#include "tagdb/tag.h"

inline constexpr int UPS_MAX_FIELDS = 30;
inline constexpr int UPS_WRITE_CMD_MAX = 31;  // characters of a write command
inline constexpr int UPS_ANSWER_BUFF = 200;

// The fields of an answer: the text after its first character split at
// every blank (two blanks in a row give an empty field), the last field
// keeping the line end. count is 0 for an answer of one character or none.
struct ups_fields {
  std::string_view field[UPS_MAX_FIELDS];
  int count = 0;
  bool overflow = false;  // text remained after the 30th field (ignored)
};
ups_fields ups_split_fields(std::string_view answer);

// The value of a tag's field by its rule. False (with a log line naming
// the tag) when the field does not give one: a "num" field that does not
// read as a finite number, a "bits" field shorter than 8 characters or
// whose character is not '0' or '1', a bit_pos outside 0-7, another kind.
bool ups_field_value(const ups_up_info_t &rule, std::string_view field, const char *tag_name, tag_value_t *out);

// Stores the answer rx_str to command cmd of the channel's interval block
// number poll_index into the device's read-only tags of that block: a tag
// whose field number is not below the field count ("TAG:%s, index warning,
// index=%d") or whose field gives no value keeps its value. 0.
int ups_update_tags(device_t *dev, int poll_index, const char *cmd, const char *rx_str);

// The write command of a tag into out (UPS_WRITE_CMD_MAX + 1 bytes): the
// rule's command, the pending write value appended when need_par is
// non-zero (an integer tag as a decimal integer, a double tag with one
// decimal: "T" and 2.26 give "T2.3"), cut to 31 characters. False (nothing
// to send, logged) without a rule or for a value that is not a finite number.
bool ups_write_command(const tag_t &tag, char *out);

// Sends the tag's write command with ups_write: its rc (0 "ACK", -2 no
// "ACK" or no answer, -3 receive failure, -1 send failure or nothing to send).
vb::fieldbus::xfer_result ups_write_tag(ups_hd_t *hd, tag_t *tag);

// Waits up to time_out ms for a queued write, then serves every write
// already queued: 0 when all were served or none was queued (a wake-up that
// finds the list empty counts no error); -3 after a failed write, which
// ends the round (the tag's state_code is 1, area 100 has its failure line).
int ups_check_write(ups_hd_t *hd, channel_t *channel, int time_out);

// The channel function of the UPS (7): -1 when it gives up (init failed, a
// system I/O error, more than 5 failures in a row) or the thread stops.
int ups_channel(channel_t *channel);
