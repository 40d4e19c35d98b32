// Time-of-use tariff tables held in meters: the model descriptions of
// "/app/config/rate_fig.json" (frames as hexadecimal templates with
// placeholders), and the engine that fills them from a table, exchanges them
// on the meter's own bus (borrowed under the channel's bus lock) and parses
// the replies back into a table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/utils.h"

// ---- the tariff table ---------------------------------------------------------
// The meter's own tariff numbers: they go into a frame unchanged.
enum RATE_TYPE {
  RATE_TYPE_NON = 0,
  RATE_YTPE_SHARP = 1,
  RATE_YTPE_PEAK = 2,
  RATE_YTPE_FLAT = 3,
  RATE_YTPE_VALLEY = 4,
  RATE_YTPE_DEEP_VALLEY = 5,
};

// One time segment of a day: its start time and tariff.
struct tags_matrix_Node {
  int hour;
  int min;
  int type;  // RATE_TYPE
};

// One period (or day table): its segments and the start month and day.
struct tags_matrix_row {
  tags_matrix_Node *Node;  // calloc'd, Node_num entries
  int Node_num;
  int mon;
  int day;
};

// A meter's table. rows are calloc'd; whoever fills them (rate_cfg_read, the
// cloud command) is answered by the caller freeing each row's Node, then
// rows.
struct tags_matrix {
  char dev_no[32];
  tags_matrix_row *rows;
  int row_num;
  char passwd[64];  // never filled, never sent, never logged
};

// Frees every row's segments and the rows (not the record); row_num 0.
void rate_matrix_free_rows(tags_matrix *matrix);

// ---- the model descriptions ---------------------------------------------------
// Width and byte order of a value in a word-encoded frame.
enum DATA_RATE_ORDER {
  RATE_ORDER_ERROR = -1,
  RATE_ORDER_A = 0,
  RATE_ORDER_B,
  RATE_ORDER_AB,
  RATE_ORDER_BA,
  RATE_ORDER_ABCD,
  RATE_ORDER_DCBA,
  RATE_ORDER_BADC,
  RATE_ORDER_CDAB,
  RATE_ORDER_ABCDEFGH,
  RATE_ORDER_GHEFCDAB,
  RATE_ORDER_BADCFEHG,
  RATE_ORDER_HGFEDCBA,
  RATE_ORDER_MAX,
};
extern const char *const rate_order_string[RATE_ORDER_MAX];

enum rate_message_node_type {
  RATE_MSG_NODE_NON = 0,      // a zone or row string that does not parse
  RATE_MSG_NODE_TEXT = 1,     // literal hexadecimal text
  RATE_MSG_NODE_TZ_MON = 2,   // "zone<n>_MON"
  RATE_MSG_NODE_TZ_DAY = 3,   // "zone<n>_DAY"
  RATE_MSG_NODE_TF_HOUR = 4,  // "row<r>_col<c>_HOUR"
  RATE_MSG_NODE_TF_MIN = 5,   // "row<r>_col<c>_MIN"
  RATE_MSG_NODE_TF_MODE = 6,  // "row<r>_col<c>_MODE"
  RATE_MSG_NODE_PASSWD = 7,   // "PASSWD": contributes nothing
  RATE_MSG_NODE_645_CR = 8,   // "645_CR": DL/T 645 sum of the frame so far
  RATE_MSG_NODE_645_TAB = 9,  // "tab645_<n>": day-table number of zone n
  RATE_MSG_NODE_RTU_CRC = 10, // "md_rtu_crc...": Modbus RTU CRC of the frame so far
};

// One placeholder or literal of a frame template.
struct rate_message_node {
  rate_message_node_type type = RATE_MSG_NODE_NON;
  struct {
    struct {
      int row = 0;  // row, zone or table index
      int col = 0;  // segment index
    } time;
    std::string message;  // the literal text (RATE_MSG_NODE_TEXT)
  } data;
};

// One frame of an operation: 0 sent ("send_..."), 1 received ("read_...").
struct rate_dev_message {
  std::vector<rate_message_node> nodes;
  int type = 0;
};

// One meter model of the file.
struct rate_dev_cfg {
  std::string vendor;
  std::string model;
  std::string agreement;  // "DLT645": DL/T 645 values and sum; else words and the RTU CRC
  int delay_time = 0;     // ms a reply is awaited
  DATA_RATE_ORDER protocol = RATE_ORDER_ERROR;
  int read_en = 0;
  int write_en = 0;
  int adapter[6] = {};
  std::vector<rate_dev_message> read;
  std::vector<rate_dev_message> write;
};

// The models in file order, for the life of the process. Filled before the
// channels and the cloud link start, read without a lock afterwards.
extern std::vector<rate_dev_cfg> rate_cfg_head;

// Loads "/app/config/rate_fig.json" into rate_cfg_head (replacing what it
// held): 0, or -1 when the file cannot be read, is no JSON or no array.
int get_rate_cfg(void);

// 2 reading and writing allowed, 1 reading only, 0 reading not allowed, -1
// no such model (or a NULL argument). The first matching model counts.
int check_rate_support(const char *vendor, const char *mode);

// Writes / reads the meter's table through the model of its device template.
// 0 done; -1 no such device; -2 no model (read: or reading not allowed); -3
// not allowed (write) or no memory; 1 a value outside the table or its
// field, a reply that does not fit, no open bus; 2 a frame text that gives
// no bytes or is too long; 3 the bus write failed; 4 no reply, or a reply
// that differs or fails its check.
int rate_cfg_write(const char *dev_no, tags_matrix *matrix);
int rate_cfg_read(const char *dev_no, tags_matrix *matrix);

// The segment (row, col), or NULL when there is none.
tags_matrix_Node *get_matrix_Node(int row, int col, tags_matrix *matrix);

// ---- values, checksums, hexadecimal text ----------------------------------------
// Append the text of a value: 0, 1 when it does not fit the order's field
// (nothing appended), -1 out of memory.
int value_mode_transition(brelox_buff *buf, int value, DATA_RATE_ORDER order);
int value_mode_transition_645(brelox_buff *buf, int value, DATA_RATE_ORDER order);
// Decode the value at the start of text; the characters consumed. The
// caller makes sure that many characters are there (rate_value_width).
int hex_to_value(const char *text, int *value, DATA_RATE_ORDER order);
int hex_to_value_645(const char *text, int *value, DATA_RATE_ORDER order);
// Characters a word-encoded value of the order takes.
int rate_value_width(DATA_RATE_ORDER order);
// The word of the first four characters; the same byte-swapped; the DL/T 645
// byte of the first two characters (less 0x33, its digits read decimally).
uint16_t get_data_short(const char *text);
uint16_t get_data_short_reverse(const char *text);
uint16_t get_data_short_645(const char *text);
// The DL/T 645 sum of the bytes from the first 68 (on a byte boundary) to the
// end of the text, as two upper-case digits and a terminator; "" when the
// text has no 68.
void calculate_crc_645(const char *text, char *out);
// The Modbus RTU CRC of the text's bytes: four lower-case digits, low byte
// first, and a terminator.
void get_rtu_crc_string(const char *text, char *out);
// CRC-16/MODBUS (initial 0xFFFF, reflected polynomial 0xA001).
uint16_t modbus_crc16(const uint8_t *bytes, int len);
// n bytes as upper-case hexadecimal, three characters each with sep when it
// is not 0; no terminator.
void rate_GEN_ARRHEX2ASIC(const uint8_t *bytes, char *text, int n, char sep);
DATA_RATE_ORDER get_RATE_ORDER_by_string(const char *name);
int hex_char_to_value(char c);
// An even-length hexadecimal text as bytes: their count, -1 for an odd length.
int hexstr_to_bytes(const char *text, uint8_t *out);

namespace vb::rate {

// Replaces rate_cfg_head by the models of a rate_fig.json text (the loader
// behind get_rate_cfg, also for the fuzzer): 0 or -1 as get_rate_cfg.
int load_rate_cfg_text(const char *text);

// Parses a received text by one read template into matrix (sized from the
// model's read templates): 0, or 1 when the text does not fit.
int parse_read_texts(const rate_dev_cfg &cfg, const std::vector<std::string> &texts, tags_matrix *matrix);

}  // namespace vb::rate
