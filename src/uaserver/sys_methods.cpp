// System control methods of the "System" object.
#include "uaserver/sys_methods.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_transfer.h"
#include "common/file_util.h"
#include "ems/ems_activation.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shutdown.h"
#include "platform/worker.h"
#include "settings/language.h"
#include "settings/process.h"
#include "uaserver/cloud_seams.h"
#include "uaserver/method_text.h"
#include "uaserver/system_info.h"
#include "uaserver/ua_methods.h"

using vb::uaserver::method_reply;
using vb::uaserver::method_reply_translated;

namespace {

constexpr const char *kSource = "EMS";
constexpr int kCommandWaitS = 10;
constexpr int kPingWaitS = 5;
constexpr int kUpgradeWaitMs = 10000;
constexpr std::size_t kUrlMax = 511;
constexpr std::size_t kConsoleEventMax = 4095;
constexpr const char *kUpdateFolder = "/tmp";
constexpr const char *kUpdateName = "ems.update";

const std::string &caller() { return vb::uaserver::ua_caller_name(); }

// ---- the upgrade file's fetch ------------------------------------------------------------

// The outcome of one fetch, shared by the method that waits for it and the
// thread that runs it.
struct fetch_outcome {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int rc = -1;
};

// The one fetch: a later call, and the orderly stop, end it first. The
// downloader's progress function (which carries no pointer of ours) aborts
// the transfer when asked.
class upgrade_fetcher {
 public:
  ~upgrade_fetcher() { stop(); }
  void stop() {
    std::lock_guard lk(mu_);
    stop_locked();
  }
  // Ends the running fetch, then runs the new one into the update file.
  std::shared_ptr<fetch_outcome> start(const std::string &url) {
    std::lock_guard lk(mu_);
    stop_locked();
    const std::string folder = vb_path(kUpdateFolder);
    const std::string target = folder + "/" + kUpdateName;
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
      EMS_LOG(LOG_WARNING, "upgrade: %s could not be removed: %s", target.c_str(), std::strerror(errno));
    auto outcome = std::make_shared<fetch_outcome>();
    const bool started = worker_.start("ua_upgrade", [outcome, url, folder](std::stop_token) {
      const int rc = http_post_download_file(url.c_str(), folder.c_str(), kUpdateName, &progress);
      {
        std::lock_guard done(outcome->mu);
        outcome->done = true;
        outcome->rc = rc;
      }
      outcome->cv.notify_all();
      EMS_LOG(rc == 0 ? LOG_NOTICE : LOG_ERR, "upgrade: fetch of %s ended: %d", vb::url_for_log(url.c_str()).c_str(),
              rc);
    });
    if (!started) return nullptr;
    return outcome;
  }

 private:
  static int progress(void *, double, double, double, double) { return abort_.load() ? 1 : 0; }
  void stop_locked() {
    abort_ = true;
    worker_.stop();
    abort_ = false;
  }

  static inline std::atomic<bool> abort_{false};
  std::mutex mu_;
  vb::NamedWorker worker_;
};

upgrade_fetcher &fetcher() {
  static upgrade_fetcher f;
  return f;
}

// An http, https or ftp URL of the characters URLs are written with, less
// the blanks, quotes and shell control characters.
bool fetchable_url(std::string_view url) {
  if (url.empty() || url.size() > kUrlMax) return false;
  std::size_t rest = 0;
  for (const char *scheme : {"http://", "https://", "ftp://"})
    if (url.substr(0, std::strlen(scheme)) == scheme) rest = std::strlen(scheme);
  if (rest == 0 || rest == url.size()) return false;
  for (const char c : url) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("-._~:/?#[]@+,=%", c) != nullptr;
    if (!plain) return false;
  }
  return true;
}

}  // namespace

int formate_exDisk(function_data *, int, function_data *output, int *output_num) {
  int exit_status = 0;
  const char *disk = get_disk_path(&exit_status);
  int rc = -1;
  if (disk == nullptr) {
    EMS_LOG(LOG_ERR, "FormateExDisk: the board has no data-disk path (%d), nothing formatted", exit_status);
  } else {
    const int mounted = is_mounted(disk);
    EMS_LOG(LOG_DEBUG, "ret :%d,tmp_c:%s", mounted, disk);
    rc = cmd_call(mounted == 0 ? "ssd_format.sh -f -f" : "ssd_format.sh -f", kCommandWaitS, nullptr, 1);
    EMS_LOG(LOG_DEBUG, "ret2 :%d", rc);
  }
  EMS_LOG(LOG_NOTICE, "FormateExDisk by %s: %d", caller().c_str(), rc);
  server_add_new_log(LOG_CODE_OPC_FORMATE_DISK, kSource, LOG_MODE_TRIG, rc == 0 ? 1 : 2, nullptr);
  return method_reply_translated(output, output_num, rc == 0 ? "Format successful" : "Format failed");
}

int ua_upgrade(function_data *input, int input_num, function_data *output, int *output_num) {
  if (const int refused = vb::uaserver::ua_refuse_on_factory_password()) return refused;
  const char *url = input_num > 0 ? input[0].data : "";
  bool fetched = false;
  if (!fetchable_url(url)) {
    EMS_LOG(LOG_WARNING, "upgrade by %s: refused URL \"%s\"", caller().c_str(), vb::url_for_log(url).c_str());
  } else {
    EMS_LOG(LOG_NOTICE, "upgrade by %s: fetching %s", caller().c_str(), vb::url_for_log(url).c_str());
    std::shared_ptr<fetch_outcome> outcome = fetcher().start(url);
    if (outcome) {
      std::unique_lock lk(outcome->mu);
      fetched = vb::wait_for(outcome->cv, lk, kUpgradeWaitMs, vb::shutdown_token(), [&] { return outcome->done; }) &&
                outcome->rc == 0;
      if (!outcome->done) EMS_LOG(LOG_WARNING, "upgrade: no result within %d ms, reported failed", kUpgradeWaitMs);
    }
  }
  if (fetched) server_add_new_log(LOG_CODE_OPC_UPGRADE, kSource, LOG_MODE_TRIG, 1, nullptr);
  const int rc = method_reply(output, output_num, fetched ? "0" : "-1", 0);
  return method_reply_translated(output, output_num, fetched ? "File retrieval successful" : "File retrieval failed",
                                 1) == 0
             ? rc
             : -1;
}

int ua_restart(function_data *, int, function_data *output, int *output_num) {
  EMS_LOG(LOG_NOTICE, "Restart requested by %s", caller().c_str());
  server_add_new_log(LOG_CODE_OPC_RESTART, kSource, LOG_MODE_TRIG, 1, nullptr);
  get_pcs_ctrl_var()->restart_code = true;
  return method_reply_translated(output, output_num, "The system is restarting.");
}

int ua_resboot(function_data *, int, function_data *output, int *output_num) {
  EMS_LOG(LOG_NOTICE, "Reboot requested by %s", caller().c_str());
  server_add_new_log(LOG_CODE_OPC_REBOOT, kSource, LOG_MODE_TRIG, 1, nullptr);
  get_pcs_ctrl_var()->reboot_code = REBOOT_REQUEST_CODE;
  return method_reply_translated(output, output_num, "The device is restarting.");
}

int ua_console_cmd(function_data *input, int input_num, function_data *output, int *output_num) {
  if (const int refused = vb::uaserver::ua_refuse_on_factory_password()) return refused;
  if (input_num < 1) return method_reply_translated(output, output_num, "Please enter the correct IP or domain name.");
  const char *command = input[0].data;
  EMS_LOG(LOG_NOTICE, "cmd by %s: %s", caller().c_str(), command);
  char *out = nullptr;
  const int rc = cmd_call(command, kCommandWaitS, &out, 1);
  const vb::uaserver::MallocText text(out);
  // The command and how much it printed; what it printed may be a secret.
  std::string event = command;
  if (text) event += "," + std::to_string(std::strlen(text.get())) + " bytes";
  vb::utf8_cut(event, kConsoleEventMax);
  server_add_new_log(LOG_CODE_OPC_CONSOLE, kSource, LOG_MODE_TRIG, (text || rc >= 0) ? 1 : 2, event.c_str());
  if (text) return method_reply(output, output_num, text.get());
  return method_reply_translated(output, output_num, rc < 0 ? "Unknown error" : "Success");
}

int ua_pingnet(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *host = input_num > 0 ? input[0].data : "";
  if (!vb::is_ping_host(host)) {
    EMS_LOG(LOG_WARNING, "Ping by %s: \"%.64s\" is no host name or address, nothing sent", caller().c_str(), host);
    return method_reply_translated(output, output_num, "Please rnter the correct IP or domain name.");
  }
  const int rc = Ping_Test_IP(host, kPingWaitS, vb::shutdown_token());
  EMS_LOG(LOG_NOTICE, "Ping %s by %s: %d", host, caller().c_str(), rc);
  server_add_new_log(LOG_CODE_OPC_PING, kSource, LOG_MODE_TRIG, rc == 0 ? 1 : 2, host);
  return method_reply_translated(output, output_num, rc == 0 ? "Success" : "Overtime");
}

int ua_get_net_status(function_data *, int, function_data *output, int *output_num) {
  // Room for the fragment between "{" and "}" and its terminator.
  std::vector<char> fragment(NET_STATUS_REPLY_MAX - 1, '\0');
  vb::uaserver::cloud_seams().get_net_string(fragment.data(), static_cast<int>(fragment.size()));
  fragment.back() = '\0';
  return method_reply(output, output_num, "{" + std::string(fragment.data()) + "}");
}

int change_sys_language(function_data *input, int input_num, function_data *output, int *output_num) {
  if (input_num != 1) {
    EMS_LOG(LOG_ERR, "change_sys_language input_num=%d\n", input_num);
    return method_reply_translated(output, output_num, "Failure");
  }
  const int rc = set_sys_language(input[0].data);
  EMS_LOG(LOG_NOTICE, "setSystemLanguage %s by %s: %d", input[0].data, caller().c_str(), rc);
  return method_reply_translated(output, output_num, rc == 0 ? "Success" : "Failure");
}

int set_equipment_activition(function_data *, int, function_data *output, int *output_num) {
  char text[256] = {};
  const int rc = ua_set_activition(text);
  text[sizeof text - 1] = '\0';
  EMS_LOG(LOG_NOTICE, "SetEmsOperation by %s: %d", caller().c_str(), rc);
  return method_reply(output, output_num, text);
}

namespace vb::uaserver {

void upgrade_fetch_stop() { fetcher().stop(); }

}  // namespace vb::uaserver
