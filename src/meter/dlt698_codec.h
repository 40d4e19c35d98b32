// DL/T 698.45 frames: the GET-Request-Normal of one object attribute
// (OAD) in a client APDU inside a link frame, the reply's checks (HCS, FCS,
// the server address), the Get-Response-Normal and the decoding of its
// data into values. Reading only, over the serial handle of
// dlt_transport.h.
//
// Link frame: 68, L (2 bytes, low first: the bytes from offset 1 to the end
// of the FCS), control, address type ((n - 1) & 0x0F), the server address
// (n bytes, the last written byte first), the client address, HCS (2
// bytes, low first, over bytes 1 .. 5 + n), the APDU, FCS (over bytes 1 ..
// L - 2), 16. The check sequences are the FCS-16 of RFC 1662. A request
// goes out with four 0xFE in front; a reply may carry up to four.
//
// Values: the reply's values go into 8-byte slots of the caller's buffer,
// int64_t when the block's pos is 0 (an unsigned 32-bit value keeps its
// value), double (the value over 10^pos) for pos 1 to 5. An array or
// structure gives its elements in order up to the block's data_len (0: the
// buffer size / 4 for pos 0, / 8 otherwise, at least 1) and stops at the
// first element that is not a number type or does not fit its slot. A
// block with pos above 5 decodes nothing (the decoding fails with -1); the
// program log says so once per block.
#pragma once

#include <cstdint>

#include "meter/dlt_transport.h"
#include "meter/proto_dlt698.h"

constexpr int DLT698_VALUE_SIZE = 8;  // bytes of one value slot

// ---- APDU records ------------------------------------------------------------
// Named after the standard's ASN.1 types. Decoded records point into the
// received frame and own nothing.

typedef struct OAD {
  uint16_t objId;
  uint8_t attrIdChara;
  uint8_t attrElemIdx;
} OAD_t;

typedef struct GetRequestNormal {
  uint8_t prioInvID;  // PIID
  OAD_t objDescr;
} GetRequestNormal_t;

typedef enum : int { GET_Request_PR_NOTHING = 0, GET_Request_PR_getRequestNormal = 1 } GET_Request_PR;
typedef struct GET_Request {
  GET_Request_PR present;
  union {
    GetRequestNormal_t getRequestNormal;
  } choice;
} GET_Request_t;

typedef enum : int { Client_APDU_PR_NOTHING = 0, Client_APDU_PR_getRequest = 1 } Client_APDU_PR;
typedef struct Client_APDU {
  Client_APDU_PR present;
  union {
    GET_Request_t getRequest;
  } choice;
  int has_timeTag;  // always 0: no time tag is sent
} Client_APDU_t;

typedef enum : int { Get_Result_PR_NOTHING = 0, Get_Result_PR_dar = 1, Get_Result_PR_data = 2 } Get_Result_PR;
typedef struct Get_Result {
  Get_Result_PR present;
  union {
    uint8_t dar;  // the DAR code of an error answer
    struct {
      const uint8_t *buf;  // the Data, to the end of the APDU
      int size;
    } data;
  } choice;
} Get_Result_t;

typedef struct A_ResultNormal {
  OAD_t objDescr;
  Get_Result_t getResult;
} A_ResultNormal_t;

typedef struct GetResponseNormal {
  uint8_t piidACD;
  A_ResultNormal_t a_ResultNormal;
} GetResponseNormal_t;

typedef enum : int { GET_Response_PR_NOTHING = 0, GET_Response_PR_getResponseNormal = 1 } GET_Response_PR;
typedef struct GET_Response {
  GET_Response_PR present;
  union {
    GetResponseNormal_t getResponseNormal;
  } choice;
} GET_Response_t;

typedef enum : int { Server_APDU_PR_NOTHING = 0, Server_APDU_PR_getResponse = 1 } Server_APDU_PR;
typedef struct Server_APDU {
  Server_APDU_PR present;
  union {
    GET_Response_t getResponse;
  } choice;
} Server_APDU_t;

// One decoded primitive.
typedef struct dlt698_scalar {
  int32_t sval;
  uint32_t uval;
  uint8_t is_signed;  // the type tag was a signed type
  uint8_t valid;      // set when decoding starts
} dlt698_scalar_t;

// The bytes written (4, 6, 7, 8), or -1 for a missing record, one not of the
// normal kind, or too little room.
int encode_oad(const OAD_t *oad, uint8_t *buf, int size);
int encode_get_request_normal(const GetRequestNormal_t *req, uint8_t *buf, int size);
int der_encode_GET_Request(const GET_Request_t *req, uint8_t *buf, int size);
int der_encode_Client_APDU(const Client_APDU_t *apdu, uint8_t *buf, int size);
// 0, or -1.
int decode_oad(const uint8_t *buf, int size, OAD_t *oad);
int decode_get_result(const uint8_t *buf, int size, Get_Result_t *result);
int decode_get_response_normal(const uint8_t *buf, int size, GetResponseNormal_t *resp);
// size, or -1.
int ber_decode_Server_APDU(const uint8_t *buf, int size, Server_APDU_t *apdu);
// Nothing to free: the record points into the frame.
void dlt698_asn_free_Server_APDU(Server_APDU_t *apdu);

// ---- frames ------------------------------------------------------------------

extern const uint16_t dlt698_fcstab[256];
// The frame check sequence of count bytes ("123456789" gives 0x906E).
uint16_t dlt698_crc16(const uint8_t *data, int count);

// The request frame (without the 0xFE preamble) for addr, PIID piid & 0x3F
// and oad into buf: its length, or -1 for a missing argument, an address
// length of 0 or above 16, or a frame that does not fit.
int dlt698_pack_get_request(const dlt698_addr_t *addr, uint8_t piid, const dlt698_oad_t *oad, uint8_t *buf,
                            int size);

// The frame's length L + 2, or -1 (shorter than 12 bytes, or no 0x68 first),
// -3 (length or end byte), -4 (header longer than the frame), -5 (HCS), -6
// (FCS), -7 (another server address; only checked when addr is given).
int dlt698_frame_check(const uint8_t *frame, int len, const dlt698_addr_t *addr);

// Results of dlt698_analysis (the data decoding's own failures are -1 to -4
// as well).
enum : int {
  DLT698_AN_FRAME = -1,     // the frame check failed
  DLT698_AN_APDU = -2,      // the APDU does not decode
  DLT698_AN_NOT_OURS = -3,  // not a GetResponseNormal, or another OAD
  DLT698_AN_DAR = -4,       // the meter answered with a DAR
  DLT698_AN_NO_DATA = -5,   // no data
};

// Checks a whole frame (no preamble) against addr and decodes its values
// for block into values (size bytes): their number, or a code above.
int dlt698_analysis(const dlt698_poll_info_t *block, const uint8_t *frame, int len, const dlt698_addr_t *addr,
                    void *values, int size);

// Receives one frame into buf (at most four 0xFE skipped before it; the
// frame starts at buf[0]): its length, or the number of bytes that arrived
// (a read's negative result when the first failed); *pre_len (when given)
// is the number of 0xFE skipped once the whole frame came.
int dlt698_get_ack(dlt698_hd_t *hd, uint8_t *buf, int size, int *pre_len);

// Results of dlt698_read_data.
enum : int {
  DLT698_READ_TX_FAILED = -1,  // bad argument, frame not built or send failed
  DLT698_READ_SHORT = -3,      // fewer than 13 bytes came back
  DLT698_READ_NO_VALUES = -7,  // the reply passed the checks but gave no value (a DAR among them)
  DLT698_READ_REJECTED = -8,   // the reply failed the frame check
};

// One read transaction of block from the meter at addr. reply_cb, when
// given, is called with the checked frame and ctx. The number of values,
// or a DLT698_READ_* code; a missing or bad reply whose last read ended in
// a timeout gives 0. *dar, when given, is set to 1 when the meter answered
// with a DAR (the object is not there; the result is -7), else 0. The
// handle's PIID advances (1 .. 63) past every request sent.
int dlt698_read_data(dlt698_hd_t *hd, const dlt698_addr_t *addr, dlt698_raw_cb_t reply_cb, void *ctx,
                     const dlt698_poll_info_t *block, void *values, int size, int *dar = nullptr);

// piid = value & 0x3F; -1 for a null handle, else 0.
int dlt698_set_piid(dlt698_hd_t *hd, uint16_t value);
// Hooks with every transmission (preamble included) and every reply as it
// came; nothing for a null handle.
void dlt698_set_raw_send_callback(dlt698_hd_t *hd, dlt698_raw_cb_t cb, void *ctx);
void dlt698_set_raw_receive_callback(dlt698_hd_t *hd, dlt698_raw_cb_t cb, void *ctx);

// ---- small codecs ------------------------------------------------------------
void dlt698_write_u16_le(uint8_t *p, uint16_t v);
uint16_t dlt698_read_u16_le(const uint8_t *p);
uint32_t dlt698_read_u32_be(const uint8_t *p);
int32_t dlt698_read_s32_be(const uint8_t *p);
// (byte & 0x0F) + 1.
int dlt698_sa_len_from_feature(uint8_t feature);
// 0 when the frame's server address (sa, sa_len bytes) has the configured
// length and equals the configured bytes in reverse order, else -1.
int dlt698_addr_match(const uint8_t *sa, int sa_len, const dlt698_addr_t *addr);
// The value of a hexadecimal digit, or -1.
int dlt698_char_to_nibble(char c);
// The text (even length, digits only / hexadecimal pairs) into out; the
// number of bytes, or -1.
int dlt698_parse_addr_bcd(const char *text, uint8_t *out, int size);
int dlt698_parse_addr_hex(const char *text, uint8_t *out, int size);
