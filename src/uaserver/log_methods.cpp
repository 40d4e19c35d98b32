// Log, alarm and history methods of the "System" object.
#include "uaserver/log_methods.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/json.h"
#include "fieldbus/bmser_alarm.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "records/alarm.h"
#include "records/opt_log.h"
#include "settings/language.h"
#include "uaserver/cloud_seams.h"
#include "uaserver/method_text.h"
#include "uaserver/ua_methods.h"

using vb::uaserver::decimal_int;
using vb::uaserver::method_reply;
using vb::uaserver::method_reply_translated;
using vb::uaserver::kOk;
using vb::uaserver::kError;

namespace {

constexpr const char *kStoreError = "Error: Failed to get sqlite data!";
constexpr int kLogPageInputMax = 7;
constexpr std::size_t kTagNameMax = 255;
constexpr int kBmsAlarmBufferStart = 1024;
// The message type of the cloud uploads asked for by the web UI.
constexpr const char *kUploadMessageType = "LcPost";

constexpr const char *kFail = "{\"result\":\"fail\"}";

// The page of the event log under construction.
struct log_page {
  std::string text;
  bool full = false;  // an entry did not fit: it and all later ones stay out
};

// A page of a store that pages itself ({"total":N,"result":[...]}).
template <class Page>
int store_page(function_data *input, int input_num, function_data *output, int *output_num,
               std::unique_ptr<Page> (*read)(int, int), const char *what) {
  if (input_num < 2) {
    method_reply_translated(output, output_num, vb::uaserver::kPageNumberText);
    return -1;
  }
  const int page = decimal_int(input[0].data);
  const int size = decimal_int(input[1].data);
  std::unique_ptr<Page> got = read(page, size);
  if (!got) {
    EMS_LOG(LOG_ERR, "%s page %d of %d: no page from the store", what, page, size);
    method_reply_translated(output, output_num, kStoreError);
    return -1;
  }
  return method_reply(output, output_num, got->buff);
}

std::string log_element(const ONE_LOG_INFO &info, const std::string &source, const std::string &extra) {
  char head[64], tail[48];
  std::snprintf(head, sizeof head, "{\"logCode\":%d,\"entityInstance\":\"", static_cast<int>(info.log_code));
  std::snprintf(tail, sizeof tail, "\",\"raiseTime\":%lld}", static_cast<long long>(info.raiseTime));
  char middle[64];
  std::snprintf(middle, sizeof middle, "\",\"value\":%d,\"additionalParam\":\"", info.value);
  return head + source + middle + extra + tail;
}

// {"result":..,"message":..} and, unless ok, the "info" object of the inputs.
std::string upload_reply(const char *result, const char *message) {
  vb::JsonPtr reply(cJSON_CreateObject());
  if (!reply) return kError;
  cJSON_AddStringToObject(reply.get(), "result", result);
  cJSON_AddStringToObject(reply.get(), "message", message);
  if (std::strcmp(result, "ok") != 0) {
    cJSON *info = cJSON_AddObjectToObject(reply.get(), "info");
    if (info != nullptr) {
      cJSON_AddStringToObject(info, "mqtt_id", "must be mqtt_ovra2 or mqtt_stactrl");
      cJSON_AddStringToObject(info, "functionId", "must be Alarmfile or Template");
      cJSON_AddStringToObject(info, "lang", "must be zh_CN or en_US");
      cJSON_AddStringToObject(info, "dev_no", "When the function is a template, it must exist.");
    }
  }
  vb::JsonText text(cJSON_PrintUnformatted(reply.get()));
  return text ? std::string(text.get()) : std::string(kError);
}

}  // namespace

int ua_getAlarmHistInfo(function_data *input, int input_num, function_data *output, int *output_num) {
  return store_page<alarm_history_buf>(input, input_num, output, output_num, &get_alarm_history_data,
                                       "alarm history");
}

int ua_getOptLogInfo(function_data *input, int input_num, function_data *output, int *output_num) {
  return store_page<opt_log_buf>(input, input_num, output, output_num, &get_opt_log_data, "operation log");
}

int ua_get_alarm_info(function_data *, int, function_data *output, int *output_num) {
  std::string text = "{";
  get_alarm_string(text, 0);
  return method_reply(output, output_num, text + "}");
}

int sprint_log_info(ONE_LOG_INFO *info, void *context) {
  auto *page = static_cast<log_page *>(context);
  if (info == nullptr || page == nullptr || page->full) return 0;
  const std::size_t fixed = log_element(*info, "", "").size();
  const std::size_t room = LOG_INFO_ELEMENT_MAX > fixed ? LOG_INFO_ELEMENT_MAX - fixed : 0;
  const std::string source = vb::uaserver::json_escape_within(info->no, room);
  const std::string extra = vb::uaserver::json_escape_within(info->add, room - source.size());
  const std::string element = log_element(*info, source, extra);
  // The reply closes with "]}" in place of the last comma.
  if (page->text.size() + element.size() + 2 > LOG_INFO_REPLY_MAX) {
    page->full = true;
    return 0;
  }
  page->text += element;
  page->text += ',';
  return 0;
}

int ua_get_log(function_data *input, int input_num, function_data *output, int *output_num) {
  std::string info;
  const char *size_text = vb::uaserver::ua_input(input, input_num, 0, kLogPageInputMax);
  const char *number_text = vb::uaserver::ua_input(input, input_num, 1, kLogPageInputMax);
  if (size_text == nullptr || number_text == nullptr) {
    info = language_translate(vb::uaserver::kPageNumberText);
  } else {
    const int size = decimal_int(size_text);
    const int number = decimal_int(number_text);
    log_page page;
    page.text = "{\"messages\":[";
    const int64_t start = (static_cast<int64_t>(number) - 1) * size + 1;
    if (size > 0 && number > 0 && start <= INT_MAX)
      client_get_log_with_offset(-1, static_cast<int>(start), size, sprint_log_info, &page);
    if (page.text.back() == ',') page.text.pop_back();
    info = page.text + "]}";
  }
  const int rc = method_reply(output, output_num, info, 0);
  return method_reply(output, output_num, std::to_string(get_all_log_num()), 1) == 0 ? rc : -1;
}

int recovery_alarm_by_manual(function_data *input, int input_num, function_data *output, int *output_num) {
  if (input_num < 3) return method_reply(output, output_num, kError);
  const char *entity = input[0].data;
  const int code = decimal_int(input[1].data);
  const int reason = decimal_int(input[2].data);
  const int rc = delete_alarm_by_code(entity, code, reason);
  EMS_LOG(LOG_NOTICE, "DelAlarm %s %d,%d by %s: %d", entity, code, reason, vb::uaserver::ua_caller_name().c_str(),
          rc);
  return method_reply(output, output_num, rc == 0 ? kOk : kFail);
}

int recovery_alarm_by_dev_tag(function_data *input, int input_num, function_data *output, int *output_num) {
  if (input_num < 2) return method_reply(output, output_num, kError);
  const std::string name = std::string(input[0].data) + "." + input[1].data;
  // A longer name is no tag's: it is never cut into another one.
  const int rc = name.size() <= kTagNameMax ? delete_alarm_by_tag(name.c_str()) : -1;
  EMS_LOG(LOG_NOTICE, "DelErrorAlarm %s by %s: %d", name.c_str(), vb::uaserver::ua_caller_name().c_str(), rc);
  return method_reply(output, output_num, rc == 0 ? kOk : kFail);
}

int get_bms_alarm_info(function_data *input, int input_num, function_data *output, int *output_num) {
  if (input_num < 3) return method_reply(output, output_num, kError);
  brelox_buff buf{};
  if (lbuff_init(&buf, kBmsAlarmBufferStart) != 0) return method_reply(output, output_num, kError);
  get_bmser_alarm_buf(&buf, input[0].data, decimal_int(input[2].data), decimal_int(input[1].data));
  const std::string text = buf.curlen > 0 ? std::string(buf.bufptr, static_cast<std::size_t>(buf.curlen)) : "";
  lbuff_free(&buf);
  return method_reply(output, output_num, text);
}

int report_alarm_and_template(function_data *input, int input_num, function_data *output, int *output_num) {
  if (input_num < 4) return method_reply(output, output_num, upload_reply("error", "input num error"));
  const char *id = input[0].data;
  const char *function = input[1].data;
  const char *lang = input[2].data;
  const char *dev_no = input[3].data;
  vb::uaserver::cloud_seams_t &cloud = vb::uaserver::cloud_seams();
  mqtt_ovra2_var_t *client = cloud.get_mqtt_ovra2_var_by_id(id);
  std::string reply;
  if (client == nullptr) {
    reply = upload_reply("error", "mqtt id not exist");
  } else if (std::strcmp(function, "Template") == 0) {
    reply = cloud.upload_template_by_dev_no(client, dev_no, lang, kUploadMessageType) == 0
                ? upload_reply("ok", "")
                : upload_reply("fail", "upload template fail");
  } else if (std::strcmp(function, "Alarmfile") == 0) {
    reply = cloud.upload_alarminfo_by_language(client, lang, kUploadMessageType) == 0
                ? upload_reply("ok", "")
                : upload_reply("fail", "upload alarm file fail");
  } else {
    reply = upload_reply("error", "function id error");
  }
  EMS_LOG(LOG_NOTICE, "UploadTemplateAlarm %s %s %s %s by %s: %s", id, function, lang, dev_no,
          vb::uaserver::ua_caller_name().c_str(), reply.c_str());
  return method_reply(output, output_num, reply);
}
