// The device firmware update command "OtaUpdate": the one job, its start
// checks, the thread "ota_upgrade" (set-up, downloads, digests, script
// start), stop, and the "OtaCourse" reports.
#include <cjson/cJSON.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>

#include "cloud/ovra2_frame.h"
#include "common/file_transfer.h"
#include "common/json.h"
#include "maintenance/frpc_proxy.h"
#include "maintenance/ota.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/short_interface.h"
#include "tagdb/tagdb.h"

namespace {

// The job's threads are detached and may still be on their way out when
// the process exits: what they touch last is never destroyed.
std::mutex &g_ota_mutex = *new std::mutex;
// Holds the running job; non-null means a start is refused as busy. handle_start_command fills it
// and free_ota_param empties it, both under g_ota_mutex.
ota_param_t *g_ota_param = nullptr;

std::mutex &threads_mu = *new std::mutex;
std::condition_variable &threads_cv = *new std::condition_variable;
// Counts job threads from just before their creation until their last step; guarded by threads_mu.
int threads_running = 0;
// Raised only while ota_stop_all waits. The download callback polls it through ota_stopping, so a
// long transfer ends without waiting for the whole file.
std::atomic<bool> stopping{false};

std::mutex &observer_mu = *new std::mutex;
std::function<void(const std::string &)> &observer = *new std::function<void(const std::string &)>;

// A result message (result 0) on "ovra2/<type>/<sn>/<func>", with the info
// object when there is one; no business-log lines.
void publish_result(mqtt_ovra2_var_t *var, const char *type, const char *func, int seq, const cJSON *info) {
  // Without a channel variable there is no serial number for the topic, so the message is dropped
  // silently.
  if (var == nullptr) return;
  const std::string text = simple_result_text(var->topic_sn, func, seq, 0, info != nullptr ? "info" : nullptr, info);
  const std::string topic = vb::cloud::format("ovra2/%s/%s/%s", type, var->topic_sn, func);
  ota_mqtt_publish_message(var, topic.c_str(), text.c_str(), static_cast<int>(text.size()));
}

// Publishes the OtaCourse report with the info object.
void publish_course(mqtt_ovra2_var_t *var, int seq, const cJSON *info) {
  {
    // The observer runs with observer_mu held, so it must not call set_ota_report_observer, which
    // takes the same non-recursive mutex. It sees the bare info object, before the result envelope
    // is put around it.
    std::lock_guard lk(observer_mu);
    if (observer) {
      std::unique_ptr<char, vb::JsonTextDeleter> text(cJSON_PrintUnformatted(info));
      if (text) observer(text.get());
    }
  }
  publish_result(var, "LcPost", "OtaCourse", seq, info);
}

// The "download" and "progress" reports: {"type", "dev_no", "code", "message"}.
void publish_step(const ota_param_t *job, const char *type, double code, const char *message) {
  vb::JsonPtr info(cJSON_CreateObject());
  // When memory runs out the report is left out and the job goes on.
  if (!info) return;
  cJSON_AddStringToObject(info.get(), "type", type);
  cJSON_AddStringToObject(info.get(), "dev_no", job->dev_no);
  cJSON_AddNumberToObject(info.get(), "code", code);
  cJSON_AddStringToObject(info.get(), "message", message);
  // The number is read afresh for each report: handle_stop_command may have replaced it since the
  // last one.
  publish_course(job->var, job->seq.load(), info.get());
}

}  // namespace

// The pointer stays good only while the caller holds ota_param_mutex, because free_ota_param takes
// the job out of the slot under that mutex and deletes it right after.
ota_param_t *get_ota_param() { return g_ota_param; }
std::mutex &ota_param_mutex() { return g_ota_mutex; }

int ota_mqtt_publish_message(mqtt_ovra2_var_t *var, const char *topic, const char *text, int len) {
  if (var == nullptr || topic == nullptr || text == nullptr) return -1;
  return mqtt_publish_message(var, topic, text, len);
}

// Ends a job, or refuses one, with an "end" report. Code 0 is success and is the only case that
// carries "version"; null strings are sent as empty ones.
void mqtt_otaend_publish(mqtt_ovra2_var_t *var, const char *dev_no, int code, const char *version, int seq) {
  vb::JsonPtr info(cJSON_CreateObject());
  if (!info) return;
  cJSON_AddStringToObject(info.get(), "type", "end");
  cJSON_AddStringToObject(info.get(), "dev_no", dev_no != nullptr ? dev_no : "");
  cJSON_AddNumberToObject(info.get(), "code", code);
  if (code == 0) cJSON_AddStringToObject(info.get(), "version", version != nullptr ? version : "");
  publish_course(var, seq, info.get());
}

void mqtt_otaprogress_publish(ota_param_t *job, int index, double progress) {
  if (job == nullptr) return;
  std::string name;
  if (job->info != nullptr && !job->info->tmp.empty()) {
    // The index is clamped into the list of firmware names, which leaves out the script. With two
    // names, -1 gives the first and 5 gives the second; with no names the message stays empty.
    const std::size_t i = index < 0 ? 0 : static_cast<std::size_t>(index);
    name = job->info->tmp[i < job->info->tmp.size() ? i : job->info->tmp.size() - 1];
  }
  // The progress is cut to a whole number, so 42.9 is reported as 42. NaN and infinity, which JSON
  // cannot express, become 0.
  publish_step(job, "progress", std::isfinite(progress) ? std::trunc(progress) : 0.0, name.c_str());
}

void ota_info_free(ota_info_t *info) { delete info; }

namespace {

// Frees the job and what it owns; the slot is the caller's business.
void delete_job(ota_param_t *job) {
  if (job == nullptr) return;
  script_interact_free(job->interact);
  job->interact = nullptr;
  ota_deinit(job->hd);
  job->hd = nullptr;
  ota_info_free(job->info);
  job->info = nullptr;
  delete job;
}

}  // namespace

// Takes the job out of the slot under the mutex, then deletes it outside. A stop command keeps the
// mutex for as long as it uses the job, so the deletion cannot overtake it. The caller must not
// hold g_ota_mutex; code that does uses delete_job and clears the slot itself.
void free_ota_param(ota_param_t *job) {
  if (job == nullptr) return;
  {
    std::lock_guard lk(g_ota_mutex);
    if (g_ota_param == job) g_ota_param = nullptr;
  }
  delete_job(job);
}

namespace vb::maintenance {

// Must be called by the creator before the thread exists. If the new thread counted itself,
// ota_wait_threads could see zero between the creation and the thread's first step.
void ota_thread_enter() {
  std::lock_guard lk(threads_mu);
  ++threads_running;
}

void ota_thread_leave() {
  std::lock_guard lk(threads_mu);
  --threads_running;
  // Each leave wakes the waiters; their predicate decides whether the count has reached zero.
  threads_cv.notify_all();
}

bool ota_stopping() { return stopping.load(); }

// Returns true at once when no thread runs, and false when the limit passes with one still
// counted. The caller must not hold g_ota_mutex, since a job thread needs it to finish.
bool ota_wait_threads(int64_t limit_ms) {
  std::unique_lock lk(threads_mu);
  return threads_cv.wait_for(lk, std::chrono::milliseconds(limit_ms), [] { return threads_running == 0; });
}

void set_ota_report_observer(std::function<void(const std::string &info)> fn) {
  std::lock_guard lk(observer_mu);
  observer = std::move(fn);
}

void ota_stop_all() {
  // The flag goes up before the script is looked at, so a download in progress already ends at its
  // next callback while the rest of the stop is carried out.
  stopping = true;
  {
    // The mutex covers only the look at the runner and the signal. It is released before the wait
    // below, because a failing job thread takes it in free_ota_param and would otherwise never
    // leave.
    std::lock_guard lk(g_ota_mutex);
    if (g_ota_param != nullptr && g_ota_param->interact != nullptr) {
      const pid_t pid = g_ota_param->interact->child_pid.load();
      if (pid > 0 && is_process_running(pid) == 1) kill_process(pid);
    }
  }
  if (!ota_wait_threads(20000)) EMS_LOG(LOG_ERR, "device update: a thread still runs at the stop");
  // Lowered again, since a raised flag would end the first download of any job started later.
  stopping = false;
}

}  // namespace vb::maintenance

// Signal 0 delivers nothing and only tests that the process exists. EPERM means it exists but
// belongs to someone else, so it counts as running; an ended child that has not been reaped counts
// as running too. The result is 1, 0, or -1 when kill fails in another way.
int is_process_running(pid_t pid) {
  if (pid <= 0) return 0;
  if (kill(pid, 0) == 0) return 1;
  if (errno == EPERM) return 1;
  if (errno == ESRCH) return 0;
  return -1;
}

int kill_process(pid_t pid) {
  // Zero and negative numbers address whole process groups in kill, zero being the caller's own,
  // so they must never get through.
  if (pid <= 0) return -1;
  // A result of 0 means that the signal was sent, not that the process has ended.
  if (kill(pid, SIGTERM) == 0) return 0;
  return kill(pid, SIGKILL) == 0 ? 0 : -1;
}

// ---- the request ----

namespace {

constexpr int kDefaultTimeoutMin = 30;
constexpr double kMaxTimeoutMin = 60.0 * 24 * 365;  // a year: beyond it the limit means none
constexpr double kIdlePowerKw = 2.0;

// The download in progress on this thread (the transfer's callback has
// no user pointer).
thread_local ota_param_t *t_download_job = nullptr;

// The request's "info"."dev_no", "" when it has none.
std::string request_dev_no(const cJSON *root) {
  // cJSON's lookup gives null for a null or missing parent, so a request without "info" needs no
  // check of its own and ends in the empty string.
  const cJSON *info = cJSON_GetObjectItemCaseSensitive(root, "info");
  const cJSON *no = cJSON_GetObjectItemCaseSensitive(info, "dev_no");
  return cJSON_IsString(no) ? no->valuestring : "";
}

// A missing key and a value that is not a number both read as 0, so the caller cannot tell them
// from a real 0.
int request_int(const cJSON *root, const char *key) {
  const cJSON *it = cJSON_GetObjectItemCaseSensitive(root, key);
  return cJSON_IsNumber(it) ? it->valueint : 0;
}

// Copies at most size - 1 bytes and terminates the result; longer text is cut without a message,
// and null gives an empty string.
void copy_cut(char *dst, std::size_t size, const char *src) { std::snprintf(dst, size, "%s", src != nullptr ? src : ""); }

// Starts the detached thread "ota_upgrade" on the job: false when it
// cannot be created.
bool start_job_thread(ota_param_t *job) {
  // Counted before the creation and taken back below when the creation fails.
  vb::maintenance::ota_thread_enter();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins the thread; ota_wait_threads is the way to learn that it has finished.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, ota_upgrade_start, job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    EMS_LOG(LOG_ERR, "Failed to create ota_upgrade thread: %s", std::strerror(rc));
    vb::maintenance::ota_thread_leave();
    return false;
  }
  // The thread id is still valid although the thread is detached: handle_start_command holds
  // g_ota_mutex here, and ota_upgrade_start has to take that mutex before it can end.
  pthread_setname_np(tid, "ota_upgrade");
  return true;
}

}  // namespace

// The answer only confirms that the message arrived; the real outcome goes out in an "end" report.
// The return value is -1 for a malformed request or an unknown command. A start or stop that its
// handler refuses still returns 0 here.
int ota_upgrade_cmd(mqtt_ovra2_var_t *var, const cJSON *root, int seq) {
  publish_result(var, "SetResp", "OtaUpdate", seq, nullptr);  // the answer: result 0, always
  signal(SIGPIPE, SIG_IGN);  // a FIFO whose reader went away gives EPIPE, not the end of the process
  const cJSON *j_seq = cJSON_GetObjectItemCaseSensitive(root, "seq");
  const cJSON *j_same = cJSON_GetObjectItemCaseSensitive(root, "same");
  const cJSON *j_cmd = cJSON_GetObjectItemCaseSensitive(root, "cmd");
  const cJSON *j_info = cJSON_GetObjectItemCaseSensitive(root, "info");
  if (!cJSON_IsNumber(j_seq) || !cJSON_IsNumber(j_same) || !cJSON_IsString(j_cmd) || !cJSON_IsObject(j_info)) {
    EMS_LOG(LOG_ERR, "missing required fields in JSON!!!");
    // The fields are not known to be usable at this point, so the report has an empty device
    // number and sequence 0.
    mqtt_otaend_publish(var, "", OTA_ERR_REQUEST, nullptr, 0);
    return -1;
  }
  // Every well-formed request replaces the file, a stop included. A failed write is logged and
  // does not hold up the command.
  refresh_ota_info_file(root);
  if (std::strcmp(j_cmd->valuestring, "start") == 0) {
    handle_start_command(var, root);
    return 0;
  }
  if (std::strcmp(j_cmd->valuestring, "stop") == 0) {
    handle_stop_command(var, root);
    return 0;
  }
  EMS_LOG(LOG_ERR, "unsupport command %s !!!", j_cmd->valuestring);
  mqtt_otaend_publish(var, request_dev_no(root).c_str(), OTA_ERR_COMMAND, nullptr, j_seq->valueint);
  return -1;
}

// Keeps g_ota_mutex from the busy check until the thread is created, so two starts cannot both
// find the slot empty. Each refusal goes through the refuse lambda, which sends the "end" report
// with its code and returns -1.
int handle_start_command(mqtt_ovra2_var_t *var, const cJSON *root) {
  const int seq = request_int(root, "seq");
  const std::string dev_no = request_dev_no(root);
  auto refuse = [&](int code) {
    mqtt_otaend_publish(var, dev_no.c_str(), code, nullptr, seq);
    return -1;
  };
  std::lock_guard lk(g_ota_mutex);
  if (g_ota_param != nullptr) {
    EMS_LOG(LOG_ERR, "upgrade already in progress...");
    return refuse(OTA_ERR_BUSY);
  }
  // The site must be idle: manual control and no power flowing. A tag
  // that does not exist reads 0; one that is not a number refuses.
  double mode = 0, power = 0;
  if (dev_get_dev_tag_float_with_result("EMS", "ControlMode", &mode) != 0) mode = 0;
  if (dev_get_dev_tag_float_with_result("EMS", "TotalActivePower", &power) != 0) power = 0;
  // The finite checks are needed because NaN compares false with both power limits and would pass
  // as idle. In mode 0, powers of 1.5 and exactly 2.0 are accepted, while 2.1 and -2.5 are
  // refused.
  if (!std::isfinite(mode) || !std::isfinite(power) || mode != 0 || power > kIdlePowerKw || power < -kIdlePowerKw) {
    EMS_LOG(LOG_ERR, "the EMS is not idle (ControlMode %g, TotalActivePower %g): no device update", mode, power);
    return refuse(OTA_ERR_NOT_IDLE);
  }
  auto *job = new (std::nothrow) ota_param_t;
  if (job == nullptr) {
    EMS_LOG(LOG_ERR, "calloc error for ota param");
    return refuse(OTA_ERR_INTERNAL);
  }
  job->state = OTA_UPGRADE_IDLE;
  job->seq = seq;
  job->mode = 0;
  job->same = request_int(root, "same");
  copy_cut(job->cmd, sizeof job->cmd, "start");
  job->var = var;
  const int code = ota_param_init(cJSON_GetObjectItemCaseSensitive(root, "info"), job);
  if (code != 0) {
    EMS_LOG(LOG_ERR, "Failed to initialize OTA parameters!!!");
    delete_job(job);  // never in the slot
    return refuse(code);
  }
  // The slot is filled before the thread exists. The new thread then waits for g_ota_mutex when it
  // stores its runner, so it gets no further until this function returns.
  g_ota_param = job;
  if (!start_job_thread(job)) {
    // No thread has seen the job, so it is deleted here. free_ota_param would lock g_ota_mutex a
    // second time and hang.
    g_ota_param = nullptr;
    delete_job(job);
    return refuse(OTA_ERR_INTERNAL);
  }
  return 0;
}

// Holds g_ota_mutex to the end: free_ota_param needs the same mutex, so the job stays alive while
// it is changed and its script is signalled.
int handle_stop_command(mqtt_ovra2_var_t *var, const cJSON *root) {
  const int seq = request_int(root, "seq");
  std::lock_guard lk(g_ota_mutex);
  ota_param_t *job = g_ota_param;
  if (job == nullptr) {
    EMS_LOG(LOG_ERR, "upgrade already stopped!!!");
    mqtt_otaend_publish(var, request_dev_no(root).c_str(), OTA_ERR_NOT_RUNNING, nullptr, seq);
    return -1;
  }
  // Later reports carry the stop's number. The way the job holds the
  // channel was settled at its start and stays.
  job->seq = seq;
  const cJSON *cmd = cJSON_GetObjectItemCaseSensitive(root, "cmd");
  copy_cut(job->cmd, sizeof job->cmd, cJSON_IsString(cmd) ? cmd->valuestring : "");
  ota_upgrade_stop(job);
  return 0;
}

// Signals the script's process only in the state OTA_UPGRADING_NODE. In any other state it reports
// OTA_ERR_STOP_EARLY and the job carries on. The caller must hold g_ota_mutex, which keeps the job
// and its runner in place.
void ota_upgrade_stop(ota_param_t *job) {
  if (job == nullptr) return;
  if (job->state.load() == OTA_UPGRADING_NODE) {
    // Without a runner the number is -1, which is_process_running answers with 0, so nothing is
    // signalled.
    const pid_t pid = job->interact != nullptr ? job->interact->child_pid.load() : -1;
    if (is_process_running(pid) == 1) {
      EMS_LOG(LOG_NOTICE, "Process %d is running. Attempting to kill...", static_cast<int>(pid));
      kill_process(pid);
    }
    return;
  }
  EMS_LOG(LOG_ERR, "upgrade stop err_code: %d", OTA_ERR_STOP_EARLY);
  mqtt_otaend_publish(job->var, job->dev_no, OTA_ERR_STOP_EARLY, nullptr, job->seq.load());
}

// Fills the job from the request's "info" and returns 0 or the code for the "end" report. After an
// error the job may be half filled; the caller frees it with delete_job.
int ota_param_init(const cJSON *info, ota_param_t *job) {
  auto *oi = new (std::nothrow) ota_info_t;
  if (oi == nullptr) return OTA_ERR_INTERNAL;
  // Handed to the job at once, so that delete_job frees it whichever check below fails.
  job->info = oi;
  if (ota_info_init(oi, cJSON_GetObjectItemCaseSensitive(info, "ota")) != 0) {
    EMS_LOG(LOG_ERR, "ota info Analysis faild!!!");
    return OTA_ERR_REQUEST;
  }
  // A non-zero same requires a "port" pair in argv, whose value ota_upgrade_start later passes to
  // register_ota_interface.
  if (job->same.load() != 0 && check_port_inpair(oi) == nullptr) {
    EMS_LOG(LOG_ERR, "is not communication port, and argv is missing the port!!!");
    return OTA_ERR_REQUEST;
  }
  const cJSON *no = cJSON_GetObjectItemCaseSensitive(info, "dev_no");
  if (!cJSON_IsString(no) || no->valuestring[0] == '\0') {
    EMS_LOG(LOG_ERR, "dev_no missing or empty in the update request");
    return OTA_ERR_REQUEST;
  }
  copy_cut(job->dev_no, sizeof job->dev_no, no->valuestring);
  if (find_dev_channel_pr_by_dev_no(get_vantor_bridge_var(), job->dev_no, &job->chan_pr, &job->dev_pr) != 0 ||
      job->chan_pr == nullptr || job->dev_pr == nullptr) {
    EMS_LOG(LOG_ERR, "Find channel and dev faild!!!");
    return OTA_ERR_INTERNAL;
  }
  // Only a job with same 0 needs the device's channel to be free of a proxy; the others skip this
  // check.
  if (job->same.load() == 0 && job->chan_pr->proxy_state.load() != 0) {
    EMS_LOG(LOG_WARNING, "channel is busy: %d", job->chan_pr->proxy_state.load());
    return OTA_ERR_CHANNEL_BUSY;
  }
  return 0;
}

// Splits the text at semicolons and each piece at its first equals sign. "port=A;x;k=b=c" gives
// the pairs port/A and k/b=c; the piece "x" has no equals sign and is dropped, so kv_num is 2. The
// whole text is kept in user_def.
int parse_ota_user_def(const char *text, argv_t *out) {
  if (text == nullptr || out == nullptr) return -1;
  out->user_def = text;
  out->kv_pairs.clear();
  const std::string all = text;
  std::size_t from = 0;
  // The end position itself is allowed, so empty text or a trailing semicolon costs one pass over
  // an empty piece. After the last piece, from is size + 1 and the loop ends.
  while (from <= all.size()) {
    std::size_t to = all.find(';', from);
    if (to == std::string::npos) to = all.size();
    const std::string piece = all.substr(from, to - from);
    const std::size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      keyvalue_t kv;
      copy_cut(kv.key, sizeof kv.key, piece.substr(0, eq).c_str());
      copy_cut(kv.value, sizeof kv.value, piece.substr(eq + 1).c_str());
      out->kv_pairs.push_back(kv);
    }
    from = to + 1;
  }
  out->kv_num = static_cast<int>(out->kv_pairs.size());
  return 0;
}

// Returns -1 at the first unusable part and leaves what was filled so far for the owner to free.
int ota_info_init(ota_info_t *info, const cJSON *ota) {
  if (info == nullptr || !cJSON_IsObject(ota)) return -1;
  const cJSON *files = cJSON_GetObjectItemCaseSensitive(ota, "files");
  const cJSON *script = cJSON_GetObjectItemCaseSensitive(ota, "script");
  const cJSON *argv = cJSON_GetObjectItemCaseSensitive(ota, "argv");
  if (!cJSON_IsArray(files) || cJSON_GetArraySize(files) == 0 || !cJSON_IsString(script) || !cJSON_IsString(argv))
    return -1;
  // Names from the platform stay inside the download folder.
  if (!vb::is_plain_file_name(script->valuestring)) {
    EMS_LOG(LOG_ERR, "update script name \"%s\" is not a plain file name", script->valuestring);
    return -1;
  }
  copy_cut(info->script, sizeof info->script, script->valuestring);
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, files) {
    const cJSON *f = cJSON_GetObjectItemCaseSensitive(entry, "file");
    const cJSON *u = cJSON_GetObjectItemCaseSensitive(entry, "url");
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(entry, "md5");
    // An incomplete entry is skipped as a whole. Names, addresses and digests are appended
    // together below, so one index fits all three lists, which download_and_checkmd5 relies on.
    if (!cJSON_IsString(f) || !cJSON_IsString(u) || !cJSON_IsString(m)) continue;
    if (!vb::is_plain_file_name(f->valuestring)) {
      EMS_LOG(LOG_ERR, "update file name \"%s\" is not a plain file name", f->valuestring);
      return -1;
    }
    info->file.emplace_back(f->valuestring);
    info->file_urls.emplace_back(u->valuestring);
    info->file_md5s.emplace_back(m->valuestring);
    // tmp holds the firmware names alone: with script "up.sh" and files "up.sh", "a.bin" and
    // "b.bin" it becomes "a.bin", "b.bin". Progress reports index this list.
    if (info->file.back() != info->script) info->tmp.push_back(info->file.back());
  }
  info->file_num = static_cast<int>(info->file.size());
  if (info->tmp.size() > static_cast<std::size_t>(OTA_MAX_FIRMWARE_NAMES)) {
    EMS_LOG(LOG_ERR, "%zu firmware files: an update carries at most %d", info->tmp.size(), OTA_MAX_FIRMWARE_NAMES);
    return -1;
  }
  info->argv = std::make_unique<argv_t>();
  if (parse_ota_user_def(argv->valuestring, info->argv.get()) != 0) return -1;
  double minutes = kDefaultTimeoutMin;
  if (const cJSON *t = cJSON_GetObjectItemCaseSensitive(ota, "timeout"); cJSON_IsNumber(t)) minutes = t->valuedouble;
  // Limited before the conversion to time_t, which is undefined for NaN or a value out of range.
  // Without a "timeout" the end lies 1800 s after the start, 0.5 gives 30 s, and a negative finite
  // number gives an end equal to the start.
  if (!std::isfinite(minutes) || minutes > kMaxTimeoutMin) minutes = kMaxTimeoutMin;
  if (minutes < 0) minutes = 0;
  info->start = static_cast<time_t>(vb::epoch_s());
  info->end = info->start + static_cast<time_t>(minutes * 60);
  return 0;
}

// The first "port" pair wins. The pointer leads into kv_pairs, so it is good only while the info
// lives and the list is unchanged.
const keyvalue_t *check_port_inpair(const ota_info_t *info) {
  if (info == nullptr || !info->argv) return nullptr;
  for (const keyvalue_t &kv : info->argv->kv_pairs)
    if (std::strcmp(kv.key, "port") == 0) return &kv;
  return nullptr;
}

int refresh_ota_info_file(const cJSON *request) {
  std::unique_ptr<char, vb::JsonTextDeleter> text(cJSON_Print(request));
  if (!text) return -1;
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s", vb_path(OTA_DOWNLOAD_DIR).c_str(), OTA_INFO_FILE);
  if (vb::atomic_write_file(path, text.get(), std::strlen(text.get())) != 0) {
    EMS_LOG(LOG_ERR, "write %s failed: %s", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

// ---- the job thread ----

void *ota_upgrade_start(void *arg) {
  auto *job = static_cast<ota_param_t *>(arg);
  int code = 0;
  interact_t *runner = script_interact_init();
  {
    std::lock_guard lk(g_ota_mutex);  // a stop looks at the runner's script
    job->interact = runner;
  }
  if (runner == nullptr) {
    EMS_LOG(LOG_ERR, "script interact Init faild!!!");
    code = OTA_ERR_INTERNAL;
  }
  if (code == 0) {
    // May be null when same is 0; the interface is then registered with no port.
    const keyvalue_t *port = check_port_inpair(job->info);
    job->hd = register_ota_interface(job->dev_no, job->chan_pr, job->dev_pr, job->same.load(),
                                     port != nullptr ? port->value : nullptr);
    if (job->hd == nullptr) {
      EMS_LOG(LOG_ERR, "ota interface Register faild!!!");
      code = OTA_ERR_INTERNAL;
    }
  }
  if (code == 0) code = download_and_checkmd5(job);
  if (code == 0) code = start_upgrade_process(job);
  if (code != 0) {
    EMS_LOG(LOG_WARNING, "upgrade fail err_code: %d", code);
    // Sent before the job is freed, because the report reads its device number, channel variable
    // and sequence.
    mqtt_otaend_publish(job->var, job->dev_no, code, nullptr, job->seq.load());
    free_ota_param(job);
  }
  // On success the runner's monitor ends the job.
  vb::maintenance::ota_thread_leave();
  return nullptr;
}

// Fetches all the files first and checks them in a second pass, so no digest is looked at until
// the whole set has arrived. The first failure ends the job with its own code.
int download_and_checkmd5(ota_param_t *job) {
  const ota_info_t *info = job->info;
  const std::string dir = vb_path(OTA_DOWNLOAD_DIR);
  // A failure is only logged here; the downloads that follow then decide the outcome.
  if (vb::make_parent_dirs(dir + "/.", 0755) != 0)
    EMS_LOG(LOG_ERR, "cannot make %s: %s", dir.c_str(), std::strerror(errno));
  for (std::size_t i = 0; i < info->file.size(); ++i) {
    if (ota_http_post_download_file(info->file_urls[i].c_str(), dir.c_str(), info->file[i].c_str(), job) != 0) {
      EMS_LOG(LOG_ERR, "%s download failed!!!", vb::url_for_log(info->file_urls[i].c_str()).c_str());
      return OTA_ERR_DOWNLOAD;
    }
  }
  for (std::size_t i = 0; i < info->file.size(); ++i) {
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), info->file[i].c_str());
    struct stat st {};
    if (stat(path, &st) != 0) {
      EMS_LOG(LOG_ERR, "file %s not exist", path);
      return OTA_ERR_INTERNAL;
    }
    if (check_md5sum_file(path, info->file_md5s[i].c_str()) != 0) {
      EMS_LOG(LOG_ERR, "upgrade nodes check md5 failed!!!");
      std::remove(path);  // not what the platform sent: never left for a script to use
      return OTA_ERR_MD5;
    }
  }
  return 0;
}

namespace {

// The "download" report of the job's file in progress.
void report_download(ota_param_t *job, double dltotal, double dlnow) {
  download_progress_t &dl = job->dl;
  int percent = 0;
  // 300 of 1200 bytes give 25. When the server names no total, the percent is 0 before the first
  // byte and 99 afterwards, because the real share is unknown.
  if (dltotal > 0)
    percent = static_cast<int>(dlnow * 100.0 / dltotal);
  else
    percent = dlnow > 0 ? 99 : 0;
  publish_step(job, "download", percent, dl.current_file);
  // The time and byte count of this report are what the callback compares against before it sends
  // the next one.
  dl.last_report_time = vb::epoch_s();
  dl.last_dlnow = dlnow;
}

}  // namespace

int ota_http_post_download_file(const char *url, const char *dir, const char *file_name, ota_param_t *job) {
  download_progress_t &dl = job->dl;
  dl = download_progress_t{};
  copy_cut(dl.current_file, sizeof dl.current_file, file_name);
  // Counting from the start of the transfer keeps a short download from sending anything before
  // its final report.
  dl.last_report_time = vb::epoch_s();
  // Set only around the transfer, which has to run its callback on this same thread for the job to
  // be found.
  t_download_job = job;
  const int rc = http_post_download_file(url, dir, file_name, mqtt_download_ota_callback);
  t_download_job = nullptr;
  if (rc == 0) {
    // The flag was cleared above and the callback never sets it, so this branch sends the final
    // report. With a known total of 1200 it passes 1200 of 1200, which gives 100.
    if (dl.flag == 0) {
      dl.flag = 1;
      report_download(job, dl.last_total, dl.last_total > 0 ? dl.last_total : dl.last_seen);
    }
    return 0;
  }
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s", dir, file_name);
  std::remove(path);  // nothing partly written stays
  return -1;
}


// While bytes arrive, a report at most every 5 s. The report of the whole
// file waits for the transfer's end (ota_http_post_download_file): an
// error page a server sends in its place arrives whole as well.
int mqtt_download_ota_callback(void *, double dltotal, double dlnow, double, double) {
  // The orderly stop ends a download; nothing else does.
  if (vb::maintenance::ota_stopping()) return 1;
  ota_param_t *job = t_download_job;
  if (job == nullptr) return 0;
  download_progress_t &dl = job->dl;
  // Kept at every call, even when no report is due, because the final report is built from them.
  dl.last_total = dltotal;
  dl.last_seen = dlnow;
  // After a report at second 100 the next can go out at 105, and only if more bytes have come; a
  // stalled transfer does not repeat its last figure.
  if (vb::epoch_s() - dl.last_report_time > 4 && dlnow > dl.last_dlnow) report_download(job, dltotal, dlnow);
  return 0;
}
