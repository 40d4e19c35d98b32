#include "meter/rate_cmd.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/json.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "tagdb/tag.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"

namespace {

constexpr const char *kSetRateTopic = "ovra2/SetResp/%s/SetRate";
constexpr const char *kPasswdKey = "passwd";

// Owns a table made here: its rows and the calloc'd record.
struct MatrixFree {
  void operator()(tags_matrix *m) const {
    rate_matrix_free_rows(m);
    std::free(m);
  }
};
using MatrixPtr = std::unique_ptr<tags_matrix, MatrixFree>;

// Takes every "passwd" member (any case, any depth) out of a tree.
void strip_passwd(cJSON *node) {
  for (cJSON *c = node != nullptr ? node->child : nullptr; c != nullptr;) {
    cJSON *next = c->next;
    if (cJSON_IsObject(node) && c->string != nullptr && strcasecmp(c->string, kPasswdKey) == 0)
      cJSON_Delete(cJSON_DetachItemViaPointer(node, c));
    else
      strip_passwd(c);
    c = next;
  }
}

// The request as it is logged: compact, without its password.
void log_request(const cJSON *root) {
  vb::JsonPtr copy(cJSON_Duplicate(root, true));
  if (!copy) {
    PROTO_LOG(LOG_ERR, "rate_write 报文内容: %s", "(no memory for the copy)");
    return;
  }
  strip_passwd(copy.get());
  vb::JsonText text(cJSON_PrintUnformatted(copy.get()));
  PROTO_LOG(LOG_ERR, "rate_write 报文内容: %s", text ? text.get() : "");
}

int item_int(const cJSON *array, int index) {
  const cJSON *v = cJSON_GetArrayItem(array, index);
  return cJSON_IsNumber(v) ? v->valueint : 0;
}

// The meter numbered dev_no, channels and devices in their order.
device_t *find_meter(vantor_bridge_t *var, const char *dev_no) {
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    channel_t *chan = var->channels[c];
    PROTO_LOG(LOG_DEBUG, "channel:%s", chan->channel);
    for (std::size_t d = 0; d < chan->devs.size(); ++d)
      if (std::strcmp(chan->devs[d]->no, dev_no) == 0) return chan->devs[d];
  }
  return nullptr;
}

// A start date is none (0/0) or a real month and day.
bool date_ok(int mon, int day) { return (mon == 0 && day == 0) || (mon >= 1 && mon <= 12 && day >= 1 && day <= 31); }

// Fills one row from its request array: 0, or -1 (logged) for a row that
// must not reach the meter.
int fill_row(const cJSON *elem, tags_matrix_row *row) {
  const int n = cJSON_GetArraySize(elem);
  if (n == 0) {
    PROTO_LOG(LOG_ERR, "报文解析失败:empty row");
    return -1;
  }
  if (n > 1) {
    row->Node = static_cast<tags_matrix_Node *>(std::calloc(static_cast<std::size_t>(n - 1), sizeof(tags_matrix_Node)));
    if (row->Node == nullptr) {
      PROTO_LOG(LOG_ERR, "Failed to allocate memory for matrix node");
      return -1;
    }
    row->Node_num = n - 1;
  }
  const cJSON *date = cJSON_GetArrayItem(elem, 0);
  if (cJSON_IsArray(date)) {
    const cJSON *mon = cJSON_GetArrayItem(date, 0), *day = cJSON_GetArrayItem(date, 1);
    row->mon = item_int(date, 0);
    row->day = item_int(date, 1);
    PROTO_LOG(LOG_DEBUG, "mon:%p %d    day:%p %d", static_cast<const void *>(mon), row->mon,
              static_cast<const void *>(day), row->day);
    if (!date_ok(row->mon, row->day)) {
      PROTO_LOG(LOG_ERR, "start date %d/%d is no date (month 1-12, day 1-31): not written", row->mon, row->day);
      return -1;
    }
  }
  int col = 0;
  for (const cJSON *seg = date != nullptr ? date->next : nullptr; seg != nullptr; seg = seg->next, ++col) {
    if (!cJSON_IsArray(seg) || cJSON_GetArraySize(seg) < 2) continue;  // stays 00:00, type 0
    const cJSON *start = cJSON_GetArrayItem(seg, 0);
    const char *text = cJSON_IsString(start) ? start->valuestring : "0:0";
    if (validate_format(text) != 0) {
      PROTO_LOG(LOG_ERR, "不满足\"value:value\"格式 接口下发的json错误,不予下发,需人排查");
      return -1;
    }
    tags_matrix_Node &node = row->Node[col];
    std::sscanf(text, "%d:%d", &node.hour, &node.min);
    if (node.hour > 23 || node.min > 59) {
      PROTO_LOG(LOG_ERR, "segment time %s is no time of day (00:00-23:59): not written", text);
      return -1;
    }
    node.type = item_int(seg, 1);
  }
  return 0;
}

// The table of a request's "tags": rows in order, the arrays filling them
// (other elements skipped, the last rows staying empty). 0 or -1.
int build_table(const cJSON *tags, tags_matrix *matrix) {
  const int rows = cJSON_GetArraySize(tags);
  if (rows > 0) {
    matrix->rows = static_cast<tags_matrix_row *>(std::calloc(static_cast<std::size_t>(rows), sizeof(tags_matrix_row)));
    if (matrix->rows == nullptr) {
      PROTO_LOG(LOG_ERR, "Failed to allocate memory for matrix row");
      return -1;
    }
    matrix->row_num = rows;
  }
  int r = 0;
  for (const cJSON *elem = tags->child; elem != nullptr; elem = elem->next)
    if (cJSON_IsArray(elem))
      if (fill_row(elem, &matrix->rows[r++]) != 0) return -1;
  return 0;
}

}  // namespace

int validate_format(const char *text) {
  if (text == nullptr || std::strlen(text) != 5) return 1;
  if (text[2] != ':') return 2;
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (!digit(text[0]) || !digit(text[1])) return 3;
  if (!digit(text[3]) || !digit(text[4])) return 4;
  return 0;
}

int rate_send(tags_matrix *matrix) {
  if (matrix == nullptr) {
    PROTO_LOG(LOG_ERR, "资源为NULL不可用");
    return -4;
  }
  MatrixPtr owned(matrix);
  const int ret = rate_cfg_write(matrix->dev_no, matrix);
  PROTO_LOG(LOG_WARNING, "多费率电表:%s 配置下发结果: %d", matrix->dev_no, ret);
  return ret == 0 ? 0 : -4;
}

int rate_mqtt_analysis_cfg(const cJSON *root) {
  if (root == nullptr) return -1;
  log_request(root);

  const cJSON *info = cJSON_GetObjectItem(root, "info");
  const cJSON *func = cJSON_GetObjectItem(root, "funcId");
  const cJSON *sn = cJSON_GetObjectItem(root, "lcSN");
  const cJSON *seq = cJSON_GetObjectItem(root, "seq");
  const cJSON *stamp = cJSON_GetObjectItem(root, "time");
  if (info == nullptr || func == nullptr || sn == nullptr || seq == nullptr || stamp == nullptr) {
    PROTO_LOG(LOG_ERR, "报文解析失败:%p,%p,%p,%p,%p", static_cast<const void *>(info), static_cast<const void *>(func),
              static_cast<const void *>(sn), static_cast<const void *>(seq), static_cast<const void *>(stamp));
    return -1;
  }

  // The password is accepted and not used: meters that need one get it from
  // their template's literal text.
  const cJSON *dev_no = cJSON_GetObjectItem(info, "dev_no");
  const cJSON *tags = cJSON_GetObjectItem(info, "tags");
  if (!cJSON_IsString(dev_no)) {
    PROTO_LOG(LOG_ERR, "报文解析失败:dev_no err");
    return -1;
  }
  std::printf("dev_no: %s\n", dev_no->valuestring);
  if (!cJSON_IsArray(tags)) {
    PROTO_LOG(LOG_ERR, "报文解析失败:tags err");
    return -1;
  }
  vantor_bridge_t *var = get_vantor_bridge_var();
  if (var == nullptr) {
    PROTO_LOG(LOG_ERR, "<rate>:get_vantor_bridge_var failed");
    return -1;
  }

  // The whole number is looked up: a device number holds at most 31
  // characters, so a longer one names no meter.
  const device_t *dev = find_meter(var, dev_no->valuestring);
  if (dev == nullptr) {
    PROTO_LOG(LOG_ERR, "查找配置结果: 设备[%s]未找到", dev_no->valuestring);
    return -2;
  }
  const template_t *tpl = dev->use_template;
  const int support = check_rate_support(tpl != nullptr ? tpl->vendor : nullptr, tpl != nullptr ? tpl->model : nullptr);
  if (support != 2) {
    PROTO_LOG(LOG_ERR,
              "查找配置结果:[%d] -1: 设备未找到 0: 不支持多费率配置 1: 支持读多费率配置 2: 支持读写多费率配置",
              support);
    return -2;
  }

  MatrixPtr matrix(static_cast<tags_matrix *>(std::calloc(1, sizeof(tags_matrix))));
  if (!matrix) {
    PROTO_LOG(LOG_ERR, "Failed to allocate memory for matrix");
    return -1;
  }
  if (build_table(tags, matrix.get()) != 0) return -1;
  std::snprintf(matrix->dev_no, sizeof matrix->dev_no, "%s", dev_no->valuestring);
  return rate_send(matrix.release());
}

int report_rate_set_return(mqtt_ovra2_var_t *client, const char *, int, int seq, int ret) {
  vb::meter::tariff_seams_t &s = vb::meter::tariff_seams();
  if (client == nullptr || s.ovra2_status(client) != OVRA2_HEARTBEAT) return -1;
  const char *serial = s.topic_sn(client);
  const long now = static_cast<long>(vb::clock().epoch_ms() / 1000);
  const char *fmt = "{\"funcId\":\"SetRate\",\"lcSN\": \"%s\",\"seq\": %d,\"time\":%ld,\"result\": %d}";
  std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, fmt, serial, seq, now, ret)), '\0');
  std::snprintf(text.data(), text.size() + 1, fmt, serial, seq, now, ret);
  std::string topic(static_cast<std::size_t>(std::snprintf(nullptr, 0, kSetRateTopic, serial)), '\0');
  std::snprintf(topic.data(), topic.size() + 1, kSetRateTopic, serial);
  if (s.mqtt_publish_message(client, topic.c_str(), text.c_str(), static_cast<int>(text.size())) != 0)
    EMS_LOG(LOG_WARNING, "send data error!!");
  return 0;
}

cJSON *update_dev_rate_info(cJSON *dev_info) {
  if (dev_info == nullptr) return nullptr;
  const cJSON *classes = cJSON_GetObjectItemCaseSensitive(dev_info, "dev_class");
  if (!cJSON_IsArray(classes)) {
    PROTO_LOG(LOG_ERR, "device information without a dev_class array: no rate added");
    return dev_info;
  }
  const cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, classes) {
    const cJSON *devs = cJSON_IsObject(cls) ? cJSON_GetObjectItemCaseSensitive(cls, "devs") : nullptr;
    if (!cJSON_IsArray(devs)) continue;
    cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, devs) {
      if (!cJSON_IsObject(dev) || cJSON_GetObjectItemCaseSensitive(dev, "rate") != nullptr) continue;
      const cJSON *vendor = cJSON_GetObjectItemCaseSensitive(dev, "vendor");
      const cJSON *model = cJSON_GetObjectItemCaseSensitive(dev, "model");
      if (!cJSON_IsString(vendor) || !cJSON_IsString(model)) continue;
      const int support = check_rate_support(vendor->valuestring, model->valuestring);
      if (support < 0) continue;
      cJSON_AddNumberToObject(dev, "rate", support);
      PROTO_LOG(LOG_ERR, "rate:%d added for vendor:%s model:%s", support, vendor->valuestring, model->valuestring);
    }
  }
  return dev_info;
}
