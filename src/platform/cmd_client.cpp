#include "platform/cmd_client.h"

#include <arpa/inet.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "platform/shutdown.h"

namespace {

constexpr const char *kClientName = "vantor_bridge";
constexpr const char *kCallTopic = "ipc/cmdsvr/call/vantor_bridge";
constexpr const char *kRespTopic = "ipc/cmdsvr/resp/vantor_bridge";
constexpr int kQos = 0;
constexpr int kKeepAliveS = 10;
constexpr int kConnectChecks = 30;
constexpr int64_t kConnectCheckMs = 1000;

struct JsonDelete {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDelete>;

struct JsonTextFree {
  void operator()(char *p) const { cJSON_free(p); }
};
using JsonText = std::unique_ptr<char, JsonTextFree>;

// The session. Publishers hold session_mu shared; init and shutdown swap the
// pointer holding it exclusively, so no publish runs on a session being freed.
std::shared_mutex session_mu;
mqtt_session_t *session = nullptr;

// Request numbers for the life of the process; the first request carries 1.
std::atomic<int> seq{0};

// The waiting calls and the replies stored in them.
std::mutex list_mu;
list_head wait_list = {&wait_list, &wait_list};

int publish_string(const char *cmd, int timeout, int n) {
  // Members in this order: name, argv, timeout, seq. cJSON escapes quotes,
  // backslashes and control characters of the command text.
  Json req(cJSON_CreateObject());
  cJSON *argv = nullptr;
  const bool ok = req && cJSON_AddStringToObject(req.get(), "name", kClientName) != nullptr &&
                  (argv = cJSON_AddArrayToObject(req.get(), "argv")) != nullptr &&
                  cJSON_AddItemToArray(argv, cJSON_CreateString("/bin/sh")) &&
                  cJSON_AddItemToArray(argv, cJSON_CreateString("-c")) &&
                  cJSON_AddItemToArray(argv, cJSON_CreateString(cmd)) &&
                  cJSON_AddNumberToObject(req.get(), "timeout", timeout) != nullptr &&
                  cJSON_AddNumberToObject(req.get(), "seq", n) != nullptr;
  JsonText text(ok ? cJSON_PrintUnformatted(req.get()) : nullptr);

  int rc = -1;
  if (text) {
    std::shared_lock lk(session_mu);
    if (session != nullptr)
      rc = mqtt_session_publish(session, kCallTopic, text.get(), static_cast<int>(std::strlen(text.get())));
  }
  if (rc != 0) EMS_LOG(LOG_WARNING, "send data error!!");
  return rc;
}

int json_int(const cJSON *obj, const char *key, int dflt) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsNumber(v) ? v->valueint : dflt;
}

// Links a waiting call for the life of the object.
class WaitingCall {
 public:
  explicit WaitingCall(CMD_INFO *info) {
    node_.cmdInfo = info;
    std::lock_guard lk(list_mu);
    list_add_tail(&node_.list, &wait_list);
  }
  ~WaitingCall() {
    std::lock_guard lk(list_mu);
    list_del(&node_.list);
  }
  WaitingCall(const WaitingCall &) = delete;
  WaitingCall &operator=(const WaitingCall &) = delete;

 private:
  cmd_write_list_t node_{};
};

}  // namespace

int cmd_client_init(const char *client_id) {
  {
    std::shared_lock lk(session_mu);
    if (session != nullptr) {
      EMS_LOG(LOG_WARNING, "cmdclient already running");
      return -1;
    }
  }
  mqtt_session_t *s = mqtt_session_new(client_id, nullptr);
  if (s == nullptr) {
    EMS_LOG(LOG_NOTICE, "creat default!!");
    return -1;
  }
  EMS_LOG(LOG_NOTICE, "cmdclient creat success!!");
  {
    std::lock_guard lk(list_mu);
    INIT_LIST_HEAD(&wait_list);
  }
  if (mqtt_session_set_address(s, vb::local_broker_host(), vb::local_broker_port(), nullptr, nullptr) != 0 ||
      mqtt_session_set_opts(s, kQos, kKeepAliveS) != 0 ||
      mqtt_session_set_callbacks(s, cmd_client_recv_msg, nullptr) != 0 ||
      mqtt_session_subscribe(s, kRespTopic) != 0) {
    EMS_LOG(LOG_ERR, "cmdclient setup error! broker %s:%d", vb::local_broker_host(), vb::local_broker_port());
    mqtt_session_destroy_and_free(s);
    return -1;
  }
  EMS_LOG(LOG_NOTICE, "sub topic:%s", kRespTopic);
  {
    std::unique_lock lk(session_mu);
    session = s;
  }
  if (mqtt_session_start(s) != 0) EMS_LOG(LOG_ERR, "cmdclient start error!");

  int checks = 0;
  // A stop request (the process is being stopped) ends the wait.
  for (; checks < kConnectChecks; ++checks) {
    if (mqtt_session_get_state(s) == MQTT_CONNECTED) break;
    EMS_LOG(LOG_NOTICE, "wait cmdclient connect!");
    if (!vb::sleep_ms(kConnectCheckMs, vb::shutdown_token())) break;
  }
  if (checks == kConnectChecks || vb::shutdown_requested()) EMS_LOG(LOG_ERR, "cmdclient connect error!");
  EMS_LOG(LOG_NOTICE, "cmdclient connect success!");
  return 0;
}

void cmd_client_shutdown() {
  mqtt_session_t *s = nullptr;
  {
    std::unique_lock lk(session_mu);
    s = session;
    session = nullptr;
  }
  if (s == nullptr) return;
  // Returns once no callback runs or is queued; only then may it be freed.
  mqtt_session_disconn(s);
  mqtt_session_destroy_and_free(s);
}

int cmd_call(const char *arg, int timeout, char **dist_arg, int getreturn) {
  return cmd_call(arg, timeout, dist_arg, getreturn, std::stop_token{});
}

int cmd_call(const char *arg, int timeout, char **dist_arg, int getreturn, std::stop_token stop) {
  if (arg == nullptr) return -1;
  const int n = seq.fetch_add(1) + 1;
  EMS_LOG(LOG_INFO, "send cmd :[%s]", arg);
  if (getreturn == 0) return publish_string(arg, timeout, n);

  CMD_INFO info;
  info.seq = n;
  WaitingCall linked(&info);

  int ret = publish_string(arg, timeout, n);

  // The wait runs whether or not the request went out.
  std::unique_lock lk(list_mu);
  // Measured on the monotonic clock: setting the date does not end or stretch the wait.
  // A stop request of the process or of the caller ends the wait as if no
  // reply came.
  std::stop_source either;
  std::stop_callback on_shutdown(vb::shutdown_token(), [&] { either.request_stop(); });
  std::stop_callback on_stop(stop, [&] { either.request_stop(); });
  const bool replied = vb::wait_for(info.cmd_info_sem, lk, static_cast<int64_t>(timeout) * 1000, either.get_token(),
                                    [&] { return info.posted > 0; });
  if (ret != 0) return ret;
  if (!replied || info.timeout != 0) return -1;
  ret = info.status;
  if (dist_arg != nullptr && !info.resp.empty()) {
    if (*dist_arg == nullptr) {
      const size_t len = info.resp.size();
      char *out = static_cast<char *>(std::malloc(len + 1));
      if (out != nullptr) {
        std::memcpy(out, info.resp.c_str(), len + 1);
        *dist_arg = out;
        EMS_LOG(LOG_INFO, "cmd get resp no free:len [%ld] [%s]", static_cast<long>(len), out);
      }
    } else {
      EMS_LOG(LOG_WARNING, "cmd reply text dropped: caller buffer of unknown size");
    }
  }
  return ret;
}

int cmd_client_recv_msg(void *, mqtt_message_t *msg) {
  if (msg == nullptr) return 0;
  const int len = msg->payloadLen > 0 ? msg->payloadLen : 0;
  EMS_LOG(LOG_INFO, "cmd client received MQTT topic:%s payload length:%d", msg->topic ? msg->topic : "", len);
  EMS_LOG(LOG_INFO, "message:%.*s", len, len > 0 ? static_cast<const char *>(msg->payload) : "");

  const std::string text(len > 0 ? static_cast<const char *>(msg->payload) : "", static_cast<size_t>(len));
  Json reply(cJSON_Parse(text.c_str()));
  if (!reply) {
    EMS_LOG(LOG_ERR, "recv is not json [%s]", text.c_str());
    return 0;
  }
  const int n = json_int(reply.get(), "seq", 0);
  const int status = json_int(reply.get(), "status", -1);
  const int timedout = json_int(reply.get(), "timedout", 0);
  const cJSON *r = cJSON_GetObjectItemCaseSensitive(reply.get(), "resp");
  const char *resp = (cJSON_IsString(r) && r->valuestring != nullptr) ? r->valuestring : "";
  EMS_LOG(LOG_INFO, "seq:%d,status:%d,resp:%s,timedout:%d", n, status, resp, timedout);

  std::lock_guard lk(list_mu);
  list_for_each_safe(pos, next, &wait_list) {
    CMD_INFO *info = list_entry(pos, cmd_write_list_t, list)->cmdInfo;
    if (info->seq != n) continue;
    info->timeout = timedout;
    if (*resp != '\0') info->resp = resp;
    info->status = status;
    ++info->posted;
    info->cmd_info_sem.notify_all();
  }
  // A reply matching no waiting call is dropped with the parsed tree.
  return 0;
}

namespace vb {

bool is_ping_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.find(':') != std::string_view::npos) {
    // An IPv6 address: hexadecimal digits, ':' and '.' only, as inet_pton reads it.
    in6_addr a{};
    return host.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET6, std::string(host).c_str(), &a) == 1;
  }
  const bool address = host.find_first_not_of("0123456789.") == std::string_view::npos;
  int labels = 0;
  size_t start = 0;
  while (true) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (address) {
      // One number 0..255.
      if (label.empty() || label.size() > 3 || std::stoi(std::string(label)) > 255) return false;
    } else {
      // Letters, digits and '-', 1..63 characters, no '-' at either end.
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      for (const char c : label)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    ++labels;
    if (end == host.size()) break;
    start = end + 1;
  }
  return !address || labels == 4;
}

}  // namespace vb

int Ping_Test_IP(const char *testip, int timeout_s, std::stop_token stop) {
  if (testip == nullptr || !vb::is_ping_host(testip)) {
    EMS_LOG(LOG_WARNING, "ping refused: \"%s\" is neither an IPv4 address nor a host name", testip ? testip : "");
    return -1;
  }
  const int t = timeout_s > 0 ? timeout_s : 1;
  const std::string cmd = "ping " + vb::shell_quote(testip) + " -w" + std::to_string(t) + " -c1 > /dev/null";
  return cmd_call(cmd.c_str(), t, nullptr, 1, stop) == 0 ? 0 : -1;
}
