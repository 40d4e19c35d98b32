// What a station MQTT channel receives: the Login and HeartBeat replies,
// the Get requests (every logged-in channel) and the Set requests (only the
// channel whose index north_control names), with their answers.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/lz4_text.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "north/north.h"
#include "north/north_mqtt.h"
#include "north/north_plans.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// Received texts: copied or decompressed into this many times the payload.
constexpr int kBufferFactor = 15;
constexpr std::size_t kLevelMax = 64;       // a topic level, NUL included
constexpr std::size_t kErrorTextMax = 1023;  // the error text of a Set answer
// One "name:text" entry is cut to this length, the whole answer is held to kAnswerMax, and
// kTagNameMax includes the "EMS." prefix, which leaves 59 characters for the key in the request.
constexpr std::size_t kErrorEntryMax = 127;
constexpr std::size_t kAnswerMax = 1023;
constexpr std::size_t kTagNameMax = 63;

// The error texts of a write's result, by its absolute value; the last is
// this interface's own, for a value that is not a finite number.
const char *const error_info[] = {"", "can find tag", "to many message write error", "have force set",
                                  "invalid value"};
// Its absolute value is the index of "invalid value" in error_info, so the two have to move
// together.
constexpr int kInvalidValue = -4;

// The sign is dropped before the lookup: -1 gives "can find tag", and -5 is past the table and
// gives "write error".
const char *error_text(int code) {
  const int i = std::abs(code);
  return i < static_cast<int>(std::size(error_info)) ? error_info[i] : "write error";
}

// The texts are filled in only when split_levels returns true; until then they are empty.
struct topic_parts {
  char type[kLevelMax] = {};
  char sn[kLevelMax] = {};
  char function[kLevelMax] = {};
};

// "brelox/<type>/<sn>/<function>[/lz4]": false when a level is missing or
// too long (the message is then dropped).
bool split_levels(const char *topic, bool strip_lz4, topic_parts *out) {
  // Empty levels are kept, so "brelox//S1/Login" still has four levels, with an empty type.
  std::vector<std::string> levels;
  std::string cur;
  for (const char *p = topic; *p != '\0'; ++p) {
    if (*p == '/') {
      levels.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  // The last level has no "/" after it and is added here.
  levels.push_back(cur);
  if (levels.size() < 4 || levels[0] != "brelox") return false;
  std::string function;
  // For "brelox/Get/S1/DevData/lz4" this gives "DevData". Without strip_lz4 the function is
  // "DevData/lz4", which matches none of the functions handled below.
  if (strip_lz4) {
    function = levels[3];
  } else {
    // The rest of the topic after the third "/".
    for (std::size_t i = 3; i < levels.size(); ++i) function += (i > 3 ? "/" : "") + levels[i];
  }
  // The copies below take size() + 1 bytes, NUL included, so a level may have at most 63
  // characters. All three are checked before the first copy.
  if (levels[1].size() >= kLevelMax || levels[2].size() >= kLevelMax || function.size() >= kLevelMax) return false;
  std::memcpy(out->type, levels[1].c_str(), levels[1].size() + 1);
  std::memcpy(out->sn, levels[2].c_str(), levels[2].size() + 1);
  std::memcpy(out->function, function.c_str(), function.size() + 1);
  return true;
}

// An entry that would take the text past kErrorTextMax is left out whole; a shorter one after it
// may still fit.
void append_error(std::string &errors, const char *name, int code) {
  char entry[kErrorEntryMax + 1];
  std::snprintf(entry, sizeof entry, "%s:%s  ", name, error_text(code));
  if (errors.size() + std::strlen(entry) <= kErrorTextMax) errors += entry;
}

// Each member of "tags" is written on its own and a failure does not stop the rest, so a false
// result can come with some values already written. An empty "tags" object returns true.
bool ems_set(mqt_north_channel_t *ch, const cJSON *root, std::string &errors) {
  BUSINESS_LOG(5, NORTH_ID_0013, nullptr, "[北向]:北向mqtt收到设置参数数据function id:[EmsSet]");
  const cJSON *tags = cJSON_GetObjectItemCaseSensitive(root, "tags");
  if (tags == nullptr) {
    EMS_LOG(LOG_ERR, "no tags!");
    errors = "no tags";
    return false;
  }
  bool ok = true;
  const cJSON *member = nullptr;
  cJSON_ArrayForEach(member, tags) {
    // Elements have no key when "tags" is an array instead of an object.
    const char *key = member->string != nullptr ? member->string : "";
    std::string name = std::string("EMS.") + key;
    // A longer name is not cut: the cut name could be another tag's.
    if (name.size() > kTagNameMax) {
      EMS_LOG(LOG_ERR, "EmsSet: tag name of %zu characters refused", name.size());
      // The name is cut for the error text alone; nothing is written under it. Code -1 reports it
      // as a tag that was not found.
      append_error(errors, name.substr(0, kTagNameMax).c_str(), -1);
      ok = false;
      continue;
    }
    // Strings and booleans are refused as well as numbers too large for a double, such as 1e999,
    // which may parse to infinity.
    if (!cJSON_IsNumber(member) || !std::isfinite(member->valuedouble)) {
      EMS_LOG(LOG_ERR, "EmsSet: %s is not given a finite number", name.c_str());
      append_error(errors, name.c_str(), kInvalidValue);
      ok = false;
      continue;
    }
    const double value = member->valuedouble;
    EMS_LOG(LOG_NOTICE, "set:%s -> %.2f", name.c_str(), value);
    // A negative result is either the -1 of north_set_ems, for a tag it does not write, or the
    // code of the failed write.
    const int rc = north_set_ems(ch, name.c_str(), value);
    if (rc < 0) {
      append_error(errors, name.c_str(), rc);
      ok = false;
    }
  }
  return ok;
}

bool schedule_set(mqt_north_channel_t *ch, const cJSON *root, std::string &errors) {
  BUSINESS_LOG(5, NORTH_ID_0013, nullptr, "[北向]:北向mqtt收到设置参数数据function id:[Schedule]");
  const cJSON *messages = cJSON_GetObjectItemCaseSensitive(root, "messages");
  if (messages == nullptr) {
    EMS_LOG(LOG_ERR, "no messages!");
    errors = "no messages";
    return false;
  }
  const int index = get_north_control();
  // The index must be 0 to 9 before it is passed on. A bad index and a plan that is not accepted
  // give the same error text.
  if (index < 0 || index > 9 || north_set_all_plan(messages, index) != 0) {
    errors = "format error";
    return false;
  }
  // Reached only once the plans have been taken, so a refused schedule leaves no such event.
  server_add_new_log(LOG_CODE_NORTH_MQTT_WRITE_PLAN, "EMS", LOG_MODE_TRIG, 1, ch->name);
  return true;
}

// Ends in exactly one answer, also for a function it does not know. The helpers put text into
// errors only when they return false, so a successful Set is answered with an empty errormsg.
void set_request(mqt_north_channel_t *ch, const topic_parts &t, const cJSON *root, int mi) {
  EMS_LOG(LOG_INFO, "north mqtt Set");
  std::string errors;
  bool ok;
  if (std::strcmp(t.function, "EmsSet") == 0) {
    ok = ems_set(ch, root, errors);
  } else if (std::strcmp(t.function, "Schedule") == 0) {
    ok = schedule_set(ch, root, errors);
  } else {
    errors = "no support function id";
    BUSINESS_LOG(5, NORTH_ID_0013, nullptr, "[北向]:北向mqtt收到设置参数数据 未支持的function id");
    ok = false;
  }
  if (ok)
    BUSINESS_LOG(5, NORTH_ID_0012, nullptr, "[北向]:北向mqtt收到设置参数数据解析成功");
  else
    BUSINESS_LOG(3, NORTH_ID_0012, nullptr, "[北向]:北向mqtt收到设置参数数据解析失败");
  north_write_response(ch, mi, ok ? 1 : 0, t.function, errors.c_str());
}

// A function other than these two gets no answer.
void get_request(mqt_north_channel_t *ch, const topic_parts &t, const cJSON *root, int mi) {
  EMS_LOG(LOG_INFO, "north mqtt Get");
  if (std::strcmp(t.function, "DevData") == 0) {
    const char *type = vb::json_text(root, "deviceType");
    const char *no = vb::json_text(root, "no");
    // A request without these fields is still handled: when no map device matches, the answer
    // carries an empty "tags" object.
    if (type == nullptr) type = "";
    if (no == nullptr) no = "";
    EMS_LOG(LOG_INFO, "deviceType: %s, no: %s", type, no);
    get_single_device_data(ch, type, no, t.function, mi);
    BUSINESS_LOG(5, NORTH_ID_0014, nullptr, "[北向]:北向mqtt收到获取数据 function id:[DevData]");
  } else if (std::strcmp(t.function, "AllAlarm") == 0) {
    report_all_alarm(ch, t.function, mi);
    BUSINESS_LOG(5, NORTH_ID_0014, nullptr, "[北向]:北向mqtt收到获取数据 function id:[AllAlarm]");
  }
}

// The channel must have its variables, as they are used unchecked here. The callers meet this by
// coming here only with a printed text, which is not made without them. A failed publish is logged
// and not repeated.
void publish_answer(mqt_north_channel_t *ch, const char *kind, const char *function, const char *text,
                    const char *failure) {
  char topic[256];
  std::snprintf(topic, sizeof topic, "brelox/%s/%s/%s", kind, vb::north::channel_var(ch)->sn_str, function);
  EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic, text);
  if (north_mqtt_publish_lz4(ch, topic, text, static_cast<int>(std::strlen(text))) != 0)
    EMS_LOG(LOG_WARNING, "%s", failure);
}

}  // namespace

// Sets the count of lost heartbeats back to zero; the receiver calls it whether or not the channel
// is logged in.
void msg_confirm_connect(mqt_north_channel_t *channel) {
  if (channel != nullptr) channel->heart_beat_lost_cnt = 0;
}

void msg_login_result(mqt_north_channel_t *channel, const char *text) {
  login_info_t info;
  if (channel == nullptr || login_prase(&info, text) != 0) return;
  char id[16];
  std::snprintf(id, sizeof id, "%d", channel->index);
  // COMM_STATUS_LOGIN is what lets Get and Set requests through in recv_north_cloud_mqtt_msg. A
  // refusal is logged and leaves the status as it was.
  if (info.error_code == LOGIN_PASS) {
    channel->comm_status = COMM_STATUS_LOGIN;
    EMS_LOG(LOG_INFO, "gateway login success");
    BUSINESS_LOG(5, NORTH_ID_0009, id, "[北向]:index[%s]:北向mqtt login success", id);
  } else if (info.error_code == LOGIN_REFUSE) {
    EMS_LOG(LOG_WARNING, "gateway login failed");
    BUSINESS_LOG(4, NORTH_ID_0009, id, "[北向]:index[%s]:北向mqtt login failed", id);
  }
}

// Writes one tag by its full name and logs an event for either outcome, with 1 for a write that
// was taken and 2 for one that was not. The channel must not be null, since its name goes into the
// event.
int north_set_ems(mqt_north_channel_t *channel, const char *name, double value) {
  char text[256];
  tag_t *tag = find_tag_by_name(get_vantor_bridge_var(), name);
  // Stays -1 when the tag is missing, its point_type is not 0 or the value is not finite; no write
  // is tried then.
  int rc = -1;
  if (tag != nullptr && tag->point_type == 0 && std::isfinite(value)) {
    tag_value_t v{};
    // Type 1 goes with the to_float member, the same pairing the report code uses when it reads.
    v.type = 1;
    v.value.to_float = value;
    rc = write_data_to_tag_by_p(tag, &v, 1.0f);
    if (rc >= 0) {
      std::snprintf(text, sizeof text, "%s/:%s/%f", channel->name, tag->name, value);
      // A tag that belongs to no device is logged under "EMS".
      server_add_new_log(LOG_CODE_NORTH_MQTT_WRITE_POINT, tag->dev_ptr != nullptr ? tag->dev_ptr->no : "EMS",
                         LOG_MODE_TRIG, 1, text);
      return rc;
    }
  }
  // Uses the requested name, because tag may be nullptr here.
  std::snprintf(text, sizeof text, "%s/:%s/%f", channel->name, name, value);
  server_add_new_log(LOG_CODE_NORTH_MQTT_WRITE_POINT, "EMS", LOG_MODE_TRIG, 2, text);
  return rc;
}

void get_single_device_data(mqt_north_channel_t *channel, const char *deviceType, const char *no, const char *funcId,
                            int mi) {
  // The text is a buffer allocated by cJSON's printer, so it is released with free and not delete.
  std::unique_ptr<char, decltype(&std::free)> text(
      _report_SingleDev_data_print(channel, deviceType, no, funcId, mi), &std::free);
  // No text means that the payload could not be made; the request then goes unanswered.
  if (text) publish_answer(channel, "GetRsp", funcId, text.get(), "send single device data error!!");
}

// Answers with the alarms that are 1 at this moment. It leaves report_flag alone, so the alarm
// reports still send their own raised and cleared entries.
void report_all_alarm(mqt_north_channel_t *channel, const char *funcId, int mi) {
  int count = 0;
  std::unique_ptr<char, decltype(&std::free)> text(_report_allalarm_print(channel, &count, funcId, mi), &std::free);
  if (text) publish_answer(channel, "GetRsp", funcId, text.get(), "send exit all alarm data error!!");
}

// Builds the answer to a Set request as text. The channel must have its variables, since var is
// used unchecked.
void north_write_response(mqt_north_channel_t *channel, int mi, int result, const char *funcId, const char *errormsg) {
  const mqt_north_var_t *var = vb::north::channel_var(channel);
  // These go between quotes in hand-built JSON, so a quote or backslash in them has to be escaped
  // first.
  const std::string id = vb::json_escape(funcId), no = vb::json_escape(var->cab_id),
                    station = vb::json_escape(var->cab_station_name);
  std::string error = errormsg != nullptr ? errormsg : "";
  // Read once, so each pass of the loop builds the answer with the same time.
  const unsigned long now = static_cast<unsigned long>(vb::epoch_s());
  std::string answer;
  // The answer holds kAnswerMax characters: a long error text is cut (never
  // inside an escape) until the answer fits.
  for (;;) {
    char head[1024];
    // The head starts by closing the quote of the station name and ends by opening that of the
    // error text.
    std::snprintf(head, sizeof head, "\",\"result\":%d,\"mi\":%d,\"timestamp\":%lu,\"errormsg\":\"", result, mi, now);
    answer = "{\"identifier\":\"" + id + "\",\"stationno\":\"" + no + "\",\"stationname\":\"" + station + head +
             vb::json_escape(error) + "\"}";
    // An empty error text ends the loop whatever the length, as nothing is left to cut.
    if (answer.size() <= kAnswerMax || error.empty()) break;
    // Cuts the raw text by the excess and escapes it again: with an answer of 1100 characters and
    // an error of 300, 77 are dropped and 223 stay. The min keeps the unsigned size from wrapping
    // below zero.
    error.resize(error.size() - std::min(error.size(), answer.size() - kAnswerMax));
  }
  char topic[256];
  std::snprintf(topic, sizeof topic, "brelox/SetRsp/%s/%s", var->sn_str, funcId);
  EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic, answer.c_str());
  if (north_mqtt_publish_lz4(channel, topic, answer.c_str(), static_cast<int>(answer.size())) != 0)
    EMS_LOG(LOG_WARNING, "send response error!!");
}

// Takes one received message, with the channel as user. Returns -1 when the text cannot be
// decompressed or parsed as JSON, otherwise 0, also for messages it drops.
int recv_north_cloud_mqtt_msg(void *user, mqtt_message_t *message) {
  auto *ch = static_cast<mqt_north_channel_t *>(user);
  if (ch == nullptr || message == nullptr || message->topic == nullptr) return 0;
  // A negative length counts as empty, so the conversions to size_t below cannot turn it into a
  // huge number.
  const int len = message->payloadLen > 0 ? message->payloadLen : 0;
  EMS_LOG(LOG_INFO, "received MQTT topic:%s payload length:%d", message->topic, len);
  // A compressed text gets room for kBufferFactor times the payload, and
  // always a NUL after it.
  const std::size_t room = static_cast<std::size_t>(len) * kBufferFactor;
  std::vector<char> buffer;
  topic_parts t;
  // Both must hold: "lz4" somewhere in the topic and the channel set to use it. Otherwise the
  // payload is taken as plain text.
  if (std::strstr(message->topic, "lz4") != nullptr && ch->lz4 == 1) {
    // The size is passed as an int. A payload of more than 143165576 bytes would need more room
    // than that, so it is not decompressed and the empty buffer leads to the error below.
    if (room <= static_cast<std::size_t>(INT32_MAX)) buffer = vb::lz4_decompress_text(message->payload, len, static_cast<int>(room));
    if (buffer.empty()) {
      EMS_LOG(LOG_ERR, "Not enough space!!!");
      BUSINESS_LOG(3, NORTH_ID_0010, nullptr, "[北向]:北向mqtt收到LZ4数据Not enough space");
      return -1;
    }
    BUSINESS_LOG(5, NORTH_ID_0010, nullptr, "[北向]:北向mqtt收到LZ4数据解析正常");
    EMS_LOG(LOG_DEBUG, "decompress  payload %s", buffer.data());
    if (!split_levels(message->topic, true, &t)) {
      EMS_LOG(LOG_ERR, "topic %s: a level is missing or too long, dropped", message->topic);
      return 0;
    }
  } else {
    // A plain text needs only its own bytes and the NUL.
    buffer.assign(static_cast<std::size_t>(len) + 1, '\0');
    // The buffer was filled with zeros and is one byte longer than the payload, so the text ends
    // in a NUL even when nothing is copied.
    if (len > 0) std::memcpy(buffer.data(), message->payload, static_cast<std::size_t>(len));
    if (!split_levels(message->topic, false, &t)) {
      EMS_LOG(LOG_ERR, "topic %s: a level is missing or too long, dropped", message->topic);
      return 0;
    }
  }
  const char *text = buffer.data();
  EMS_LOG(LOG_INFO, "External MQTT client received MQTT topic:%s payload:%s", message->topic, text);
  EMS_LOG(LOG_INFO, "received message_type:%s function_id:%s", t.type, t.function);
  // HeartBeat and Login are recognised by function alone, whatever the type level says. They come
  // before the login test because the Login reply is what sets that status.
  if (std::strcmp(t.function, "HeartBeat") == 0) {
    msg_confirm_connect(ch);
    return 0;
  }
  if (std::strcmp(t.function, "Login") == 0) {
    msg_login_result(ch, text);
    return 0;
  }
  // Other messages are dropped without an answer until the login has succeeded.
  if (ch->comm_status != COMM_STATUS_LOGIN) return 0;
  vb::JsonPtr root(cJSON_Parse(text));
  if (!root) {
    EMS_LOG(LOG_ERR, "json parse error");
    BUSINESS_LOG(3, NORTH_ID_0011, nullptr, "[北向]:北向mqtt收到数据解析成json格式失败");
    return -1;
  }
  BUSINESS_LOG(5, NORTH_ID_0011, nullptr, "[北向]:北向mqtt收到数据解析成json格式成功");
  const cJSON *mi_item = cJSON_GetObjectItemCaseSensitive(root.get(), "mi");
  // The answers carry the request's mi back, so a request without a numeric one is dropped.
  if (!cJSON_IsNumber(mi_item)) {
    EMS_LOG(LOG_ERR, "no mi!");
    return 0;
  }
  // cJSON limits valueint to the int range, so a larger mi comes back in the answer as the largest
  // int.
  const int mi = mi_item->valueint;
  EMS_LOG(LOG_ERR, "mi %d!", mi);
  // A Set on a channel that is not the controlling one matches neither branch and is ignored
  // without an answer.
  if (std::strcmp(t.type, "Set") == 0 && ch->index == get_north_control()) {
    set_request(ch, t, root.get(), mi);
  } else if (std::strcmp(t.type, "Get") == 0) {
    get_request(ch, t, root.get(), mi);
  }
  return 0;
}
