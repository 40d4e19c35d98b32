/*
 * Reads and writes a meter's tariff table, the start dates of its zones and the time segments of
 * its rows, by means of frame templates from a JSON file. Loading fills the shared list
 * rate_cfg_head, where a later read or write looks up the device's vendor and model. Both
 * operations turn the templates into hexadecimal texts and exchange them over the device's channel
 * under its lock. A read then walks the reply texts with the same templates to fill the table. The
 * template's byte order and its agreement decide how values are encoded and decoded.
 */
#include "meter/rate.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/json.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/tag.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/virtual_channel.h"

// get_RATE_ORDER_by_string returns the position of a name in this array as the enum value, so the
// names must stay in the order of DATA_RATE_ORDER.
const char *const rate_order_string[RATE_ORDER_MAX] = {"A",    "B",    "AB",       "BA",       "ABCD",     "DCBA",
                                                       "BADC", "CDAB", "ABCDEFGH", "GHEFCDAB", "BADCFEHG", "HGFEDCBA"};

// Loading clears and refills this list. find_model hands out pointers into it, which a reload
// makes invalid.
std::vector<rate_dev_cfg> rate_cfg_head;

namespace {

constexpr const char *kRateConfig = "/app/config/rate_fig.json";
constexpr const char *kDlt645 = "DLT645";
constexpr int kFirstTextSize = 256;
// GEN_ARRASIC2HEX reads at most this many characters of a frame text.
constexpr std::size_t kMaxFrameText = 255;
// Rounds of late bytes a line may carry after a failed exchange before the
// engine stops waiting for it to fall silent.
constexpr int kSilenceTries = 3;
// Highest row, zone, table or segment index a template may name: a table
// read is sized by them.
constexpr int kMaxTableIndex = 255;
constexpr int kSendMessage = 0;
constexpr int kReceiveMessage = 1;

// The comparison is exact. A model with another agreement text, or with none, is handled by the
// plain encoding and the Modbus CRC.
bool is_dlt645(const rate_dev_cfg &cfg) { return cfg.agreement == kDlt645; }

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Needs two readable characters. A character that is no hexadecimal digit counts as 0, so callers
// cannot learn of bad text from the result.
uint8_t byte_at(const char *text) {
  return static_cast<uint8_t>((hex_char_to_value(text[0]) << 4) | hex_char_to_value(text[1]));
}

// The bytes of a text read two characters per byte (an odd last character is
// left out).
std::vector<uint8_t> pairs_of(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // The condition i + 1 < size keeps byte_at from reading past the view, which need not end in a
  // terminator: "01034" gives the bytes 01 and 03.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(byte_at(text.data() + i));
  return out;
}

std::string upper_hex(const uint8_t *bytes, int n) {
  // The string is sized to exactly two characters a byte, because the converter writes no
  // terminator and, with separator 0, nothing between the bytes.
  std::string s(static_cast<std::size_t>(n) * 2, '\0');
  if (n > 0) rate_GEN_ARRHEX2ASIC(bytes, s.data(), n, 0);
  return s;
}

// The value's text by the order's width and arrangement, without a range
// check.
int append_words(brelox_buff *buf, uint32_t v, DATA_RATE_ORDER order) {
  // The value is cut into 16-bit halves that the four-byte orders arrange. For 0x01020304, hi is
  // 0x0102 and lo is 0x0304.
  const uint16_t lo = static_cast<uint16_t>(v & 0xFFFFu), hi = static_cast<uint16_t>(v >> 16);
  uint16_t first = 0, second = 0;
  switch (order) {
    case RATE_ORDER_ERROR:
    case RATE_ORDER_A:
      return lbuff_sprintf(buf, "%.2hx", lo);
    case RATE_ORDER_B:
      // Order B swaps the two halves of the byte: 0x12 is written as "21".
      return lbuff_sprintf(buf, "%.2hx", static_cast<uint16_t>(((lo & 0x0F) << 4) | ((lo >> 4) & 0x0F)));
    case RATE_ORDER_AB:
      return lbuff_sprintf(buf, "%.4hx", lo);
    case RATE_ORDER_BA:
      return lbuff_sprintf(buf, "%.4hx", Reverse16(lo));
    case RATE_ORDER_ABCD:
      // The low word goes first with its bytes unchanged: 0x01020304 becomes "03040102".
      first = lo, second = hi;
      break;
    case RATE_ORDER_DCBA:
      // The four bytes are written in reverse: 0x01020304 becomes "04030201". Swapping the bytes
      // within both words, as BADC does below, gives the same text.
      first = static_cast<uint16_t>(Reverse32(v) >> 16), second = static_cast<uint16_t>(Reverse32(v) & 0xFFFFu);
      break;
    case RATE_ORDER_BADC:
      first = Reverse16(lo), second = Reverse16(hi);
      break;
    case RATE_ORDER_CDAB:
      first = hi, second = lo;
      break;
    default:
      EMS_LOG(LOG_WARNING, "Unsupported byte RATE_ORDER: %d", static_cast<int>(order));
      // first and second are still 0 here, so an order without an arrangement of its own writes
      // "00000000" and keeps the eight-character width.
      break;
  }
  return lbuff_sprintf(buf, "%.4hx%.4hx", first, second);
}

// Bytes a value of the order fills (the 8-byte orders carry none).
int field_bytes(DATA_RATE_ORDER order) {
  const int w = rate_value_width(order) / 2;
  // Callers take 0 to mean that there is no range to check and no byte to encode, although the
  // text of these orders is still eight characters wide.
  return order >= RATE_ORDER_ABCDEFGH ? 0 : w;
}

// ---- the file -------------------------------------------------------------------

bool flag_of(const cJSON *j, int *out) {
  if (cJSON_IsBool(j)) {
    *out = cJSON_IsTrue(j) ? 1 : 0;
    return true;
  }
  // A string other than "true" counts as 0. A missing key or a number returns false instead, which
  // parse_model treats as a missing field.
  if (cJSON_IsString(j)) {
    *out = strcasecmp(j->valuestring, "true") == 0 ? 1 : 0;
    return true;
  }
  return false;
}

// Indexes come from the template text, so this limit caps the table a read allocates at 256 rows
// of 256 segments.
bool index_ok(int i) { return i >= 0 && i <= kMaxTableIndex; }

// Turns one template string into a placeholder or a literal. "zone0_MON" gives row 0 and the month
// type, "row1_col2_HOUR" gives row 1, segment 2 and the hour type, and a string that matches no
// keyword stays literal text.
rate_message_node parse_node(const char *s) {
  rate_message_node n;
  // Four characters and the terminator: the longest suffixes, HOUR and MODE, fill it, and the %4s
  // in the scans below keeps to that size.
  char suffix[5] = {};
  if (starts_with(s, "zone")) {
    if (std::sscanf(s, "zone%d_%4s", &n.data.time.row, suffix) == 2 && index_ok(n.data.time.row) &&
        (std::strcmp(suffix, "MON") == 0 || std::strcmp(suffix, "DAY") == 0))
      n.type = suffix[0] == 'M' ? RATE_MSG_NODE_TZ_MON : RATE_MSG_NODE_TZ_DAY;
    else
      EMS_LOG(LOG_WARNING, "Invalid zone format: %s", s);
  } else if (starts_with(s, "row") && std::strstr(s, "col") != nullptr) {
    // The suffix has passed the comparison with HOUR, MIN and MODE before its letters are used.
    // The second letter O separates HOUR and MODE from MIN, and the third letter U separates HOUR
    // from MODE.
    if (std::sscanf(s, "row%d_col%d_%4s", &n.data.time.row, &n.data.time.col, suffix) == 3 &&
        index_ok(n.data.time.row) && index_ok(n.data.time.col) &&
        (std::strcmp(suffix, "HOUR") == 0 || std::strcmp(suffix, "MIN") == 0 || std::strcmp(suffix, "MODE") == 0))
      n.type = suffix[1] == 'O' ? (suffix[2] == 'U' ? RATE_MSG_NODE_TF_HOUR : RATE_MSG_NODE_TF_MODE)
                                : RATE_MSG_NODE_TF_MIN;
    else
      EMS_LOG(LOG_WARNING, "Invalid matrix format: %s", s);
  } else if (std::strcmp(s, "PASSWD") == 0) {
    n.type = RATE_MSG_NODE_PASSWD;
  } else if (std::strcmp(s, "645_CR") == 0) {
    n.type = RATE_MSG_NODE_645_CR;
  } else if (starts_with(s, "tab645_")) {
    if (std::sscanf(s, "tab645_%d", &n.data.time.row) == 1 && index_ok(n.data.time.row))
      n.type = RATE_MSG_NODE_645_TAB;
    else
      EMS_LOG(LOG_WARNING, "Invalid zone format: %s", s);
  } else if (starts_with(s, "md_rtu_crc")) {
    n.type = RATE_MSG_NODE_RTU_CRC;
  } else {
    n.type = RATE_MSG_NODE_TEXT;
    n.data.message = s;
  }
  // A failed scan may already have stored a row or column, so both are reset for a node that was
  // refused.
  if (n.type == RATE_MSG_NODE_NON) n.data.time = {};
  return n;
}

void parse_messages(const cJSON *obj, std::vector<rate_dev_message> *out) {
  // A model without a "read" or "write" object is accepted and gets an empty message list.
  if (!cJSON_IsObject(obj)) return;
  const cJSON *member = nullptr;
  // Messages are kept in the order of the file, and exchange runs them in that order, so a reply's
  // template must come after the request it answers.
  cJSON_ArrayForEach(member, obj) {
    rate_dev_message msg;
    if (starts_with(member->string, "send_")) {
      msg.type = kSendMessage;
    } else if (starts_with(member->string, "read_")) {
      msg.type = kReceiveMessage;
    } else {
      EMS_LOG(LOG_WARNING, "Unknown key in message object: %s", member->string);
      continue;
    }
    if (!cJSON_IsArray(member)) {
      EMS_LOG(LOG_WARNING, "Expected array for message key: %s", member->string);
      continue;
    }
    int index = 0;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, member) {
      if (cJSON_IsString(item))
        msg.nodes.push_back(parse_node(item->valuestring));
      else
        EMS_LOG(LOG_WARNING, "Expected string for command: %d", index);
      ++index;
    }
    out->push_back(std::move(msg));
  }
}

// One element of the file: false when a required key is missing.
bool parse_model(const cJSON *e, rate_dev_cfg *cfg) {
  const cJSON *vendor = cJSON_GetObjectItemCaseSensitive(e, "vendor");
  const cJSON *mode = cJSON_GetObjectItemCaseSensitive(e, "mode");
  const cJSON *adapter = cJSON_GetObjectItemCaseSensitive(e, "adapter");
  const cJSON *delay = cJSON_GetObjectItemCaseSensitive(e, "delay_time");
  const cJSON *protocol = cJSON_GetObjectItemCaseSensitive(e, "protocol");
  // A missing required field ends the parse. flag_of may have stored a flag by then, but the
  // caller drops the whole record on false.
  if (!cJSON_IsString(vendor) || !cJSON_IsString(mode) || !cJSON_IsArray(adapter) || !cJSON_IsNumber(delay) ||
      !cJSON_IsString(protocol) || !flag_of(cJSON_GetObjectItemCaseSensitive(e, "read_en"), &cfg->read_en) ||
      !flag_of(cJSON_GetObjectItemCaseSensitive(e, "write_en"), &cfg->write_en))
    return false;
  cfg->vendor = vendor->valuestring;
  cfg->model = mode->valuestring;
  const cJSON *agreement = cJSON_GetObjectItemCaseSensitive(e, "agreement");
  if (cJSON_IsString(agreement)) cfg->agreement = agreement->valuestring;
  cfg->delay_time = delay->valueint;
  cfg->protocol = get_RATE_ORDER_by_string(protocol->valuestring);
  // Six entries are filled whatever the array's length: cJSON gives NULL past the end, which is no
  // number, so the rest become 0.
  for (int i = 0; i < 6; ++i) {
    const cJSON *a = cJSON_GetArrayItem(adapter, i);
    cfg->adapter[i] = cJSON_IsNumber(a) ? a->valueint : 0;
  }
  parse_messages(cJSON_GetObjectItemCaseSensitive(e, "read"), &cfg->read);
  parse_messages(cJSON_GetObjectItemCaseSensitive(e, "write"), &cfg->write);
  return true;
}

const rate_dev_cfg *find_model(const char *vendor, const char *model, bool log_each) {
  // The first entry with the same vendor and model wins, so a repeated model later in the file has
  // no effect. The pointer returned stays valid until the list is loaded again.
  for (const rate_dev_cfg &c : rate_cfg_head) {
    if (log_each) EMS_LOG(LOG_ERR, "Device config found: vendor=%s, model=%s", c.vendor.c_str(), c.model.c_str());
    if (c.vendor == vendor && c.model == model) return &c;
  }
  return nullptr;
}

// ---- building frames ----------------------------------------------------------

struct TextBuff {
  brelox_buff b{};
  bool ok = false;
  TextBuff() { ok = lbuff_init(&b, kFirstTextSize) == 0; }
  ~TextBuff() { lbuff_free(&b); }
  TextBuff(const TextBuff &) = delete;
  TextBuff &operator=(const TextBuff &) = delete;
};

// What one operation builds: the table to fill the placeholders from (NULL
// for a read, whose patterns carry the value 0), and its device for the log.
struct Build {
  const rate_dev_cfg &cfg;
  tags_matrix *matrix;
  const char *dev_no;
};

// The value a placeholder stands for: true with *v set, false when the table
// has none (only the DL/T 645 encoding then writes 0).
bool table_value(const rate_message_node &n, tags_matrix *matrix, int *v) {
  *v = 0;
  if (matrix == nullptr) return false;
  const int r = n.data.time.row;
  if (n.type == RATE_MSG_NODE_TZ_MON || n.type == RATE_MSG_NODE_TZ_DAY) {
    // The row comes from the template and the table from the caller, so a template may name a row
    // that this table lacks.
    if (r < 0 || r >= matrix->row_num || matrix->rows == nullptr) return false;
    *v = n.type == RATE_MSG_NODE_TZ_MON ? matrix->rows[r].mon : matrix->rows[r].day;
    return true;
  }
  // get_matrix_Node checks the bounds of row and segment and returns NULL for a cell outside the
  // table.
  const tags_matrix_Node *seg = get_matrix_Node(r, n.data.time.col, matrix);
  if (seg == nullptr) return false;
  *v = n.type == RATE_MSG_NODE_TF_HOUR ? seg->hour : n.type == RATE_MSG_NODE_TF_MIN ? seg->min : seg->type;
  return true;
}

// 0, or the operation's result code.
int append_value(const Build &op, const rate_message_node &n, int v, brelox_buff *buf) {
  // The model's agreement picks the encoding. Result 1 means the value does not fit the order and
  // is passed on unchanged; other failures become -3.
  const int rc = is_dlt645(op.cfg) ? value_mode_transition_645(buf, v, op.cfg.protocol)
                                   : value_mode_transition(buf, v, op.cfg.protocol);
  if (rc == 1) {
    EMS_LOG(LOG_ERR, "dev_no[%s] value %d of node [%d][%d] does not fit byte order %d, not written", op.dev_no, v,
            n.data.time.row, n.data.time.col, static_cast<int>(op.cfg.protocol));
    return 1;
  }
  if (rc != 0) {
    EMS_LOG(LOG_ERR, "Failed to allocate memory for brelox_buff");
    return -3;
  }
  return 0;
}

// Appends one node's text: 0 or the result code.
int build_node(const Build &op, const rate_message_node &n, brelox_buff *buf) {
  const bool dlt = is_dlt645(op.cfg);
  const bool reading = op.matrix == nullptr;
  int rc = 0;
  switch (n.type) {
    case RATE_MSG_NODE_NON:
      EMS_LOG(LOG_ERR, "Unknown message type");
      return 0;
    case RATE_MSG_NODE_TEXT:
      rc = lbuff_append(buf, n.data.message.data(), static_cast<int>(n.data.message.size()));
      break;
    case RATE_MSG_NODE_TZ_MON:
    case RATE_MSG_NODE_TZ_DAY:
    case RATE_MSG_NODE_TF_HOUR:
    case RATE_MSG_NODE_TF_MIN:
    case RATE_MSG_NODE_TF_MODE: {
      int v = 0;
      // A cell missing from the table stops a plain write with result 1. For DL/T 645 the write
      // goes on with v = 0.
      if (!reading && !table_value(n, op.matrix, &v) && !dlt) {
        EMS_LOG(LOG_ERR, "Failed to get matrix node [%d][%d]", n.data.time.row, n.data.time.col);
        return 1;
      }
      return append_value(op, n, v, buf);
    }
    case RATE_MSG_NODE_PASSWD:
      return 0;  // a meter's password comes from the template's literal text
    case RATE_MSG_NODE_645_CR:
      if (!dlt) return 0;
      // In a read the sum is not known yet; an encoded 0 reserves its place, and parse_text later
      // steps over the same width.
      if (reading) return append_value(op, n, 0, buf);
      {
        char cs[3];
        // The sum covers the text collected so far, so this node must follow the last byte it
        // protects and stand before the end mark.
        calculate_crc_645(buf->bufptr, cs);
        rc = lbuff_append(buf, cs, static_cast<int>(std::strlen(cs)));
      }
      break;
    case RATE_MSG_NODE_645_TAB:
      // The day-table number of a zone is a place in a DL/T 645 read pattern. In a write or under
      // another agreement the node adds nothing.
      if (!dlt || !reading) return 0;
      return append_value(op, n, 0, buf);
    case RATE_MSG_NODE_RTU_CRC:
      // The CRC is computed for plain writes. A read pattern gets nothing for this node, and
      // parse_text skips the node in the same way, so that positions still agree.
      if (dlt || reading) return 0;
      {
        char crc[5];
        get_rtu_crc_string(buf->bufptr, crc);
        rc = lbuff_append(buf, crc, 4);
      }
      break;
  }
  if (rc != 0) {
    EMS_LOG(LOG_ERR, "Failed to allocate memory for brelox_buff");
    return -3;
  }
  return 0;
}

// The texts of the messages, in order: 0 or the result code.
int build_texts(const Build &op, const std::vector<rate_dev_message> &msgs, std::vector<std::string> *texts) {
  // One text is added per message, in the same order, because exchange and parse_read_texts pair
  // messages and texts by index. The first node that fails ends the build.
  for (const rate_dev_message &m : msgs) {
    TextBuff t;
    if (!t.ok) {
      EMS_LOG(LOG_ERR, "Failed to allocate memory for brelox_buff");
      return -3;
    }
    for (const rate_message_node &n : m.nodes)
      if (const int rc = build_node(op, n, &t.b); rc != 0) return rc;
    if (op.matrix != nullptr && is_dlt645(op.cfg)) EMS_LOG(LOG_ERR, "write_hex: [%s]", t.b.bufptr);
    texts->emplace_back(t.b.bufptr, static_cast<std::size_t>(t.b.curlen));
  }
  return 0;
}

// The bytes of a frame text, refused before the bus is taken when it is
// longer than the converter reads or gives no bytes: 0 or 2.
int frame_bytes(const char *dev_no, const std::string &text, std::vector<uint8_t> *out) {
  // The converter takes the length as uint8_t, so a text of 256 characters would be passed as 0.
  // The limit has to be checked before that cast.
  if (text.size() > kMaxFrameText) {
    EMS_LOG(LOG_ERR, "Failed to convert ASCII to HEX");
    EMS_LOG(LOG_ERR, "dev_no[%s] frame text of %zu characters, at most %zu are converted", dev_no, text.size(),
            kMaxFrameText);
    return 2;
  }
  // The buffer has 128 bytes, enough for the 127 pairs of the longest text and one odd character.
  // It is cut to the converted length afterwards.
  out->assign(kMaxFrameText / 2 + 1, 0);
  const int n = GEN_ARRASIC2HEX(text.c_str(), out->data(), static_cast<uint8_t>(text.size()));
  if (n <= 0) {
    EMS_LOG(LOG_ERR, "Failed to convert ASCII to HEX");
    out->clear();
    return 2;
  }
  out->resize(static_cast<std::size_t>(n));
  return 0;
}

// ---- the bus ----------------------------------------------------------------------

// Drops what is pending on the line (an earlier request's late reply), so it
// is not taken for the answer to this frame.
void discard_pending(int fd) {
  uint8_t junk[256];
  // The timeout of 0 takes what has already arrived, and the limit on rounds keeps a line that
  // goes on sending from holding the caller here.
  for (int i = 0; i < kSilenceTries && read_data_timeout(fd, junk, sizeof junk, 0) > 0; ++i) {
  }
}

// After a failed exchange the meter may still answer: the line is left only
// once it has been silent for the reply timeout, so the channel's next
// request cannot take that late reply for its own.
void wait_line_silent(int fd, int quiet_ms) {
  uint8_t junk[256];
  int dropped = 0;
  for (int i = 0; i < kSilenceTries; ++i) {
    // Each read that brings bytes starts another wait of quiet_ms, up to kSilenceTries reads, so a
    // chattering line cannot hold the bus without end.
    const int n = read_data_timeout(fd, junk, sizeof junk, quiet_ms);
    if (n <= 0) break;
    dropped += n;
  }
  if (dropped > 0) EMS_LOG(LOG_WARNING, "%d late bytes dropped after a failed tariff exchange", dropped);
}

// The check a whole reply carries: "" when it holds, else why not.
const char *reply_check(const rate_dev_cfg &cfg, const uint8_t *b, int n) {
  // A Modbus CRC taken over a frame with its own CRC appended, low byte first, comes to 0, so the
  // reply needs no splitting.
  if (!is_dlt645(cfg)) return modbus_crc16(b, n) == 0 ? "" : "CRC mismatch";
  // Bytes ahead of the first 0x68 are skipped as leading filler and do not enter the sum.
  int start = 0;
  while (start < n && b[start] != 0x68) ++start;
  if (n - start < 3) return "no DL/T 645 frame";
  if (b[n - 1] != 0x16) return "no end mark 16";
  uint8_t sum = 0;
  // The sum runs from the first 0x68 up to the byte before the sum itself. For 68 10 78 16 it is
  // 0x68 + 0x10 = 0x78, which matches the second last byte.
  for (int i = start; i < n - 2; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  return sum == b[n - 2] ? "" : "sum mismatch";
}

// Points at the channel and the device found by find_device; neither is owned or freed here.
struct Borrowed {
  channel_t *chan = nullptr;
  device_t *dev = nullptr;
};

int find_device(const char *dev_no, Borrowed *b) {
  // The lookup result and both pointers are checked, so after a return of 0 the callers use chan
  // and dev without testing them.
  if (dev_no == nullptr || find_dev_channel_pr_by_dev_no(get_vantor_bridge_var(), dev_no, &b->chan, &b->dev) != 0 ||
      b->chan == nullptr || b->dev == nullptr) {
    EMS_LOG(LOG_ERR, "dev_no[%s] not found!", dev_no != nullptr ? dev_no : "");
    return -1;
  }
  return 0;
}

// Gives NULL for a device without a template, which both public operations turn into result -2.
const char *template_vendor(const device_t *d) { return d->use_template != nullptr ? d->use_template->vendor : nullptr; }
const char *template_model(const device_t *d) { return d->use_template != nullptr ? d->use_template->model : nullptr; }

// The frames of one operation on the borrowed bus. For a write every receive
// message is the exact acknowledgement; for a read it is the pattern the
// reply must fill, replaced by the reply's text. 0 or the result code.
int exchange(const Borrowed &b, const char *dev_no, const rate_dev_cfg &cfg, const std::vector<rate_dev_message> &msgs,
             std::vector<std::string> *texts, bool reading) {
  // Every frame is converted before the bus is taken.
  std::vector<std::vector<uint8_t>> frames(msgs.size());
  // The reply patterns of a read are not converted; their entry in frames stays empty, because
  // their expected length comes from the text.
  for (std::size_t i = 0; i < msgs.size(); ++i)
    if (msgs[i].type == kSendMessage || !reading)
      if (const int rc = frame_bytes(dev_no, (*texts)[i], &frames[i]); rc != 0) return rc;

  // The lock is held over the whole sequence, including the wait after a failure, so no other user
  // of this lock can place a request between a frame and its reply.
  std::lock_guard bus(b.chan->channel_lock);
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    // The descriptor is loaded again for each message, so a connection closed between two frames
    // ends the operation with 1.
    const int fd = b.chan->s.load();
    if (fd <= 0) {
      EMS_LOG(LOG_ERR, "dev_no[%s] channel is not connected!", dev_no);
      return 1;
    }
    std::string &text = (*texts)[i];
    if (msgs[i].type == kSendMessage) {
      // Old bytes must go before the request is written; dropped afterwards, the answer to this
      // request could be lost with them.
      discard_pending(fd);
      EMS_LOG(LOG_ERR, "dev_no[%s] write data: [%s]", dev_no, text.c_str());
      if (vb::write_all(fd, frames[i].data(), frames[i].size()) != 0) {
        EMS_LOG(LOG_ERR, "dev_no[%s] write data error!: [%s]", dev_no, text.c_str());
        return 3;
      }
      continue;
    }
    // Two characters stand for one byte, so a pattern of 20 characters awaits 10 bytes. For a
    // write the length is that of the converted acknowledgement.
    const int want = reading ? static_cast<int>(text.size() / 2) : static_cast<int>(frames[i].size());
    // At least one byte is allocated, so that the read gets a valid pointer even for an empty
    // pattern.
    std::vector<uint8_t> reply(static_cast<std::size_t>(want > 0 ? want : 1));
    const int got = read_data_timeout(fd, reply.data(), want, cfg.delay_time);
    const std::string got_text = upper_hex(reply.data(), got > 0 ? got : 0);
    if (got > 0) EMS_LOG(LOG_ERR, "dev_no[%s] read data: [%s]", dev_no, got_text.c_str());
    int rc = 0;
    if (!reading) {
      // The acknowledgement must agree in length and in text; the received bytes are compared as
      // upper-case hexadecimal.
      if (got != want || got_text != text) rc = 4;
    } else if (got <= 0) {
      rc = 4;
    } else if (got < want) {
      EMS_LOG(LOG_ERR, "dev_no[%s] reply of %d bytes, its template awaits %d: it does not fit", dev_no, got, want);
      rc = 1;
    } else if (const char *why = reply_check(cfg, reply.data(), got); *why != '\0') {
      EMS_LOG(LOG_ERR, "dev_no[%s] reply [%s] refused: %s", dev_no, got_text.c_str(), why);
      rc = 4;
    }
    if (rc != 0) {
      if (rc == 4) EMS_LOG(LOG_ERR, "dev_no[%s] read data error!: [%s]", dev_no, text.c_str());
      // The wait happens while the lock is still held; released earlier, the channel's next
      // request could meet the late bytes.
      wait_line_silent(fd, cfg.delay_time);
      return rc;
    }
    // The pattern is replaced by what the meter sent, and parse_read_texts finds the reply at the
    // same index.
    if (reading) text = got_text;
  }
  return 0;
}

// ---- parsing replies --------------------------------------------------------------

// Rows and segments the read templates name.
void table_size(const rate_dev_cfg &cfg, int *rows, int *cols) {
  int max_row = 0, max_col = 0;
  for (const rate_dev_message &m : cfg.read)
    for (const rate_message_node &n : m.nodes) {
      // Literal text, passwords and checks name no cell. A day-table node does count for the rows,
      // because its row indexes the list of table numbers, which has the same size.
      if (n.type < RATE_MSG_NODE_TZ_MON || n.type == RATE_MSG_NODE_PASSWD || n.type == RATE_MSG_NODE_645_CR ||
          n.type == RATE_MSG_NODE_RTU_CRC)
        continue;
      if (n.data.time.row > max_row) max_row = n.data.time.row;
      const bool segment = n.type >= RATE_MSG_NODE_TF_HOUR && n.type <= RATE_MSG_NODE_TF_MODE;
      if (segment && n.data.time.col > max_col) max_col = n.data.time.col;
    }
  *rows = max_row + 1;
  *cols = max_col + 1;
}

// Allocates zeroed rows and segments. Rows already attached to the matrix are not freed, so it
// must arrive empty.
int alloc_table(int rows, int cols, tags_matrix *matrix) {
  matrix->rows = static_cast<tags_matrix_row *>(std::calloc(static_cast<std::size_t>(rows), sizeof(tags_matrix_row)));
  if (matrix->rows == nullptr) {
    EMS_LOG(LOG_ERR, "Failed to allocate memory for matrix row");
    matrix->row_num = 0;
    return 1;
  }
  // row_num is set before the segments are allocated. If one of those fails, the zeroed rows have
  // NULL segment pointers, and rate_matrix_free_rows can release the partial table.
  matrix->row_num = rows;
  for (int r = 0; r < rows; ++r) {
    matrix->rows[r].Node =
        static_cast<tags_matrix_Node *>(std::calloc(static_cast<std::size_t>(cols), sizeof(tags_matrix_Node)));
    if (matrix->rows[r].Node == nullptr) {
      EMS_LOG(LOG_ERR, "Failed to allocate memory for matrix node");
      return 1;
    }
    // The segment count is set after the allocation succeeded, so a row without segments keeps the
    // count 0.
    matrix->rows[r].Node_num = cols;
  }
  return 0;
}

// Walks one message's nodes over its text. tabs: the day-table number of
// each zone (-1: none read). 0, or 1 when the text does not fit.
int parse_text(const rate_dev_cfg &cfg, const rate_dev_message &m, const std::string &text, tags_matrix *matrix,
               std::vector<int> *tabs) {
  const bool dlt = is_dlt645(cfg);
  const std::size_t len = text.size();
  std::size_t pos = 0;
  for (const rate_message_node &n : m.nodes) {
    // A literal moves pos on without a check of its own. This test has to come before len - pos is
    // computed, because the unsigned difference would wrap to a huge number.
    if (pos > len) {
      EMS_LOG(LOG_ERR, "Reply text [%s] ends before its template", text.c_str());
      return 1;
    }
    const int r = n.data.time.row;
    // The nodes that put nothing into the pattern take nothing from the reply.
    if (n.type == RATE_MSG_NODE_NON || n.type == RATE_MSG_NODE_PASSWD || n.type == RATE_MSG_NODE_RTU_CRC ||
        (!dlt && (n.type == RATE_MSG_NODE_645_CR || n.type == RATE_MSG_NODE_645_TAB)))
      continue;
    // Literal characters are stepped over by length and not compared with the reply. With the
    // nodes "0103" and "row0_col0_HOUR" in order A, the text "01030A" gives pos 4 and the hour 10.
    if (n.type == RATE_MSG_NODE_TEXT) {
      pos += n.data.message.size();
      continue;
    }
    // Plain values use the width of the byte order. In a DL/T 645 reply a value takes one byte,
    // two characters, while the sum keeps the width its placeholder was given in build_node.
    const bool by_order = !dlt || n.type == RATE_MSG_NODE_645_CR;
    const std::size_t width = by_order ? static_cast<std::size_t>(rate_value_width(cfg.protocol)) : 2;
    // Both decoders read their characters without looking for the end of the text, so the
    // remaining length must be checked first.
    if (len - pos < width) {
      EMS_LOG(LOG_ERR, "Reply text [%s] ends before its template", text.c_str());
      return 1;
    }
    int v = 0;
    const int used = by_order ? hex_to_value(text.c_str() + pos, &v, cfg.protocol)
                              : hex_to_value_645(text.c_str() + pos, &v, cfg.protocol);
    switch (n.type) {
      case RATE_MSG_NODE_TZ_MON:
      case RATE_MSG_NODE_TZ_DAY:
        if (r < 0 || r >= matrix->row_num) {
          EMS_LOG(LOG_ERR, "Failed to get matrix node [%d][%d]", r, 0);
          return 1;
        }
        (n.type == RATE_MSG_NODE_TZ_MON ? matrix->rows[r].mon : matrix->rows[r].day) = v;
        break;
      case RATE_MSG_NODE_TF_HOUR:
      case RATE_MSG_NODE_TF_MIN:
      case RATE_MSG_NODE_TF_MODE: {
        tags_matrix_Node *seg = get_matrix_Node(r, n.data.time.col, matrix);
        if (seg == nullptr) {
          EMS_LOG(LOG_ERR, "Failed to get matrix node [%d][%d]", r, n.data.time.col);
          return 1;
        }
        (n.type == RATE_MSG_NODE_TF_HOUR ? seg->hour : n.type == RATE_MSG_NODE_TF_MIN ? seg->min : seg->type) = v;
        break;
      }
      case RATE_MSG_NODE_645_TAB:
        // The number is kept aside instead of being applied at once, because the zone's date may
        // come in a later node or message.
        if (r >= 0 && r < static_cast<int>(tabs->size())) (*tabs)[static_cast<std::size_t>(r)] = v;
        break;
      default:
        break;  // the sum: decoded and dropped
    }
    pos += static_cast<std::size_t>(used);
  }
  return 0;
}

// The start dates move to the rows of their day tables, from a copy taken
// before the first move.
void move_to_day_tables(tags_matrix *matrix, const std::vector<int> &tabs) {
  // With the table numbers {1, 0}, the dates of rows 0 and 1 change places. Without the copy, the
  // second move would read row 1 after it had been overwritten.
  std::vector<tags_matrix_row> before(matrix->rows, matrix->rows + matrix->row_num);
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const int t = tabs[i];
    // Zones for which no number was read hold -1 and are passed over, as are numbers beyond the
    // table. A row that no zone names keeps its date.
    if (t < 0 || t >= matrix->row_num) continue;
    matrix->rows[t].mon = before[i].mon;
    matrix->rows[t].day = before[i].day;
  }
}

}  // namespace

// ---- public -----------------------------------------------------------------------

int rate_value_width(DATA_RATE_ORDER order) {
  // The width is in hexadecimal characters, not bytes: 2, 4 or 8. An unknown name, stored as
  // RATE_ORDER_ERROR, is treated as one byte.
  switch (order) {
    case RATE_ORDER_ERROR:
    case RATE_ORDER_A:
    case RATE_ORDER_B:
      return 2;
    case RATE_ORDER_AB:
    case RATE_ORDER_BA:
      return 4;
    default:
      return 8;
  }
}

int value_mode_transition(brelox_buff *buf, int value, DATA_RATE_ORDER order) {
  if (buf == nullptr) return -1;
  const int bytes = field_bytes(order);
  // Refuses a value that would need more digits than the field has, since a longer text would
  // shift what follows in the frame. In order AB, 300 gives "012c"; in order A it is refused with
  // 1.
  if (value < 0 || (bytes == 1 && value > 0xFF) || (bytes == 2 && value > 0xFFFF)) return 1;
  return append_words(buf, static_cast<uint32_t>(value), order) == 0 ? 0 : -1;
}

int value_mode_transition_645(brelox_buff *buf, int value, DATA_RATE_ORDER order) {
  if (buf == nullptr) return -1;
  const int bytes = field_bytes(order);
  // The limit grows by two decimal digits a byte: 100 for one byte, 10000 for two. Four bytes hold
  // at most 99999999.
  int limit = 1;
  for (int i = 0; i < bytes; ++i) limit *= 100;
  if (value < 0 || (bytes > 0 && bytes < 4 && value >= limit) || (bytes == 4 && value > 99999999)) return 1;
  uint32_t coded = 0;
  // Takes two decimal digits a round, lowest first, codes them as BCD and adds 0x33 as DL/T 645
  // does. For 1234 in two bytes, 34 gives 0x67 and 12 gives 0x45, so coded is 0x4567; order BA
  // writes it as "6745".
  for (int i = 0, v = value; i < bytes; ++i, v /= 100) {
    const uint32_t bcd = static_cast<uint32_t>(((v % 100) / 10) << 4 | (v % 10));
    coded |= ((bcd + 0x33u) & 0xFFu) << (8 * i);
  }
  return append_words(buf, coded, order) == 0 ? 0 : -1;
}

uint16_t get_data_short(const char *text) {
  // The first pair is the high byte: "012C" gives 0x012C. Four characters must be readable.
  return static_cast<uint16_t>((byte_at(text) << 8) | byte_at(text + 2));
}

uint16_t get_data_short_reverse(const char *text) { return Reverse16(get_data_short(text)); }

uint16_t get_data_short_645(const char *text) {
  // Undoes the offset before the BCD digits are read: "67" gives 0x67 - 0x33 = 0x34, which is 34.
  const uint8_t b = static_cast<uint8_t>(byte_at(text) - 0x33);
  return static_cast<uint16_t>((b >> 4) * 10 + (b & 0x0F));
}

// The reverse of append_words. The text must hold as many characters as rate_value_width gives;
// the return value is that width, so the caller can move on.
int hex_to_value(const char *text, int *value, DATA_RATE_ORDER order) {
  uint32_t v = 0;
  const int width = rate_value_width(order);
  switch (order) {
    case RATE_ORDER_ERROR:
    case RATE_ORDER_A:
      v = byte_at(text);
      break;
    case RATE_ORDER_B: {
      const uint8_t b = byte_at(text);
      v = static_cast<uint32_t>(((b & 0x0F) << 4) | (b >> 4));
      break;
    }
    case RATE_ORDER_AB:
      v = get_data_short(text);
      break;
    case RATE_ORDER_BA:
      v = get_data_short_reverse(text);
      break;
    case RATE_ORDER_ABCD:
      // The first word is the low one: "03040102" gives 0x0304 + 0x0102 * 65536 = 0x01020304.
      v = get_data_short(text) + 65536u * get_data_short(text + 4);
      break;
    case RATE_ORDER_DCBA:  // the same bytes as "BADC", least significant first
    case RATE_ORDER_BADC:
      v = 65536u * get_data_short_reverse(text + 4) + get_data_short_reverse(text);
      break;
    case RATE_ORDER_CDAB:
      v = 65536u * get_data_short(text) + get_data_short(text + 4);
      break;
    // An order without a decoder gives the value 0, yet the full width is still returned and the
    // caller's position stays right.
    default:
      break;
  }
  if (value != nullptr) *value = static_cast<int>(v);
  return width;
}

// Reads one byte whatever the order says, so the position moves on by two characters.
int hex_to_value_645(const char *text, int *value, DATA_RATE_ORDER) {
  if (value != nullptr) *value = get_data_short_645(text);
  return 2;
}

void calculate_crc_645(const char *text, char *out) {
  out[0] = '\0';
  const std::size_t len = std::strlen(text);
  std::size_t start = 0;
  while (start + 1 < len && !(text[start] == '6' && text[start + 1] == '8')) start += 2;
  // Without a start byte 68 the output stays empty, and build_node then appends nothing.
  if (start + 1 >= len) return;
  uint8_t sum = 0;
  // The sum starts at the first pair "68" and keeps the low eight bits; "FEFE6810" gives 0x68 +
  // 0x10 = "78". The search moves in steps of two, so a 6 and an 8 from neighbouring bytes are not
  // taken for the mark.
  for (const uint8_t b : pairs_of(std::string_view(text + start, len - start))) sum = static_cast<uint8_t>(sum + b);
  // The output needs room for three characters, two digits and the terminator.
  std::snprintf(out, 3, "%02X", sum);
}

void get_rtu_crc_string(const char *text, char *out) {
  const std::vector<uint8_t> bytes = pairs_of(text);
  const uint16_t crc = modbus_crc16(bytes.data(), static_cast<int>(bytes.size()));
  // The low byte is written first, as Modbus RTU sends it: a CRC of 0x0A84 becomes "840a". The
  // output needs five characters with the terminator.
  std::snprintf(out, 5, "%02x%02x", crc & 0xFF, crc >> 8);
}

// crc16 of the utility library is this CRC with its bytes in wire order.
uint16_t modbus_crc16(const uint8_t *bytes, int len) { return Reverse16(crc16(bytes, len)); }

void rate_GEN_ARRHEX2ASIC(const uint8_t *bytes, char *text, int n, char sep) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Writes no terminator. A non-zero separator also follows the last byte: 01 AF with a blank
  // gives "01 AF ", so text needs three characters a byte instead of two.
  for (int i = 0; i < n; ++i) {
    *text++ = kDigits[bytes[i] >> 4];
    *text++ = kDigits[bytes[i] & 0x0F];
    if (sep != 0) *text++ = sep;
  }
}

DATA_RATE_ORDER get_RATE_ORDER_by_string(const char *name) {
  // A NULL name skips the loop and ends in the same warning and RATE_ORDER_ERROR as an unknown
  // one.
  for (int i = 0; name != nullptr && i < RATE_ORDER_MAX; ++i)
    if (std::strcmp(name, rate_order_string[i]) == 0) return static_cast<DATA_RATE_ORDER>(i);
  PROTO_LOG(LOG_WARNING, "type %s ORDER_ERROR", name != nullptr ? name : "(null)");
  return RATE_ORDER_ERROR;
}

int hex_char_to_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // An invalid character is not reported; it counts as the digit 0.
  return 0;
}

// Returns the number of bytes written, or -1 for an odd length with out untouched. out must have
// room for half the length of the text.
int hexstr_to_bytes(const char *text, uint8_t *out) {
  const std::size_t len = std::strlen(text);
  if (len % 2 != 0) return -1;
  for (std::size_t i = 0; i < len; i += 2) out[i / 2] = byte_at(text + i);
  return static_cast<int>(len / 2);
}

void rate_matrix_free_rows(tags_matrix *matrix) {
  if (matrix == nullptr) return;
  // free accepts NULL, so rows whose segments were not allocated need no special case.
  for (int r = 0; matrix->rows != nullptr && r < matrix->row_num; ++r) std::free(matrix->rows[r].Node);
  std::free(matrix->rows);
  // The matrix itself stays with its owner; with rows reset to NULL a second call does nothing.
  matrix->rows = nullptr;
  matrix->row_num = 0;
}

// The pointer goes into the table's own memory, so writing through it fills the cell, and it ends
// with rate_matrix_free_rows.
tags_matrix_Node *get_matrix_Node(int row, int col, tags_matrix *matrix) {
  if (matrix == nullptr || matrix->rows == nullptr || row < 0 || row >= matrix->row_num) return nullptr;
  tags_matrix_row &r = matrix->rows[row];
  if (r.Node == nullptr || col < 0 || col >= r.Node_num) return nullptr;
  return &r.Node[col];
}

int vb::rate::load_rate_cfg_text(const char *text) {
  // The old list is dropped before the parse, so a text that cannot be parsed leaves no models
  // instead of the earlier ones.
  rate_cfg_head.clear();
  vb::JsonPtr root(json_parse_string_with_comments(text));
  if (!root) {
    EMS_LOG(LOG_ERR, "Failed to parse rate config JSON");
    return -1;
  }
  if (!cJSON_IsArray(root.get())) {
    EMS_LOG(LOG_ERR, "Rate config JSON root is not an array");
    return -1;
  }
  EMS_LOG(LOG_INFO, "Found %d device configurations", cJSON_GetArraySize(root.get()));
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, root.get()) {
    try {
      rate_dev_cfg cfg;
      // An incomplete element is left out and the loop goes on, so one bad model does not cost the
      // others. The result is still 0.
      if (!parse_model(e, &cfg)) {
        EMS_LOG(LOG_ERR, "Missing required fields in device config");
        continue;
      }
      rate_cfg_head.push_back(std::move(cfg));
    } catch (const std::bad_alloc &) {
      EMS_LOG(LOG_ERR, "Failed to allocate memory for device configs");
      return -1;
    }
    EMS_LOG(LOG_INFO, "Loaded device config: %s-%s", rate_cfg_head.back().vendor.c_str(),
            rate_cfg_head.back().model.c_str());
  }
  EMS_LOG(LOG_INFO, "Successfully loaded %d device configurations", static_cast<int>(rate_cfg_head.size()));
  return 0;
}

int get_rate_cfg(void) {
  const std::string path = vb_path(kRateConfig);
  // The buffer is owned through free, so it is released on both paths, after the parse has
  // finished with it.
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) {
    // An unreadable file also empties the list, so models from an earlier load do not stay in use.
    rate_cfg_head.clear();
    EMS_LOG(LOG_ERR, "Failed to read rate config file: %s", path.c_str());
    return -1;
  }
  return vb::rate::load_rate_cfg_text(text.get());
}

int check_rate_support(const char *vendor, const char *mode) {
  if (vendor == nullptr || mode == nullptr) {
    EMS_LOG(LOG_ERR, "check_rate_support: vendor or model is NULL");
    return -1;
  }
  const rate_dev_cfg *c = find_model(vendor, mode, false);
  if (c == nullptr) {
    EMS_LOG(LOG_ERR, "No rate config for vendor=%s, model=%s", vendor, mode);
    return -1;
  }
  // Gives 0 for a model that cannot be read, even when it can be written, 1 for reading alone and
  // 2 for both. rate_cfg_write tests write_en itself and does not depend on this result.
  if (!c->read_en) return 0;
  return c->write_en ? 2 : 1;
}

// Fills an empty matrix from one text per read message. After a failure the matrix may hold a
// partly filled table, so the caller releases it with rate_matrix_free_rows in that case too.
int vb::rate::parse_read_texts(const rate_dev_cfg &cfg, const std::vector<std::string> &texts, tags_matrix *matrix) {
  int rows = 0, cols = 0;
  table_size(cfg, &rows, &cols);
  if (const int rc = alloc_table(rows, cols, matrix); rc != 0) return rc;
  std::vector<int> tabs(static_cast<std::size_t>(rows), -1);
  for (std::size_t i = 0; i < cfg.read.size() && i < texts.size(); ++i)
    if (const int rc = parse_text(cfg, cfg.read[i], texts[i], matrix, &tabs); rc != 0) return rc;
  // This waits until the last text is parsed, because dates and table numbers may come in
  // different replies.
  if (is_dlt645(cfg)) move_to_day_tables(matrix, tabs);
  return 0;
}

int rate_cfg_write(const char *dev_no, tags_matrix *matrix) {
  Borrowed b;
  if (find_device(dev_no, &b) != 0) return -1;
  const char *vendor = template_vendor(b.dev), *model = template_model(b.dev);
  const rate_dev_cfg *cfg = vendor != nullptr ? find_model(vendor, model, true) : nullptr;
  if (cfg == nullptr) {
    EMS_LOG(LOG_ERR, "No matching device config found");
    return -2;
  }
  if (!cfg->write_en) {
    EMS_LOG(LOG_ERR, "Device config write is disabled");
    return -3;
  }
  if (matrix == nullptr) {
    EMS_LOG(LOG_ERR, "Failed to get matrix node [%d][%d]", 0, 0);
    return 1;
  }
  std::vector<std::string> texts;
  // All texts are built before the exchange starts, so a value that does not fit ends the write
  // before a frame has been sent.
  if (const int rc = build_texts(Build{*cfg, matrix, dev_no}, cfg->write, &texts); rc != 0) return rc;
  // Passes on the exchange's code: 1 for a channel that is not connected, 2 for a frame text that
  // cannot be converted, 3 for a failed send and 4 for a wrong or missing acknowledgement.
  return exchange(b, dev_no, *cfg, cfg->write, &texts, false);
}

int rate_cfg_read(const char *dev_no, tags_matrix *matrix) {
  Borrowed b;
  if (find_device(dev_no, &b) != 0) return -1;
  const int support = check_rate_support(template_vendor(b.dev), template_model(b.dev));
  // check_rate_support refuses a missing vendor or model name, so find_model is reached with both
  // present.
  const rate_dev_cfg *cfg = support >= 1 ? find_model(template_vendor(b.dev), template_model(b.dev), false) : nullptr;
  if (cfg == nullptr) {
    EMS_LOG(LOG_ERR, "No matching device config found");
    return -2;
  }
  if (matrix == nullptr) {
    EMS_LOG(LOG_ERR, "Failed to allocate memory for matrix row");
    return 1;
  }
  std::vector<std::string> texts;
  // The table given here is NULL although the caller passed a matrix: this is what makes
  // build_node write empty patterns instead of values.
  if (const int rc = build_texts(Build{*cfg, nullptr, dev_no}, cfg->read, &texts); rc != 0) return rc;
  if (const int rc = exchange(b, dev_no, *cfg, cfg->read, &texts, true); rc != 0) return rc;
  return vb::rate::parse_read_texts(*cfg, texts, matrix);
}
