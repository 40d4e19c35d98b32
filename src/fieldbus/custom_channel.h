// The channel function of template-defined serial protocols ("custom", 14):
// request blocks are sent as configured (tag values laid into their bytes,
// a Modbus CRC-16 placed for "CRC16-M"), each reply is decoded into the
// reply blocks whose id is the request's id with bit 0x80 set, and a queued
// write sends the request block its tag belongs to.
//
// Everything here runs on the channel's thread; each exchange is made under
// the channel's bus lock.
#pragma once

#include <cstdint>

#include "fieldbus/proto_custom.h"
#include "fieldbus/serial_handle.h"
#include "tagdb/tag.h"

// The channel function: returns -1 when it gives up (the port could not be
// opened, a system I/O error, more than 5 failed exchanges in a row, or the
// thread is stopping), after closing the port.
int custom_channel(channel_t *chan);

// Lays the pending write values of the block's tags into its bytes (over
// with, when given, the queued copy of that tag), places the CRC-16 of
// "CRC16-M" in its last two bytes and exchanges its len bytes into rx_buff.
// polling: an unsupported tag type also goes to the business log.
vb::fieldbus::xfer_result custom_proto_read(custom_hd_t *hd, proto_custom_poll *poll, uint8_t *rx_buff,
                                            int rx_buff_len);

// Checks the reply against the block's CRC type and stores its tags at
// cur_ms (the first tag's device is marked online first): 0, or -1 when the
// CRC check refuses the reply (the tags unchanged). A tag whose bytes lie
// past rx_len (for CRC16-M: reaching into the CRC) is skipped with a log
// line.
int extract_custom_data(proto_custom_poll *poll, const uint8_t *buff, int rx_len, uint64_t cur_ms);

// Sends the request block that the queued copy w_tag belongs to (its
// other tags with their pending values) with custom_write; *p_id becomes
// the id of the blocks that take the reply. The exchange's result; rc -1
// with status io_error and err EINVAL when the tag has no request block.
vb::fieldbus::xfer_result custom_tag_write_dev(custom_hd_t *hd, tag_t *w_tag, uint32_t *p_id, uint8_t *rx_buff,
                                               int rx_buff_len);

// Serves at most one queued write, waiting up to time_out ms for one: 0 when
// none came or it was served (also when it failed: the tag's quality shows
// that); -1 when the list was empty after the wake-up.
int custom_channel_check_write(custom_hd_t *hd, channel_t *chan, int time_out);

namespace vb::fieldbus {

// The request block a tag belongs to (by its poll_list_type and
// poll_list_num), or nullptr.
proto_custom_poll *custom_tag_block(const tag_t *tag);

}  // namespace vb::fieldbus
