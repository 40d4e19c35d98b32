// The get requests of the cloud dispatcher, answered on "GetResp" with the
// request's seq (the plan replies carry 0), and the tariff-table read of
// "GetMultiRate" on its own short-lived thread.
#include <cjson/cJSON.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/ovra2_commands.h"
#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_reports.h"
#include "cloud/ovra2_sync.h"
#include "common/json.h"
#include "meter/rate.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"

namespace {

// The log line for an overlong number repeats this value as "%.63s"; change both together.
constexpr int kDevNoMax = 63;  // characters of a requested device number

// The tariff reads running now: the clients they answer for must outlive them.
std::mutex g_rate_mu;
std::condition_variable g_rate_cv;
// Guarded by g_rate_mu. get_multi_rate raises it before it starts a thread; the thread lowers it
// when its work is done, and g_rate_cv then wakes wait_rate_tasks.
int g_rate_running = 0;

// The argument of one tariff-table read.
struct RATE_MSG_S {
  // A copy, because the read runs after the request handler may have returned and its JSON may be
  // gone. var is only borrowed.
  std::string dev_no;
  int seq = 0;
  mqtt_ovra2_var_t *var = nullptr;
};

// The device numbers of "messages": at most 256, each at most 63
// characters; entries without a text "no" are passed over.
bool requested_devices(const cJSON *root, std::vector<std::string> *out) {
  // False means that "messages" is missing or not an array. An empty array, or one whose entries
  // are all passed over, gives true and adds nothing.
  const cJSON *messages = cJSON_GetObjectItem(root, "messages");
  if (!cJSON_IsArray(messages)) return false;
  const cJSON *m = nullptr;
  cJSON_ArrayForEach(m, messages) {
    const cJSON *no = cJSON_GetObjectItem(m, "no");
    if (!cJSON_IsString(no)) continue;
    // Passed over rather than shortened, since a cut number could name a different device.
    if (std::strlen(no->valuestring) > static_cast<std::size_t>(kDevNoMax)) {
      EMS_LOG(LOG_ERR, "the requested device number %.63s... is longer than %d characters: passed over",
              no->valuestring, kDevNoMax);
      continue;
    }
    // Tested only when another usable entry turns up, so a request with exactly the maximum is
    // taken whole and logs nothing. Duplicates are kept and count towards the limit.
    if (out->size() >= static_cast<std::size_t>(OVRA2_DEV_REQUEST_MAX)) {
      EMS_LOG(LOG_ERR, "a request names more than %d devices: the rest are passed over", OVRA2_DEV_REQUEST_MAX);
      break;
    }
    out->emplace_back(no->valuestring);
  }
  return true;
}

void sub_report(mqtt_ovra2_var_t *var, const cJSON *root, int tag_type, int seq) {
  std::vector<std::string> numbers;
  if (!requested_devices(root, &numbers)) {
    EMS_LOG(LOG_ERR, "no queryList!");
    return;
  }
  std::vector<const char *> names;
  // names points into the strings of numbers, so numbers must not be changed from here until the
  // report call has returned.
  for (const std::string &n : numbers) names.push_back(n.c_str());
  report_dev_data_by_type_and_name(var, "GetResp", names.empty() ? nullptr : names.data(),
                                   static_cast<int>(names.size()), tag_type, seq);
}

// Publishes the "GetMultiRate" answer text; 0 sent.
int publish_rate_answer(mqtt_ovra2_var_t *var, const std::string &text) {
  char topic[256];
  std::snprintf(topic, sizeof topic, "ovra2/GetResp/%s/%s", var->topic_sn, "GetMultiRate");
  EMS_LOG(LOG_ERR, "rate:多费率报文内容: pub topic [%s] data:[%s]", topic, text.c_str());
  const int ret = mqtt_publish_message(var, topic, text.c_str(), static_cast<int>(text.size()));
  if (ret != 0) EMS_LOG(LOG_WARNING, "send data error!!");
  return ret;
}

// Runs on the thread started by get_multi_rate. A failed read is still answered, with result -1
// and an empty info object; a successful answer carries no "result" member.
void get_rate_data_task(RATE_MSG_S msg) {
  // Zeroed first, so the row pointer and count are defined whatever the read does before
  // rate_matrix_free_rows gets the table.
  tags_matrix table{};
  std::snprintf(table.dev_no, sizeof table.dev_no, "%s", msg.dev_no.c_str());
  if (rate_cfg_read(table.dev_no, &table) == 0) {
    bulid_and_send_multi_rate_info(msg.var, msg.seq, &table);
  } else {
    const std::string text = package_based_field(msg.var, "GetMultiRate", msg.seq, "\"result\":-1,\"info\":{}");
    publish_rate_answer(msg.var, text);
  }
  // Reached on both branches, and only after the answer has been built from the rows.
  rate_matrix_free_rows(&table);
}

}  // namespace

// Each row becomes an array: its date, then one pair per switching point. Month 7, day 1 with a
// point at 8:30 of type 2 gives [[7,1],["08:30",2]] in "tags". The matrix is only read and stays
// the caller's. Returns 0 when the answer was sent, otherwise -1.
int bulid_and_send_multi_rate_info(mqtt_ovra2_var_t *var, int seq, const tags_matrix *matrix) {
  if (var == nullptr || matrix == nullptr) return -1;
  vb::JsonPtr info(cJSON_CreateObject());
  cJSON *rows = nullptr;
  // The order matters: rows is set only if the earlier steps worked. It belongs to the tree held
  // by info, which releases everything on each return.
  if (!info || cJSON_AddStringToObject(info.get(), "dev_no", matrix->dev_no) == nullptr ||
      (rows = cJSON_AddArrayToObject(info.get(), "tags")) == nullptr) {
    EMS_LOG(LOG_ERR, "rate: the GetMultiRate answer of %s cannot be built", matrix->dev_no);
    return -1;
  }
  // A count without a row array yields an empty "tags" list instead of a null access; the loop
  // over the points guards itself the same way.
  for (int r = 0; r < matrix->row_num && matrix->rows != nullptr; ++r) {
    const tags_matrix_row &row = matrix->rows[r];
    cJSON *line = cJSON_CreateArray();
    cJSON *date = cJSON_CreateArray();
    cJSON_AddItemToArray(date, cJSON_CreateNumber(row.mon));
    cJSON_AddItemToArray(date, cJSON_CreateNumber(row.day));
    cJSON_AddItemToArray(line, date);
    for (int k = 0; k < row.Node_num && row.Node != nullptr; ++k) {
      char hhmm[16];
      std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", row.Node[k].hour, row.Node[k].min);
      cJSON *seg = cJSON_CreateArray();
      cJSON_AddItemToArray(seg, cJSON_CreateString(hhmm));
      cJSON_AddItemToArray(seg, cJSON_CreateNumber(row.Node[k].type));
      cJSON_AddItemToArray(line, seg);
    }
    cJSON_AddItemToArray(rows, line);
  }
  vb::JsonText printed(cJSON_PrintUnformatted(info.get()));
  if (!printed) {
    EMS_LOG(LOG_ERR, "rate: the GetMultiRate answer of %s cannot be printed", matrix->dev_no);
    return -1;
  }
  // Only the member, without outer braces, because package_based_field adds the envelope around
  // it.
  const std::string members = std::string("\"info\":") + printed.get();
  return publish_rate_answer(var, package_based_field(var, "GetMultiRate", seq, members.c_str())) == 0 ? 0 : -1;
}

// Returns 0 once the thread is started, which says nothing about the answer itself. A malformed
// request gives -1 and is logged, but no answer is published.
int get_multi_rate(mqtt_ovra2_var_t *var, const cJSON *root, int seq) {
  const cJSON *info = cJSON_GetObjectItemCaseSensitive(root, "info");
  if (!cJSON_IsObject(info)) {
    EMS_LOG(LOG_ERR, "GetMultiRate: \"info\" is missing or not an object");
    return -1;
  }
  const cJSON *dev_no = cJSON_GetObjectItemCaseSensitive(info, "dev_no");
  if (!cJSON_IsString(dev_no)) {
    EMS_LOG(LOG_ERR, "GetMultiRate: \"dev_no\" is missing or not a text");
    return -1;
  }
  RATE_MSG_S msg{dev_no->valuestring, seq, var};
  EMS_LOG(LOG_INFO, "GetMultiRate: dev_no %s", msg.dev_no.c_str());
  {
    std::lock_guard lk(g_rate_mu);
    // Counted before the thread exists. If the thread counted itself, wait_rate_tasks could see 0
    // in between and let the client go while a read was about to use it.
    ++g_rate_running;
  }
  try {
    // mutable lets the lambda move its captured msg on into the task.
    std::thread t([msg = std::move(msg)]() mutable {
      pthread_setname_np(pthread_self(), "get_rate_task");
      get_rate_data_task(std::move(msg));
      // The task has returned, so the client is no longer used; only now may the count fall.
      std::lock_guard lk(g_rate_mu);
      --g_rate_running;
      g_rate_cv.notify_all();
    });
    t.detach();
  } catch (const std::system_error &e) {
    EMS_LOG(LOG_ERR, "GetMultiRate: the thread get_rate_task cannot be started (%s)", e.what());
    std::lock_guard lk(g_rate_mu);
    --g_rate_running;
    return -1;
  }
  return 0;
}

// Names are compared exactly, and an unknown one is ignored without a reply. root is only
// borrowed.
void ovra2_get_request(mqtt_ovra2_var_t *var, const char *funcId, cJSON *root, int seq) {
  if (var == nullptr || funcId == nullptr) return;
  const std::string f = funcId;
  if (f == "Telemetry") {
    report_all_ems_data_by_type(var, "GetResp", OVRA2_TAG_TYPE_R, seq);
  } else if (f == "Telecontrol") {
    report_all_ems_data_by_type(var, "GetResp", OVRA2_TAG_TYPE_RW, seq);
  } else if (f == "SubTelemetry") {
    sub_report(var, root, OVRA2_TAG_TYPE_R, seq);
  } else if (f == "SubTelecontrol") {
    sub_report(var, root, OVRA2_TAG_TYPE_RW, seq);
  } else if (f == "AllAlarm") {
    report_all_alarm(var, seq);
  } else if (f == "Schedule") {
    // A slave cabinet leaves the request unanswered and only logs it.
    if (get_cabinet_info()->is_slave != 0) {
      EMS_LOG(LOG_INFO, "ovra2 get ems read data: FUNCTION_SCHEDULE in slave mode ,no response ");
      return;
    }
    mqtt_ovra2_PolicDataGet(var, 0);
    mqtt_ovra2_PolicDataGet(var, 5);
  } else if (f == "Template") {
    upload_template_request(var, cJSON_GetObjectItem(root, "info"));
  } else if (f == "Alarmfile") {
    upload_alarm_requset(var, cJSON_GetObjectItem(root, "info"));
  } else if (f == "GetMultiRate") {
    get_multi_rate(var, root, seq);
  }
}

namespace vb::cloud {

// True when no read is left, false when the time ran out with reads still using their clients. The
// count is checked before sleeping, so reads that ended earlier cause no wait. New requests are
// not held off, so the caller must stop them first.
bool wait_rate_tasks(int limit_ms) {
  std::unique_lock lk(g_rate_mu);
  return g_rate_cv.wait_for(lk, std::chrono::milliseconds(limit_ms), [] { return g_rate_running == 0; });
}

}  // namespace vb::cloud
