// The cloud command dispatcher: the decoding and common checks of every
// received message, and the "Login" and "HeartBeat" acknowledgements. The
// get, set and other acknowledgement tables are ovra2_commands.h's.
#include <cjson/cJSON.h>

#include <cstring>
#include <optional>
#include <string>

#include "cloud/ovra2_commands.h"
#include "cloud/ovra2_cycle.h"
#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_login.h"
#include "cloud/ovra2_reports.h"
#include "common/json.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "records/alarm.h"

namespace {

void post_resp(mqtt_ovra2_var_t *var, const char *funcId, cJSON *root) {
  const char *id = var->station_id != nullptr ? var->station_id : "";
  if (std::strcmp(funcId, "Login") == 0) {
    var->ovra2_status = OVRA2_DEVREPORTING;
    EMS_LOG(LOG_CRIT, "[云/站控]:%s已回复登陆请求,数据开始上报", id);
    set_alarm_need_report(true);
  } else if (std::strcmp(funcId, "HeartBeat") == 0) {
    var->offlinecount.fetch_sub(1);
    // Only the first acknowledgement of the process run, whichever client
    // receives it, sends the extra device tree and full report.
    if (!vb::cloud::first_heartbeat_reported().exchange(true)) {
      mqtt_ovra2_devInfo(var);
      report_all_data(var);
      EMS_LOG(LOG_INFO, "first heart report over!!");
    }
  } else {
    ovra2_post_resp(var, funcId, root);
  }
}

}  // namespace

namespace vb::cloud {

int mqtt_handle_recv_msg(void *user_data, mqtt_message_t *msg) {
  auto *var = static_cast<mqtt_ovra2_var_t *>(user_data);
  if (var == nullptr || msg == nullptr || msg->topic == nullptr) return -1;
  const char *id = var->station_id != nullptr ? var->station_id : "";
  EMS_LOG(LOG_INFO, "%s, received MQTT topic:%s payload length:%d", id, msg->topic, msg->payloadLen);
  char type[64] = {}, func[64] = {}, sn[64] = {};
  const std::optional<std::string> text = get_payload_data(msg->topic, msg->payload, msg->payloadLen, type, func, sn);
  EMS_LOG(LOG_INFO, "received message_type:%s function_id:%s", type, func);
  if (!text) return -1;
  vb::JsonPtr root(cJSON_Parse(text->c_str()));
  if (!root) {
    EMS_LOG(LOG_ERR, "json parse error");
    return -1;
  }
  const cJSON *seq_item = cJSON_GetObjectItem(root.get(), "seq");
  if (!cJSON_IsNumber(seq_item)) {
    EMS_LOG(LOG_INFO, "no seq!");
    return 0;
  }
  // seq 0 is answered with the client's next own number (the envelope's rule).
  const int seq = seq_item->valueint;
  EMS_LOG(LOG_INFO, "%s, seq %d!", id, seq);
  const cJSON *st = cJSON_GetObjectItem(root.get(), "StratagyType");
  const int stratagy_type = cJSON_IsNumber(st) ? st->valueint : 0;
  EMS_LOG(LOG_INFO, "get mode %d", stratagy_type);
  if (std::strcmp(type, "Set") == 0) {
    ovra2_set_request(var, func, root.get(), seq, stratagy_type);
  } else if (std::strcmp(type, "Get") == 0) {
    EMS_LOG(LOG_INFO, "ovra2 Get");
    ovra2_get_request(var, func, root.get(), seq);
  } else if (std::strcmp(type, "LcPostResp") == 0) {
    post_resp(var, func, root.get());
  }
  return 0;
}

}  // namespace vb::cloud
