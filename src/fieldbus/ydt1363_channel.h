// The YD/T 1363.3 channel: ASCII-hex frames from SOI (0x7E) to EOI (0x0D)
// with a length checksum and a frame checksum, read requests polled from the
// template's blocks and set commands built from a write block's tags, over
// the serial handle of fieldbus/serial_handle.h. Values go through the
// byte-frame codec (fieldbus/frame_codec.h) inside INFO.
//
// Frame, one byte as two upper-case hex characters (either case read):
//   SOI | VER | ADR | CID1 | CID2 (request) or RTN (answer) | LENGTH (16 bits:
//   LCHKSUM in the top 4, LENID = 2 x INFO bytes in the low 12) | INFO |
//   CHKSUM (16 bits) | EOI
// 18 + 2n characters for n INFO bytes; n is at most 2047.
#pragma once

#include <cstdint>

#include "fieldbus/proto_ydt1363.h"
#include "fieldbus/serial_handle.h"
#include "tagdb/tag.h"

inline constexpr int YDT1363_INFO_MAX_BYTES = 2047;
inline constexpr int YDT1363_MIN_FRAME = 18;

// The length checksum of a 12-bit LENID: the sum of its three nibbles,
// negated modulo 16 (LENID 0x012 gives 0xD).
uint8_t calculateLCHKSUM(uint16_t lenid);
// LCHKSUM in bits 12-15, LENID in bits 0-11.
uint16_t combineLength(uint16_t lenid, uint8_t lchksum);
// The two's complement (mod 65536) of the sum of the n characters.
uint16_t calculateCHKSUM(const uint8_t *chars, int n);

// The text of an answer's return code, as logged after "RTN: 0x%02x":
// "" for 0, "(VER error, YD/T 1363.3-2014)" for 1, ... "(other error,
// user-defined YD/T 1363.3-2014)" for 0x80-0xEF, "(unknown error, YD/T
// 1363.3-2014)" for any other code.
const char *ydt1363_rtn_text(int rtn);

// Builds the frame of info[0 .. infoLength) into frame (which holds at
// least 18 + 2 * infoLength bytes; YDT1363_FRAME_SIZE always does) and its
// length into *frameLength: 0; -1 when infoLength is negative or above 2047.
int ydt1363_createFrame(uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t cid2, const uint8_t *info, int infoLength,
                        uint8_t *frame, int *frameLength);

// Checks an answer of length characters: its size and delimiters ("Invalid
// frame format"), RTN 0 (else the RTN line), LCHKSUM ("LCHKSUM error"), an
// INFO that ends before CHKSUM ("LENID error"), CHKSUM ("CHKSUM error").
// VER, ADR and CID1 are not compared with the request. On success the INFO
// bytes go to info (which holds YDT1363_INFO_MAX_BYTES) and their count to
// *infoLength: 0; otherwise -1 with info untouched. Never reads outside
// frame[0 .. length).
int ydt1363_parseFrame(const uint8_t *frame, int length, uint8_t *info, int *infoLength);

// Builds the read request of the block (its first present item after CUSTOM
// carries the value byte) into the block's buffer and exchanges it into
// rx_buff. A block without tags ("ydt1363 period read no match read tag
// error!!!") or whose INFO would pass 2047 bytes sends nothing: rc -1,
// status protocol.
vb::fieldbus::xfer_result ydt1363_proto_read(ydt1363_hd_t *hd, proto_ydt1363_poll *poll, uint8_t *rx_buff,
                                             int rx_buff_len);

// Verifies the answer and stores the block's tags from its INFO with
// cur_ms: 0; -1 ("ydt1363 data Frame parse error!!!") when it fails its
// checks, the tags untouched. The device's online state is refreshed first
// either way. A tag whose field lies past the INFO received is skipped
// with a log line.
int extract_ydt1363_data(proto_ydt1363_poll *poll, const uint8_t *rx_buff, int rx_len, uint64_t cur_ms);

// Builds the set command of the write block that w_tag (a queued copy)
// belongs to and exchanges it. Every tag of the block lays its pending write
// value (the queued copy's for w_tag itself) into the present item its rule
// names; the CUSTOM item starts from its configured bytes at each command.
// A value that would run past its item's 2048 bytes, an INFO past 2047
// bytes or a tag without a block fails with a log line and sends nothing:
// rc -1, status protocol.
vb::fieldbus::xfer_result ydt1363_tag_write_dev(ydt1363_hd_t *hd, tag_t *w_tag, uint8_t *rx_buff, int rx_buff_len);

// Serves at most one queued write, waiting up to time_out ms for one. The
// write succeeds ("[数采]: %s 通道写 tag: %s 成功", area 93) only when the
// answer passes its checks with RTN 0: the tag good and the value taken as
// read. Otherwise the tag's state_code is 1, area 93 has "[数采]: %s 通道写
// tag: %s 失败", and -1 is returned. 0 also when nothing was queued (a
// wake-up that finds the list empty counts no error).
int ydt1363_channel_check_write(ydt1363_hd_t *hd, channel_t *channel, int time_out);

// The channel function of YD/T 1363 (15): -1 when it gives up (init failed,
// a system I/O error, more than 5 failures in a row) or the thread stops.
int ydt1363_channel(channel_t *channel);
