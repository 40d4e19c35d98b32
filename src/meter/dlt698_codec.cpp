/*
 * Builds a DL/T 698.45 read request for one object attribute, sends it over the serial handle and
 * turns the reply into 8-byte value slots. A transaction runs one way: pack, flush, send, receive
 * one frame, check it, decode the APDU, compare the OAD, extract the values. Each stage relies on
 * the one before it, so the frame check has to pass before an offset computed from frame bytes is
 * used by the decoders. Decoded records keep pointers into the receive buffer, which must outlive
 * them. The state carried between transactions is the handle's PIID and hooks, plus a process-wide
 * set of blocks already reported for a bad pos.
 */
#include "meter/dlt698_codec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "common/codec.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;

namespace {

constexpr uint8_t kStart = 0x68;
constexpr uint8_t kEnd = 0x16;
constexpr uint8_t kPreamble = 0xFE;
constexpr int kMaxPreamble = 4;
constexpr uint8_t kCtrlRequest = 0x43;  // client to server, client initiated, user data
constexpr uint8_t kGetRequest = 0x05;
constexpr uint8_t kGetResponse = 0x85;
constexpr uint8_t kNormal = 0x01;
constexpr uint8_t kResultDar = 0x00;
constexpr uint8_t kResultData = 0x01;
constexpr int kMinFrame = 12;  // shortest frame the check looks at
constexpr int kMinReply = 13;  // shortest reply a transaction decodes
constexpr int kApduScratch = 64;
constexpr int kRequestBuf = 128;
constexpr int kReplyBuf = 512;
// The highest index of kScale in dlt698_store_scalar; the two must change together, or the
// division reads past the table.
constexpr int kMaxPos = 5;

// Data type tags.
constexpr uint8_t kArray = 1;
constexpr uint8_t kStructure = 2;
constexpr uint8_t kDoubleLong = 5;
constexpr uint8_t kDoubleLongUnsigned = 6;
constexpr uint8_t kInteger = 15;
constexpr uint8_t kLong = 16;
constexpr uint8_t kUnsigned = 17;
constexpr uint8_t kLongUnsigned = 18;

// A frame trace headed "[name]->dir(n):", 16 bytes a line, at the most
// verbose level.
void trace_frame(const dlt698_hd_t *hd, const char *dir, const uint8_t *p, int n) {
  // The level is tested first so that no hex text is built when tracing is off. The n test also
  // takes care of a receive that failed with 0 or a negative result.
  if (g_proto_log_level < LOG_DEBUG || n <= 0) return;
  PROTO_LOG(LOG_DEBUG, "[%s]->%s(%d):", hd->name, dir, n);
  hex_trace_lines(p, n, [](const char *line) { PROTO_LOG(LOG_DEBUG, "%s", line); });
}

// Reads until count bytes are in or a read gives nothing; the bytes read,
// or the failed read's result when none came.
int rx_full(dlt698_hd_t *hd, uint8_t *buf, int count) {
  // One read may give fewer bytes than asked for: with count 22, reads of 10 and 12 complete it. A
  // result below count tells the caller that the line went quiet or failed, and the partial bytes
  // stay in buf.
  int got = 0;
  while (got < count) {
    const int n = dlt698_rx(hd, buf + got, count - got);
    if (n <= 0) return got > 0 ? got : n;
    got += n;
  }
  return got;
}

// Only wake-up bytes came (count of them, the last possibly another
// byte): the buffer holds that many 0xFE, as far as it has room; their
// number.
int preamble_only(uint8_t *buf, int size, int count) {
  // The wake-up bytes were read over each other at buf[0], so they are rebuilt here for the trace
  // and the receive hook. A stray byte that ended the run is lost: FE FE 41 comes back as two
  // 0xFE.
  if (count > size) count = size;
  std::memset(buf, kPreamble, static_cast<std::size_t>(count));
  return count;
}

uint32_t oad_number(const dlt698_oad_t &o) {
  // The casts come before the shifts because a uint16_t promotes to int, where an oi of 0x8000 or
  // more shifted by 16 would leave the positive range. Example: oi 0x2000, attr 2, index 0 gives
  // 0x20000200.
  return static_cast<uint32_t>(o.oi) << 16 | static_cast<uint32_t>(o.attr) << 8 | o.index;
}

// A block with more decimal places than there are divisors decodes
// nothing; said once per block.
void refuse_pos(const dlt698_poll_info_t *block) {
  static std::mutex mu;
  static std::set<const dlt698_poll_info_t *> told;
  {
    // The set is shared by every thread that decodes, hence the lock; it is released before the
    // log call. Blocks are remembered by address, so a different block later placed at the same
    // address is not reported again.
    std::lock_guard lk(mu);
    if (!told.insert(block).second) return;
  }
  PROTO_LOG(LOG_ERR, "dlt698 oad=0x%08x: pos %d above %d, its values are not decoded", oad_number(block->oad),
            block->pos, kMaxPos);
}

// One primitive at buf (size bytes, tag first) into *out: the bytes it
// took, or -1 for a tag that is not decoded here or a value cut short.
int dlt698_parse_primitive(const uint8_t *buf, int size, dlt698_scalar_t *out) {
  *out = dlt698_scalar_t{};
  // Set before anything is checked, so it does not show that decoding worked; the return value
  // does.
  out->valid = 1;
  if (size < 1) return -1;
  const uint8_t *v = buf + 1;
  // The bytes after the tag. Each case compares its width with this before reading, so a value cut
  // off by the end of the APDU gives -1 instead of a read past it.
  const int room = size - 1;
  switch (buf[0]) {
    case kDoubleLong:
      if (room < 4) return -1;
      out->sval = dlt698_read_s32_be(v);
      out->is_signed = 1;
      return 5;
    case kDoubleLongUnsigned:
      if (room < 4) return -1;
      out->uval = dlt698_read_u32_be(v);
      return 5;
    case kInteger:
      if (room < 1) return -1;
      out->sval = static_cast<int8_t>(v[0]);
      out->is_signed = 1;
      return 2;
    case kLong:
      if (room < 2) return -1;
      // The two bytes are joined as an int and the narrowing brings the sign back: FF 9C is 65436
      // as an int and -100 as int16_t.
      out->sval = static_cast<int16_t>(v[0] << 8 | v[1]);
      out->is_signed = 1;
      return 3;
    case kUnsigned:
      if (room < 1) return -1;
      out->uval = v[0];
      return 2;
    case kLongUnsigned:
      if (room < 2) return -1;
      out->uval = static_cast<uint16_t>(v[0] << 8 | v[1]);
      return 3;
    default:
      // The width of an unknown type is not known here, so the caller cannot step over it and has
      // to stop.
      return -1;
  }
}

// The value into slot index of values (size bytes): int64_t for pos 0, the
// value over 10^pos as a double for pos 1..5. 0, or -1 when the slot does
// not fit.
int dlt698_store_scalar(const dlt698_scalar_t &s, int pos, int index, void *values, int size) {
  static constexpr double kScale[] = {1, 10, 100, 1000, 10000, 100000};
  // The slot must fit as a whole: with size 20, indexes 0 and 1 are stored and index 2 is refused,
  // since it would need 24 bytes.
  if (pos < 0 || pos > kMaxPos || (index + 1) * DLT698_VALUE_SIZE > size) return -1;
  // Widening to 64 bits lets both kinds share one path without loss: an unsigned 0xFFFFFFFF stays
  // 4294967295 and does not turn into -1.
  const int64_t v = s.is_signed ? static_cast<int64_t>(s.sval) : static_cast<int64_t>(s.uval);
  uint8_t *slot = static_cast<uint8_t *>(values) + index * DLT698_VALUE_SIZE;
  if (pos == 0) {
    // Copied bytewise because values is an untyped buffer with no promised alignment. The slot
    // does not record its type; a reader has to know the block's pos to tell int64_t from double.
    std::memcpy(slot, &v, sizeof v);
  } else {
    const double d = static_cast<double>(v) / kScale[pos];
    std::memcpy(slot, &d, sizeof d);
  }
  return 0;
}

// The elements of an array or structure: as many as decode and fit, up to
// its count and most; how many were stored.
int dlt698_collect_scalars(const uint8_t *data, int size, int pos, int most, void *values, int vsize) {
  // The caller has made sure that at least two bytes are there. Example with pos 1: 01 02 12 00 64
  // 12 00 C8 is an array of two unsigned 16-bit values; at goes 2, 5, 8 and the slots receive 10.0
  // and 20.0.
  const int count = data[1];
  int at = 2, stored = 0;
  while (stored < count && stored < most) {
    dlt698_scalar_t s;
    const int used = dlt698_parse_primitive(data + at, size - at, &s);
    // Elements follow each other without offsets, so after one that does not decode the start of
    // the next is unknown. Those stored so far are kept; if the very first fails, the result is 0.
    if (used < 0 || dlt698_store_scalar(s, pos, stored, values, vsize) != 0) break;
    at += used;
    ++stored;
  }
  return stored;
}

// The Data of a reply (data, size bytes) into values: the number stored,
// or -1 (missing argument, no data, pos below 0 or above 5), -2 (an array
// or structure without its count), -3 (the one value does not fit), -4 (the
// one value does not decode).
int dlt698_extract_data_value(const dlt698_poll_info_t *block, const uint8_t *data, int size, void *values,
                              int vsize) {
  // A negative pos is refused silently here, while one above the limit goes on to be logged.
  if (block == nullptr || data == nullptr || values == nullptr || size <= 0 || block->pos < 0) return -1;
  if (block->pos > kMaxPos) {
    refuse_pos(block);
    return -1;
  }
  // For pos 0 this limit can exceed the number of slots: 64 bytes give 16 elements but hold 8
  // values. The size check in dlt698_store_scalar then ends the loop at the ninth.
  int most = block->data_len != 0 ? block->data_len : vsize / (block->pos <= 0 ? 4 : 8);
  if (most < 1) most = 1;
  if (data[0] == kArray || data[0] == kStructure) {
    if (size < 2) return -2;
    return dlt698_collect_scalars(data, size, block->pos, most, values, vsize);
  }
  dlt698_scalar_t s;
  // Bytes behind the single value are ignored; the data run to the end of the APDU, so other
  // fields may follow it.
  if (dlt698_parse_primitive(data, size, &s) < 0) return -4;
  if (dlt698_store_scalar(s, block->pos, 0, values, vsize) != 0) return -3;
  return 1;
}

}  // namespace

// One entry for each value of the index byte. The table and the shift direction in dlt698_crc16
// belong together.
const uint16_t dlt698_fcstab[256] = {
    0x0000, 0x1189, 0x2312, 0x329b, 0x4624, 0x57ad, 0x6536, 0x74bf,
    0x8c48, 0x9dc1, 0xaf5a, 0xbed3, 0xca6c, 0xdbe5, 0xe97e, 0xf8f7,
    0x1081, 0x0108, 0x3393, 0x221a, 0x56a5, 0x472c, 0x75b7, 0x643e,
    0x9cc9, 0x8d40, 0xbfdb, 0xae52, 0xdaed, 0xcb64, 0xf9ff, 0xe876,
    0x2102, 0x308b, 0x0210, 0x1399, 0x6726, 0x76af, 0x4434, 0x55bd,
    0xad4a, 0xbcc3, 0x8e58, 0x9fd1, 0xeb6e, 0xfae7, 0xc87c, 0xd9f5,
    0x3183, 0x200a, 0x1291, 0x0318, 0x77a7, 0x662e, 0x54b5, 0x453c,
    0xbdcb, 0xac42, 0x9ed9, 0x8f50, 0xfbef, 0xea66, 0xd8fd, 0xc974,
    0x4204, 0x538d, 0x6116, 0x709f, 0x0420, 0x15a9, 0x2732, 0x36bb,
    0xce4c, 0xdfc5, 0xed5e, 0xfcd7, 0x8868, 0x99e1, 0xab7a, 0xbaf3,
    0x5285, 0x430c, 0x7197, 0x601e, 0x14a1, 0x0528, 0x37b3, 0x263a,
    0xdecd, 0xcf44, 0xfddf, 0xec56, 0x98e9, 0x8960, 0xbbfb, 0xaa72,
    0x6306, 0x728f, 0x4014, 0x519d, 0x2522, 0x34ab, 0x0630, 0x17b9,
    0xef4e, 0xfec7, 0xcc5c, 0xddd5, 0xa96a, 0xb8e3, 0x8a78, 0x9bf1,
    0x7387, 0x620e, 0x5095, 0x411c, 0x35a3, 0x242a, 0x16b1, 0x0738,
    0xffcf, 0xee46, 0xdcdd, 0xcd54, 0xb9eb, 0xa862, 0x9af9, 0x8b70,
    0x8408, 0x9581, 0xa71a, 0xb693, 0xc22c, 0xd3a5, 0xe13e, 0xf0b7,
    0x0840, 0x19c9, 0x2b52, 0x3adb, 0x4e64, 0x5fed, 0x6d76, 0x7cff,
    0x9489, 0x8500, 0xb79b, 0xa612, 0xd2ad, 0xc324, 0xf1bf, 0xe036,
    0x18c1, 0x0948, 0x3bd3, 0x2a5a, 0x5ee5, 0x4f6c, 0x7df7, 0x6c7e,
    0xa50a, 0xb483, 0x8618, 0x9791, 0xe32e, 0xf2a7, 0xc03c, 0xd1b5,
    0x2942, 0x38cb, 0x0a50, 0x1bd9, 0x6f66, 0x7eef, 0x4c74, 0x5dfd,
    0xb58b, 0xa402, 0x9699, 0x8710, 0xf3af, 0xe226, 0xd0bd, 0xc134,
    0x39c3, 0x284a, 0x1ad1, 0x0b58, 0x7fe7, 0x6e6e, 0x5cf5, 0x4d7c,
    0xc60c, 0xd785, 0xe51e, 0xf497, 0x8028, 0x91a1, 0xa33a, 0xb2b3,
    0x4a44, 0x5bcd, 0x6956, 0x78df, 0x0c60, 0x1de9, 0x2f72, 0x3efb,
    0xd68d, 0xc704, 0xf59f, 0xe416, 0x90a9, 0x8120, 0xb3bb, 0xa232,
    0x5ac5, 0x4b4c, 0x79d7, 0x685e, 0x1ce1, 0x0d68, 0x3ff3, 0x2e7a,
    0xe70e, 0xf687, 0xc41c, 0xd595, 0xa12a, 0xb0a3, 0x8238, 0x93b1,
    0x6b46, 0x7acf, 0x4854, 0x59dd, 0x2d62, 0x3ceb, 0x0e70, 0x1ff9,
    0xf78f, 0xe606, 0xd49d, 0xc514, 0xb1ab, 0xa022, 0x92b9, 0x8330,
    0x7bc7, 0x6a4e, 0x58d5, 0x495c, 0x3de3, 0x2c6a, 0x1ef1, 0x0f78,
};

uint16_t dlt698_crc16(const uint8_t *data, int count) {
  uint16_t fcs = 0xFFFF;
  // Takes one byte a step: the low byte of the running value, mixed with the data byte, picks the
  // entry, and the rest moves down by eight bits. The start value and the final inversion are part
  // of the check sequence, so both ends must use them; no bytes at all give 0.
  for (int i = 0; i < count; ++i) fcs = static_cast<uint16_t>((fcs >> 8) ^ dlt698_fcstab[(fcs ^ data[i]) & 0xFF]);
  return static_cast<uint16_t>(fcs ^ 0xFFFF);
}

// ---- small codecs --------------------------------------------------------------

void dlt698_write_u16_le(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t dlt698_read_u16_le(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t dlt698_read_u32_be(const uint8_t *p) {
  // Each byte is widened before its shift, as a top byte of 0x80 or more shifted by 24 would not
  // fit an int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

int32_t dlt698_read_s32_be(const uint8_t *p) { return static_cast<int32_t>(dlt698_read_u32_be(p)); }

int dlt698_sa_len_from_feature(uint8_t feature) { return (feature & 0x0F) + 1; }

int dlt698_addr_match(const uint8_t *sa, int sa_len, const dlt698_addr_t *addr) {
  if (sa == nullptr || addr == nullptr || sa_len != addr->len) return -1;
  // The frame carries the address last byte first: configured bytes 12 34 56 match 56 34 12 on the
  // line. The length was compared before, which keeps both indexes inside their arrays.
  for (int i = 0; i < sa_len; ++i)
    if (sa[i] != addr->bytes[sa_len - 1 - i]) return -1;
  return 0;
}

int dlt698_char_to_nibble(char c) { return tj::hex_nibble(c); }

int dlt698_parse_addr_hex(const char *text, uint8_t *out, int size) {
  if (text == nullptr || out == nullptr) return -1;
  const std::size_t n = std::strlen(text);
  // An odd digit count is refused instead of padded, and a negative size counts as no room. Twelve
  // digits need six bytes in out.
  if (n == 0 || n % 2 != 0 || n / 2 > static_cast<std::size_t>(size < 0 ? 0 : size)) return -1;
  return tj::hex_text_bytes(text, n, out);
}

int dlt698_parse_addr_bcd(const char *text, uint8_t *out, int size) {
  if (text == nullptr) return -1;
  // Decimal digits read as hexadecimal pairs are already BCD, so "1234" becomes 0x12 0x34 and the
  // hexadecimal parser can do the rest. An empty text passes this loop and is refused there.
  for (const char *c = text; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return -1;
  return dlt698_parse_addr_hex(text, out, size);
}

// ---- APDU records ----------------------------------------------------------------

int encode_oad(const OAD_t *oad, uint8_t *buf, int size) {
  if (oad == nullptr || buf == nullptr || size < 4) return -1;
  // The object identifier goes high byte first, unlike the length and check sequences of the link
  // frame, which go low byte first.
  buf[0] = static_cast<uint8_t>(oad->objId >> 8);
  buf[1] = static_cast<uint8_t>(oad->objId);
  buf[2] = oad->attrIdChara;
  buf[3] = oad->attrElemIdx;
  return 4;
}

int encode_get_request_normal(const GetRequestNormal_t *req, uint8_t *buf, int size) {
  if (req == nullptr || buf == nullptr || size < 6) return -1;
  buf[0] = kNormal;
  buf[1] = req->prioInvID;
  return encode_oad(&req->objDescr, buf + 2, size - 2) < 0 ? -1 : 6;
}

int der_encode_GET_Request(const GET_Request_t *req, uint8_t *buf, int size) {
  // The encoders nest: each writes its own leading bytes and hands the rest of the buffer down, so
  // the minimum sizes grow by layer from 4 to 6, 7 and 8.
  if (req == nullptr || buf == nullptr || req->present != GET_Request_PR_getRequestNormal || size < 7) return -1;
  buf[0] = kGetRequest;
  return encode_get_request_normal(&req->choice.getRequestNormal, buf + 1, size - 1) < 0 ? -1 : 7;
}

int der_encode_Client_APDU(const Client_APDU_t *apdu, uint8_t *buf, int size) {
  if (apdu == nullptr || buf == nullptr || apdu->present != Client_APDU_PR_getRequest || size < 8) return -1;
  // The inner call fills bytes 0 to 6. For PIID 1 and OAD 0x2000, 2, 0 the whole APDU is 05 01 01
  // 20 00 02 00 00.
  if (der_encode_GET_Request(&apdu->choice.getRequest, buf, size) < 0) return -1;
  buf[7] = 0x00;  // no time tag
  return 8;
}

int decode_oad(const uint8_t *buf, int size, OAD_t *oad) {
  if (buf == nullptr || oad == nullptr || size < 4) return -1;
  oad->objId = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
  oad->attrIdChara = buf[2];
  oad->attrElemIdx = buf[3];
  return 0;
}

int decode_get_result(const uint8_t *buf, int size, Get_Result_t *result) {
  if (buf == nullptr || result == nullptr || size < 1) return -1;
  *result = Get_Result_t{};
  if (buf[0] == kResultDar) {
    if (size < 2) return -1;
    result->present = Get_Result_PR_dar;
    result->choice.dar = buf[1];
    return 0;
  }
  // Data follow the choice byte; a meter that leaves the byte out starts
  // them at once.
  const int skip = buf[0] == kResultData ? 1 : 0;
  result->present = Get_Result_PR_data;
  result->choice.data.buf = buf + skip;
  result->choice.data.size = size - skip;
  return 0;
}

int decode_get_response_normal(const uint8_t *buf, int size, GetResponseNormal_t *resp) {
  // The choice byte, PIID-ACD, the OAD and at least the result byte.
  if (buf == nullptr || resp == nullptr || size < 7) return -1;
  resp->piidACD = buf[1];
  if (decode_oad(buf + 2, size - 2, &resp->a_ResultNormal.objDescr) != 0) return -1;
  // Offset 6 follows from the choice byte, the PIID-ACD and the four OAD bytes. The choice byte
  // itself was tested by the caller.
  return decode_get_result(buf + 6, size - 6, &resp->a_ResultNormal.getResult);
}

int ber_decode_Server_APDU(const uint8_t *buf, int size, Server_APDU_t *apdu) {
  if (buf == nullptr || apdu == nullptr || size < 2) return -1;
  *apdu = Server_APDU_t{};
  // Returning size keeps a well-formed answer of another kind apart from a damaged one:
  // dlt698_analysis sees the unset present and reports not ours, while -1 becomes an APDU error.
  if (buf[0] != kGetResponse) return size;  // another service: present stays NOTHING
  apdu->present = Server_APDU_PR_getResponse;
  GET_Response_t &get = apdu->choice.getResponse;
  if (buf[1] != kNormal) return size;
  get.present = GET_Response_PR_getResponseNormal;
  return decode_get_response_normal(buf + 1, size - 1, &get.choice.getResponseNormal) == 0 ? size : -1;
}

void dlt698_asn_free_Server_APDU(Server_APDU_t *) {}

// ---- frames ------------------------------------------------------------------------

int dlt698_pack_get_request(const dlt698_addr_t *addr, uint8_t piid, const dlt698_oad_t *oad, uint8_t *buf,
                            int size) {
  if (addr == nullptr || oad == nullptr || buf == nullptr || addr->len == 0 || addr->len > sizeof addr->bytes)
    return -1;
  Client_APDU_t req{};
  req.present = Client_APDU_PR_getRequest;
  req.choice.getRequest.present = GET_Request_PR_getRequestNormal;
  GetRequestNormal_t &normal = req.choice.getRequest.choice.getRequestNormal;
  // Six bits carry the PIID, so the two upper bits of the byte are sent as 0.
  normal.prioInvID = static_cast<uint8_t>(piid & 0x3F);
  normal.objDescr = OAD_t{oad->oi, oad->attr, oad->index};
  uint8_t apdu[kApduScratch];
  const int apdu_len = der_encode_Client_APDU(&req, apdu, sizeof apdu);
  if (apdu_len < 0) return -1;

  const int n = addr->len;
  // L counts everything but the start and end bytes: length 2, control 1, address type 1, client
  // address 1, HCS 2 and FCS 2 make the 9. With a 6-byte address and the 8-byte APDU, L is 23 and
  // the frame has 25 bytes.
  const int l = apdu_len + n + 9;
  if (l + 2 > size) return -1;
  buf[0] = kStart;
  dlt698_write_u16_le(buf + 1, static_cast<uint16_t>(l));
  buf[3] = kCtrlRequest;
  buf[4] = static_cast<uint8_t>((n - 1) & 0x0F);
  for (int i = 0; i < n; ++i) buf[5 + i] = addr->bytes[n - 1 - i];
  buf[5 + n] = addr->ca;
  // Needs bytes 1 to 5 + n in place. The FCS below covers this field and the APDU too, so it has
  // to be computed last.
  dlt698_write_u16_le(buf + 6 + n, dlt698_crc16(buf + 1, n + 5));
  std::memcpy(buf + 8 + n, apdu, static_cast<std::size_t>(apdu_len));
  dlt698_write_u16_le(buf + l - 1, dlt698_crc16(buf + 1, l - 2));
  buf[l + 1] = kEnd;
  return l + 2;
}

int dlt698_frame_check(const uint8_t *frame, int len, const dlt698_addr_t *addr) {
  if (frame == nullptr || len < kMinFrame || frame[0] != kStart) {
    PROTO_LOG(LOG_DEBUG, "dlt698 check start error, len=%d", len);
    return -1;
  }
  const int l = dlt698_read_u16_le(frame + 1);
  // Bytes beyond the end byte are tolerated, since len may be larger than the frame. This test
  // must come before the checks below, which read at offsets derived from L.
  if (l + 2 > len || frame[l + 1] != kEnd) {
    PROTO_LOG(LOG_DEBUG, "dlt698 check length error, L=%d, len=%d", l, len);
    return -3;
  }
  const int n = dlt698_sa_len_from_feature(frame[4]);
  // The HCS ends at offset n + 7 and the FCS starts at L - 1, so the first must lie below the
  // second. Without this test a wrong address length would send the HCS read outside the frame. An
  // empty APDU passes: n 6 with L 15.
  if (n + 7 >= l - 1) {
    PROTO_LOG(LOG_DEBUG, "dlt698 check header error, sa_len=%d, L=%d", n, l);
    return -4;
  }
  if (dlt698_crc16(frame + 1, n + 5) != dlt698_read_u16_le(frame + 6 + n)) {
    PROTO_LOG(LOG_DEBUG, "dlt698 check hcs error");
    return -5;
  }
  if (dlt698_crc16(frame + 1, l - 2) != dlt698_read_u16_le(frame + l - 1)) {
    PROTO_LOG(LOG_DEBUG, "dlt698 check fcs error");
    return -6;
  }
  if (addr != nullptr && dlt698_addr_match(frame + 5, n, addr) != 0) {
    PROTO_LOG(LOG_DEBUG, "dlt698 check server address error");
    return -7;
  }
  return l + 2;
}

int dlt698_analysis(const dlt698_poll_info_t *block, const uint8_t *frame, int len, const dlt698_addr_t *addr,
                    void *values, int size) {
  if (block == nullptr) return DLT698_AN_FRAME;
  const int flen = dlt698_frame_check(frame, len, addr);
  if (flen < 0) return DLT698_AN_FRAME;
  // The APDU lies between the HCS and the FCS.
  const int n = dlt698_sa_len_from_feature(frame[4]);
  const uint8_t *apdu = frame + n + 8;
  // Leaves out the FCS and end byte (3) and the header up to the HCS (n + 8). For a frame of 25
  // bytes with a 6-byte address, 25 - 3 - 14 gives 8.
  const int apdu_len = flen - 3 - (n + 8);
  Server_APDU_t rec;
  if (ber_decode_Server_APDU(apdu, apdu_len, &rec) < 0) return DLT698_AN_APDU;
  if (rec.present != Server_APDU_PR_getResponse ||
      rec.choice.getResponse.present != GET_Response_PR_getResponseNormal)
    return DLT698_AN_NOT_OURS;
  const A_ResultNormal_t &res = rec.choice.getResponse.choice.getResponseNormal.a_ResultNormal;
  // The OAD ties a reply to its request; the PIID is decoded but not compared. Without this test a
  // late answer for another block would be stored as this block's values.
  if (res.objDescr.objId != block->oad.oi || res.objDescr.attrIdChara != block->oad.attr ||
      res.objDescr.attrElemIdx != block->oad.index) {
    PROTO_LOG(LOG_DEBUG, "dlt698 reply oad=0x%04x%02x%02x, asked 0x%08x", res.objDescr.objId,
              res.objDescr.attrIdChara, res.objDescr.attrElemIdx, oad_number(block->oad));
    return DLT698_AN_NOT_OURS;
  }
  if (res.getResult.present == Get_Result_PR_dar) {
    PROTO_LOG(LOG_DEBUG, "dlt698 oad=0x%08x answered with dar %u", oad_number(block->oad), res.getResult.choice.dar);
    return DLT698_AN_DAR;
  }
  if (res.getResult.present != Get_Result_PR_data || res.getResult.choice.data.size <= 0) return DLT698_AN_NO_DATA;
  return dlt698_extract_data_value(block, res.getResult.choice.data.buf, res.getResult.choice.data.size, values,
                                   size);
}

int dlt698_get_ack(dlt698_hd_t *hd, uint8_t *buf, int size, int *pre_len) {
  if (pre_len != nullptr) *pre_len = 0;
  if (hd == nullptr || buf == nullptr || size < 3) return 0;
  // A single byte is read first because the frame's length is unknown until L has arrived.
  int r = dlt698_rx(hd, buf, 1);
  if (r <= 0) return r;
  // Up to four 0xFE wake the line before a frame; each is read over by the
  // next byte, so the frame starts at buf[0].
  int pre = 0;
  while (buf[0] == kPreamble && pre < kMaxPreamble) {
    ++pre;
    if (dlt698_rx(hd, buf, 1) <= 0) return preamble_only(buf, size, pre);
  }
  // A fifth 0xFE also ends up here, since the loop stops after four. These short counts make
  // dlt698_read_data report a short reply.
  if (buf[0] != kStart) return pre > 0 ? preamble_only(buf, size, pre) : 1;
  r = rx_full(hd, buf + 1, 2);
  if (r < 2) return 1 + (r > 0 ? r : 0);
  const int need = dlt698_read_u16_le(buf + 1) + 2;
  // The rest of an oversized frame stays unread on the line; dlt698_read_data flushes before its
  // next request.
  if (need > size) return 3;
  const int got = need > 3 ? rx_full(hd, buf + 3, need - 3) : 0;
  if (got < need - 3) return 3 + (got > 0 ? got : 0);
  if (pre_len != nullptr) *pre_len = pre;
  // An L of 0 makes need 2 although three bytes were read, so the count is raised to what is in
  // buf.
  return need < 3 ? 3 : need;
}

int dlt698_read_data(dlt698_hd_t *hd, const dlt698_addr_t *addr, dlt698_raw_cb_t reply_cb, void *ctx,
                     const dlt698_poll_info_t *block, void *values, int size, int *dar) {
  if (dar != nullptr) *dar = 0;
  if (hd == nullptr || addr == nullptr || block == nullptr) return DLT698_READ_TX_FAILED;
  uint8_t frame[kRequestBuf];
  const int frame_len =
      dlt698_pack_get_request(addr, static_cast<uint8_t>(hd->piid), &block->oad, frame, sizeof frame);
  if (frame_len < 0) {
    PROTO_LOG(LOG_ERR, "[%s] dlt698 pack get request error", hd->name);
    return DLT698_READ_TX_FAILED;
  }
  (void)dlt698_flush(hd);
  uint8_t req[kRequestBuf];
  // Must hold before the copy below. A 16-byte address gives a 35-byte frame, 39 with the
  // preamble.
  if (frame_len + kMaxPreamble > kRequestBuf) return DLT698_READ_TX_FAILED;
  std::memset(req, kPreamble, kMaxPreamble);
  std::memcpy(req + kMaxPreamble, frame, static_cast<std::size_t>(frame_len));
  const int req_len = frame_len + kMaxPreamble;
  trace_frame(hd, "Tx", req, req_len);
  // Called before the send, so the hook also sees a request whose transmission then fails. Its
  // return value is not used.
  if (hd->raw_send_cb != nullptr) hd->raw_send_cb(hd, req, req_len, hd->raw_send_channel);
  if (dlt698_tx(hd, req, req_len) < 0) {
    PROTO_LOG(LOG_ERR, "[%s] send data error!", hd->name);
    return DLT698_READ_TX_FAILED;
  }

  uint8_t rx[kReplyBuf];
  int pre = 0;
  // Cleared so that an ETIMEDOUT left by an earlier call is not taken for a timeout of this reply.
  errno = 0;
  const int n = dlt698_get_ack(hd, rx, sizeof rx, &pre);
  const bool timed_out = errno == ETIMEDOUT;  // before a trace or a hook can change it
  trace_frame(hd, "Rx", rx, n);
  if (n > 0 && hd->raw_receive_cb != nullptr) hd->raw_receive_cb(hd, rx, n, hd->raw_receive_channel);

  int ret;
  // Also catches 0 and negative results from the receive, so the branches below can index rx
  // freely.
  if (n < kMinReply) {
    BUSINESS_LOG(LOG_ERR, DAS_ID_DLT698_1, nullptr, "dlt698 rx data error");
    ret = DLT698_READ_SHORT;
  } else if (dlt698_frame_check(rx, n, addr) < 0) {
    BUSINESS_LOG(LOG_ERR, DAS_ID_DLT698_1, nullptr, "dlt698 recv check error");
    ret = DLT698_READ_REJECTED;
    // What is left of a broken reply must not pass for the next one.
    dlt698_sleep_response_timeout(hd);
    (void)dlt698_flush(hd);
  } else {
    // Runs once the link checks have passed but before the OAD is compared, so it may be given a
    // valid frame that answers another request.
    if (reply_cb != nullptr) reply_cb(hd, rx, n, ctx);
    ret = dlt698_analysis(block, rx, n, addr, values, size);
    if (ret <= 0) {
      if (ret == DLT698_AN_DAR && dar != nullptr) *dar = 1;
      BUSINESS_LOG(LOG_ERR, DAS_ID_DLT698_1, nullptr, "dlt698 extract data error");
      ret = DLT698_READ_NO_VALUES;
    }
  }
  // Lets the caller tell a silent meter (0) from a bad answer (negative). A positive count is left
  // as it is.
  if (ret < 0 && timed_out) ret = 0;
  // Goes 62, 63, 1, leaving out 0. The returns above for a request that was not built or not sent
  // skip this line, so the next attempt uses the same PIID.
  hd->piid = static_cast<uint16_t>(hd->piid >= 63 ? 1 : hd->piid + 1);
  return ret;
}

int dlt698_set_piid(dlt698_hd_t *hd, uint16_t value) {
  if (hd == nullptr) return -1;
  // Masked to the range that fits a request: 64 becomes 0, and the read after that moves on to 1.
  hd->piid = static_cast<uint16_t>(value & 0x3F);
  return 0;
}

void dlt698_set_raw_send_callback(dlt698_hd_t *hd, dlt698_raw_cb_t cb, void *ctx) {
  if (hd == nullptr) return;
  // The context pointer is stored as given, so it must stay valid while the hook is set. A null cb
  // switches the hook off.
  hd->raw_send_cb = cb;
  hd->raw_send_channel = ctx;
}

void dlt698_set_raw_receive_callback(dlt698_hd_t *hd, dlt698_raw_cb_t cb, void *ctx) {
  if (hd == nullptr) return;
  hd->raw_receive_cb = cb;
  hd->raw_receive_channel = ctx;
}
