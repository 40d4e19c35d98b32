// Topics, envelope, replies, LZ4 blocks and subscriptions of the cloud link.
#include "cloud/ovra2_frame.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/lz4_text.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "settings/process.h"

namespace {

// Longest topic a compressed message may go out on, with its "/lz4/<length>" suffix counted. The
// buffer in mqtt_publish_message is one byte larger for the NUL.
constexpr std::size_t kCompressedTopicMax = 255;

// Copies one topic part into a 64-byte buffer; false when it is too long.
bool take_part(const std::string &part, char *out) {
  if (part.size() > static_cast<std::size_t>(OVRA2_TOPIC_PART_MAX)) return false;
  // The size + 1 copies the NUL too, so 63 characters fill the 64-byte buffer exactly. A caller
  // may pass nullptr for a part it does not want; its length is still checked.
  if (out != nullptr) std::memcpy(out, part.c_str(), part.size() + 1);
  return true;
}

}  // namespace

// With compressed set, "ovra2/Get/SN1/Schedule/lz4" gives Get, SN1 and Schedule; without it the
// last part would be "Schedule/lz4". A true result does not mean that all parts were found, so
// callers have to look at the buffers.
bool ovra2_split_topic(const char *topic, bool compressed, char *type, char *sn, char *func) {
  // Cleared before any return, so the buffers hold valid strings even for a foreign topic or an
  // early stop.
  for (char *p : {type, sn, func})
    if (p != nullptr) p[0] = '\0';
  const std::string t = topic != nullptr ? topic : "";
  if (t.compare(0, 6, "ovra2/") != 0) return true;
  std::size_t pos = 6;
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t end;
    // Only the function part of a plain topic may contain "/"; it runs to the first blank instead.
    if (i < 2 || compressed)
      end = t.find('/', pos);
    else
      end = t.find_first_of(" \t\r\n\v\f", pos);
    if (end == std::string::npos) end = t.size();
    parts[i] = t.substr(pos, end - pos);
    // An empty level is not skipped: "ovra2/Get//X" sets the type and leaves the other two empty,
    // so X is never taken for the serial number.
    if (parts[i].empty()) break;
    if (!take_part(parts[i], i == 0 ? type : i == 1 ? sn : func)) return false;
    if (end >= t.size() || t[end] != '/') break;
    pos = end + 1;
  }
  return true;
}

// The text must end in a NUL although len is given, because the log line below prints it with %s.
int mqtt_publish_message(mqtt_ovra2_var_t *var, const char *topic, const char *text, int len) {
  if (var == nullptr || topic == nullptr || text == nullptr || len < 0) return -1;
  const char *id = var->station_id != nullptr ? var->station_id : "";
  int ret;
  if (var->base_param.disable_lz4 != 0) {
    ret = mqtt_session_publish(var->session, topic, text, len);
  } else {
    const std::vector<char> block = vb::lz4_compress_text(text, len);
    // An empty block is the sign of a failed compression; nothing has been published at that
    // point.
    if (block.empty()) {
      BUSINESS_LOG(3, NORTH_ID_0052, id, "[北向]:[云/站控]:[%s] LZ4_compress err", id);
      EMS_LOG(LOG_ERR, "LZ4_compress err");
      return -1;
    }
    BUSINESS_LOG(5, NORTH_ID_0052, id, "[北向]:[云/站控]:[%s] LZ4_compress success", id);
    char ztopic[kCompressedTopicMax + 1];
    // The suffix counts the NUL, so a text of 100 characters goes out on "<topic>/lz4/101".
    // snprintf returns the length it needed, not the length it wrote, so n above 255 reveals a cut
    // topic, which must not be published.
    const int n = std::snprintf(ztopic, sizeof ztopic, "%s/lz4/%d", topic, len + 1);
    if (n < 0 || static_cast<std::size_t>(n) > kCompressedTopicMax) {
      EMS_LOG(LOG_ERR, "[云/站控]:%s: the topic %s is too long to carry a compressed message", id, topic);
      return -1;
    }
    ret = mqtt_session_publish(var->session, ztopic, block.data(), static_cast<int>(block.size()));
  }
  // Logs the plain topic and the readable text, even when the session was given the "/lz4/" topic
  // and the block.
  EMS_LOG(LOG_NOTICE, "%s[ret=%d]---->%s\n", topic, ret, text);
  if (ret == 0)
    BUSINESS_LOG(5, NORTH_ID_0053, id, "[北向]:[云/站控]:[%s] mqtt_publish_message success", id);
  else
    BUSINESS_LOG(3, NORTH_ID_0053, id, "[北向]:[云/站控]:[%s] mqtt_publish_message err", id);
  return ret;
}

// Joins the pieces without escaping. members follows a comma and is closed by "}", so it has to be
// one or more finished JSON members without outer braces, such as "result":0.
std::string package_based_field(mqtt_ovra2_var_t *var, const char *funcId, int seq, const char *members) {
  int n = seq;
  // fetch_add returns the value before the increment. Without a client there is no counter, and
  // the number stays 0.
  if (n == 0 && var != nullptr) n = static_cast<int>(var->seq.fetch_add(1));
  std::string out = "{\"funcId\":\"";
  out += funcId != nullptr ? funcId : "";
  out += "\",\"lcSN\":\"";
  out += var != nullptr ? var->topic_sn : "";
  // The worst case fits: 18 fixed characters, 11 for the int, 20 for the 64-bit time and the NUL
  // make 50 of the 64 bytes.
  char mid[64];
  std::snprintf(mid, sizeof mid, "\",\"seq\": %d,\"time\":%" PRId64 ",", n, vb::epoch_s());
  out += mid;
  out += members != nullptr ? members : "";
  out += "}";
  return out;
}

// Passes the request's seq through, so the reply can be matched to it; a request with seq 0 is
// answered under the client's own next number, as package_based_field treats 0 that way.
int write_response(mqtt_ovra2_var_t *var, int seq, int result, const char *funcId) {
  if (var == nullptr || funcId == nullptr) return -1;
  char members[32];
  std::snprintf(members, sizeof members, "\"result\":%d", result);
  std::string text = package_based_field(var, funcId, seq, members);
  if (text.size() > static_cast<std::size_t>(OVRA2_REPLY_MAX)) text.resize(OVRA2_REPLY_MAX);
  return publish_logged(var, vb::cloud::format("ovra2/SetResp/%s/%s", var->topic_sn, funcId).c_str(), text);
}

// Unlike package_based_field, this writes seq as given: 0 stays 0 and the client's counter is not
// touched.
std::string simple_result_text(const char *sn, const char *funcId, int seq, int result, const char *info_name,
                               const cJSON *info) {
  char head[256];
  std::snprintf(head, sizeof head, "{\"funcId\":\"%s\",\"lcSN\": \"%s\",\"seq\": %d,\"time\":%lu,\"result\": %d",
                funcId != nullptr ? funcId : "", sn != nullptr ? sn : "", seq,
                static_cast<unsigned long>(vb::epoch_s()), result);
  std::string out = head;
  if (info_name != nullptr && info != nullptr) {
    vb::JsonText printed(cJSON_Print(info));
    // When cJSON cannot print the item, the member becomes null, which keeps the message valid
    // JSON.
    std::string member = ",\"" + vb::json_escape(info_name) + "\":" + (printed ? printed.get() : "null");
    // The 1 stands for the closing brace: after a head of 100 characters a member of up to 922
    // still fits into 1023.
    if (out.size() + member.size() + 1 <= static_cast<std::size_t>(OVRA2_REPLY_MAX))
      out += member;
    else
      EMS_LOG(LOG_WARNING, "the \"%s\" member of the %s result is longer than a result message may be; it is left out",
              info_name, funcId != nullptr ? funcId : "");
  }
  out += "}";
  return out;
}

int mqtt_publish_simple_result(mqtt_ovra2_var_t *var, const char *type, const char *funcId, int seq, int result,
                               const char *info_name, const cJSON *info) {
  if (var == nullptr || type == nullptr || funcId == nullptr) return -1;
  const std::string text = simple_result_text(var->topic_sn, funcId, seq, result, info_name, info);
  return publish_logged(var, vb::cloud::format("ovra2/%s/%s/%s", type, var->topic_sn, funcId).c_str(), text);
}

int publish_logged(mqtt_ovra2_var_t *var, const char *topic, const std::string &text) {
  EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic, text.c_str());
  const int ret = mqtt_publish_message(var, topic, text.c_str(), static_cast<int>(text.size()));
  if (ret != 0) EMS_LOG(LOG_WARNING, "send data error!!");
  return ret;
}

namespace vb::cloud {

std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The first vsnprintf uses up the list it is given, so measuring works on a copy and the real
  // list is left for the writing pass.
  va_list cp;
  va_copy(cp, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, cp);
  va_end(cp);
  std::string out;
  if (n > 0) {
    // vsnprintf also writes a NUL, so the text is one character longer for the call and then cut
    // back to n.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(ap);
  return out;
}

}  // namespace vb::cloud

// The payload is decoded before the topic is split, so the three buffers are untouched when
// decoding fails. Their order here is type, function, serial number.
std::optional<std::string> get_payload_data(const char *topic, const void *payload, int len, char *message_type,
                                            char *function_id, char *sn) {
  if (topic == nullptr || len < 0 || (payload == nullptr && len > 0)) return std::nullopt;
  const bool compressed = std::strstr(topic, "lz4") != nullptr;
  std::string text;
  if (compressed) {
    // The block states no size: 10, 100 and 1000 times its own, never more
    // than the payload limit (a text at the limit still has room for its NUL).
    const int64_t limit = mqtt_payload_limit_bytes();
    bool done = false;
    for (int64_t mult : {10, 100, 1000}) {
      // The product is formed in 64 bits because 1000 times a block of 3,000,000 bytes does not
      // fit an int. A block of 2000 bytes is tried with 20,000, 200,000 and 2,000,000 bytes, each
      // capped at the limit.
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(len) * mult, limit);
      int out_len = 0;
      std::vector<char> buf;
      try {
        buf = vb::lz4_decompress_text(payload, len, static_cast<int>(want), &out_len);
      } catch (const std::bad_alloc &) {
        EMS_LOG(LOG_ERR, "Memory allocation failed!");
        return std::nullopt;
      }
      if (!buf.empty()) {
        text.assign(buf.data());  // up to the first NUL
        done = true;
        break;
      }
      // Once the size is capped, a larger multiplier would only repeat the same attempt.
      if (want >= limit) break;
      EMS_LOG(LOG_DEBUG, "Buffer too small, retrying with multiplier: %zu", static_cast<std::size_t>(mult * 10));
    }
    if (!done) {
      EMS_LOG(LOG_ERR, "Not enough space!!!");
      EMS_LOG(LOG_ERR, "the compressed payload on %s (%d bytes) is malformed or expands beyond %" PRId64
                       " bytes; dropped",
              topic, len, std::min<int64_t>(static_cast<int64_t>(len) * 1000, limit));
      return std::nullopt;
    }
    EMS_LOG(LOG_DEBUG, "decompress  payload %s", text.c_str());
  } else {
    const char *p = static_cast<const char *>(payload);
    // The payload need not end in a NUL, so strnlen keeps the search within len. An empty payload
    // may come with a null pointer and gives an empty text.
    if (len > 0) text.assign(p, strnlen(p, static_cast<std::size_t>(len)));
  }
  // ovra2_split_topic takes the serial number before the function, the reverse of this function's
  // own parameters.
  if (!ovra2_split_topic(topic, compressed, message_type, sn, function_id)) {
    EMS_LOG(LOG_ERR, "the topic %s has a part longer than %d characters; the message is dropped", topic,
            OVRA2_TOPIC_PART_MAX);
    return std::nullopt;
  }
  return text;
}

void mqtt_ovra2_subscribe_all(mqtt_ovra2_var_t *var) {
  if (var == nullptr || var->session == nullptr) return;
  // "+" matches exactly one topic level, so compressed messages need filters of their own with the
  // extra "lz4" level.
  std::vector<const char *> formats = {"ovra2/LcPostResp/%s/+", "ovra2/Get/%s/+", "ovra2/LcPostResp/%s/+/lz4",
                                       "ovra2/Get/%s/+/lz4"};
  if (var->write_allowed) {
    formats.push_back("ovra2/Set/%s/+");
    formats.push_back("ovra2/Set/%s/+/lz4");
  }
  for (const char *f : formats) {
    char topic[160];
    // The list entries serve as printf formats, so each must hold exactly one %s, for the serial
    // number.
    std::snprintf(topic, sizeof topic, f, var->topic_sn);
    EMS_LOG(LOG_INFO, "sub topic:%s", topic);
    // A refused subscription is logged and the remaining ones are still tried.
    if (mqtt_session_subscribe(var->session, topic) != 0) EMS_LOG(LOG_ERR, "the subscription %s cannot be added", topic);
  }
}
