// The management requests: the configuration archives (the two-hourly
// check, "Config" set and get, tracking) and "Upgrade" with its downloads,
// progress messages and hand-over.
//
// Threads: "Config" get and the check run on the caller's thread (the
// session's delivery thread, the management cycle); each "Config" set and
// each upgrade runs on a detached thread of its own, counted so that tests
// can wait for them. One upgrade runs at a time; the running one is
// reachable through g_upgrade, which is how the download progress callbacks
// (which get no user pointer) find it. The MD5 record is merged under a
// mutex, so a check and a "Config" get running side by side lose no entry.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloud/mqtt_dp.h"
#include "common/file_transfer.h"
#include "common/file_util.h"
#include "common/json.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/lc_list.h"

namespace {

constexpr const char *kOperationFile = "/app/temp/operation";
constexpr const char *kLocalAddress = "127.0.0.1";
constexpr int64_t kReportGapMs = 2000;  // progress reports: at most one per 2 s, plus completion
constexpr int kTextMax = 1023;          // longest "Progress" text

// ---- request members ----

// Members are matched without regard to letter case (cJSON_GetObjectItem).
const cJSON *member(const cJSON *object, const char *key) {
  // cJSON_IsObject is false for a null pointer, so lookups can be chained: a missing "info" passed
  // on as object gives nullptr again, not a crash.
  return cJSON_IsObject(object) ? cJSON_GetObjectItem(object, key) : nullptr;
}

// A non-empty string member, or nullptr.
const char *text_member(const cJSON *object, const char *key) {
  // The pointer refers to text inside the parsed message and lives only as long as that tree.
  // Whatever must outlast the handler, such as the arguments of a request thread, has to be copied
  // out first.
  const cJSON *m = member(object, key);
  return cJSON_IsString(m) && m->valuestring != nullptr && *m->valuestring != '\0' ? m->valuestring : nullptr;
}

// An integer member.
std::optional<int> int_member(const cJSON *object, const char *key) {
  const cJSON *m = member(object, key);
  // cJSON keeps a number both as a double and as an int clamped to the int range, so comparing the
  // two rejects fractions and overflow alike. 7 and 7.0 give 7; 7.5 is cut to 7 and differs;
  // 3000000000 is clamped to 2147483647 and differs.
  if (!cJSON_IsNumber(m) || m->valuedouble != static_cast<double>(m->valueint)) return std::nullopt;
  return m->valueint;
}

// A name the platform gives a file or a controller: used only inside its
// folder.
bool plain_name(const char *name) { return name != nullptr && vb::is_plain_file_name(name); }

// max counts characters without the terminating NUL, so a limit of 255 needs a field of 256 bytes.
bool fits(const char *text, std::size_t max) { return text != nullptr && std::strlen(text) <= max; }

// The array reference lets the compiler supply the size, so a plain pointer as destination does
// not compile. Longer text is cut without a word, which is why callers check the length with fits
// before they copy.
template <std::size_t N>
void copy_to(char (&dst)[N], const char *src) {
  std::snprintf(dst, N, "%s", src != nullptr ? src : "");
}

std::string board_sn() {
  char sn[32] = {};
  if (get_board_sn(sn) != 0) sn[0] = '\0';
  return sn;
}

// The address of the group member with serial number sn.
std::optional<std::string> member_address(const std::string &sn) {
  // The serial number is compared exactly, letter case included, against a snapshot of the group
  // list, so the result reflects membership at the moment of the call.
  const auto m = vb::lc_list_snapshot().find([&](const lc_it &e) { return sn == e.sn; });
  if (!m) return std::nullopt;
  return std::string(m->ipaddr);
}

// ---- files ----

// The file as a JSON object; an empty object when it is missing or not one
// (then logged at NOTICE when log_missing).
vb::JsonPtr read_object(const std::string &path, bool log_missing) {
  // A damaged file is treated like a missing one: the caller goes on with an empty object and, if
  // it writes back, replaces the damaged content. The result is null only when cJSON cannot
  // allocate that empty object, so callers that write check for it.
  vb::JsonPtr j = vb::json_load_file(path);
  if (cJSON_IsObject(j.get())) return j;
  if (log_missing) EMS_LOG(LOG_NOTICE, "parse file %s failed", path.c_str());
  return vb::JsonPtr(cJSON_CreateObject());
}

// Prints the object indented (logged at DEBUG) and replaces the file.
int write_object(const std::string &path, const cJSON *object) {
  vb::JsonText text(cJSON_Print(object));
  if (!text) return -1;
  EMS_LOG(LOG_DEBUG, "%s: %s", path.c_str(), text.get());
  const int len = static_cast<int>(std::strlen(text.get()));
  // write_file_data_safe reports the number of bytes written, so anything other than the full
  // length counts as failure.
  return write_file_data_safe(path.c_str(), text.get(), len) == len ? 0 : -1;
}

// Takes ownership of value. cJSON_AddItemToObject would append a second member of the same name,
// so an existing one has to be replaced. The match respects letter case because the keys are file
// names and station ids, where "A.tar.gz" and "a.tar.gz" are different entries.
void set_member(cJSON *object, const char *key, cJSON *value) {
  if (cJSON_GetObjectItemCaseSensitive(object, key) != nullptr)
    cJSON_ReplaceItemInObjectCaseSensitive(object, key, value);
  else
    cJSON_AddItemToObject(object, key, value);
}

// Each station id has a record file of its own, formed by appending the id to the common prefix.
std::string md5_record_path(const mqtt_dp_var_t *var) {
  return vb_path(std::string(MQTT_DP_MD5_RECORD_PREFIX) + (var->station_id != nullptr ? var->station_id : ""));
}

std::mutex g_md5_mu;  // read-merge-write of the MD5 records

// Records the MD5s of the archives uploaded (file name -> MD5) in the MD5
// record, keeping every other entry; written even without new entries.
int merge_md5_record(const mqtt_dp_var_t *var, const std::map<std::string, std::string> &uploaded) {
  // The lock covers reading, merging and writing as one step. If it were released between them,
  // two threads could start from the same old content and the later write would drop the other's
  // entries. The mutex is not recursive, so nothing called from here may take it again,
  // recorded_md5 included.
  std::lock_guard lk(g_md5_mu);
  const std::string path = md5_record_path(var);
  vb::JsonPtr record = read_object(path, false);
  if (!record) return -1;
  for (const auto &[name, md5] : uploaded) set_member(record.get(), name.c_str(), cJSON_CreateString(md5.c_str()));
  const int rc = write_object(path, record.get());
  if (rc != 0) EMS_LOG(LOG_ERR, "write file %s failed", path.c_str());
  return rc;
}

std::string recorded_md5(const mqtt_dp_var_t *var, const char *name) {
  // The lock is held for this one lookup and not across the upload that may follow. That is
  // sufficient because merge_md5_record reads the record afresh and changes only the names it is
  // given.
  std::lock_guard lk(g_md5_mu);
  vb::JsonPtr record = read_object(md5_record_path(var), false);
  const cJSON *m = cJSON_GetObjectItemCaseSensitive(record.get(), name);
  return cJSON_IsString(m) && m->valuestring != nullptr ? m->valuestring : "";
}

// stat follows symbolic links, so a link to a regular file passes, while directories, devices and
// pipes do not.
bool regular_file(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The MD5 of a regular file, or nullopt.
std::optional<std::string> file_md5(const std::string &path) {
  if (!regular_file(path)) return std::nullopt;
  // Room for the 32 hex digits of an MD5 and the terminating NUL.
  char md5[33] = {};
  if (get_file_md5(path.c_str(), md5) != 0) return std::nullopt;
  return std::string(md5);
}

// Uploads one archive under its file name: 0 or -1 (logged).
int upload_archive(const mqtt_dp_var_t *var, const char *name, const std::string &path, const std::string &md5) {
  // The archive goes to the station's up_url. The MD5 is used for the log line and is not sent
  // from here.
  if (http_post_upload_file(var->base_param.up_url, name, path.c_str(), nullptr, nullptr) == 0) return 0;
  EMS_LOG(LOG_ERR, "upload config file %s failed, md5: %s", name, md5.c_str());
  return -1;
}

// An exclusive lock on an open file, released with the descriptor.
struct FileLock {
  vb::UniqueFd fd;
  explicit FileLock(int f) : fd(f) {
    // Blocks without a time limit until the current holder lets go. The lock belongs to the open
    // file, so closing fd in the destructor gives it up on every return path.
    if (fd.valid()) ::flock(fd.get(), LOCK_EX);
  }
};

// Replaces the file whole while holding an exclusive lock on it, which
// the outside reader honours.
int locked_replace(const std::string &path, const std::string &text) {
  if (vb::make_parent_dirs(path, 0755) != 0) return -1;
  // O_CREAT provides something to lock on the very first write. O_CLOEXEC keeps a program started
  // meanwhile from inheriting the descriptor and holding the lock open, and O_NOFOLLOW makes the
  // open fail when the path itself is a symbolic link.
  FileLock lock(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!lock.fd.valid()) return -1;
  return vb::atomic_write_file(path, text.data(), text.size());
}

// ---- threads of the requests ----

std::mutex g_req_mu;
std::condition_variable g_req_cv;
int g_req_running = 0;  // set and upgrade threads
// The slot for the one running upgrade. mqtt_process_upgrade_message claims it by exchanging
// nullptr for its own pointer, and destory_upgrade_struct empties it again; a non-null value makes
// a further upgrade request fail.
std::atomic<mqtt_dp_upgrade_info_t *> g_upgrade{nullptr};
std::atomic<uint64_t> g_lc_stamp{0};   // mono ms of the last peer progress report
std::atomic<uint64_t> g_ems_stamp{0};  // the same for this controller's package
std::atomic<bool> g_lc_completed{false};   // the running peer download's completion reported
std::atomic<bool> g_ems_completed{false};  // the same for this controller's package

void request_begun() {
  std::lock_guard lk(g_req_mu);
  ++g_req_running;
}
void request_ended() {
  {
    std::lock_guard lk(g_req_mu);
    --g_req_running;
  }
  // Notified after the mutex is released, so a woken waiter does not run straight into a lock that
  // is still held.
  g_req_cv.notify_all();
}

// Runs body on a counted detached thread: false when it cannot start.
template <class F>
bool start_detached(F body, std::thread::id *tid) {
  // Counted before the thread exists. If the thread counted itself, a waiter could see zero
  // between the start and the first instruction and return too early. The catch branch takes the
  // count back when no thread came about.
  request_begun();
  try {
    std::thread t([body]() mutable {
      body();
      request_ended();
    });
    *tid = t.get_id();
    t.detach();
    return true;
  } catch (const std::exception &e) {
    EMS_LOG(LOG_ERR, "cannot start a request thread: %s", e.what());
    request_ended();
    return false;
  }
}

// ---- "Config" ----

int process_config_set(mqtt_dp_var_t *var, const cJSON *root) {
  const cJSON *info = member(root, "info");
  const char *url = text_member(info, "url");
  const char *md5 = text_member(info, "md5");
  const char *file = text_member(info, "file");
  const char *sn = text_member(info, "sn");
  const std::optional<int> seq = int_member(root, "seq");
  const char *why = nullptr;
  // The order of the tests matters: the length and name checks run on pointers already known to be
  // non-null, and seq is dereferenced only after it is known to hold a value. The first test that
  // hits supplies the logged reason.
  if (!cJSON_IsObject(info))
    why = "no \"info\"";
  else if (url == nullptr || md5 == nullptr || file == nullptr || sn == nullptr)
    why = "\"url\", \"md5\", \"file\" or \"sn\" missing or empty";
  else if (!seq || *seq == 0)
    why = "no nonzero integer \"seq\"";
  else if (!fits(url, 255) || !fits(md5, 32) || !fits(file, 255) || !fits(sn, 31))
    why = "a member is too long";
  else if (!plain_name(file) || !plain_name(sn))
    why = "\"file\" or \"sn\" is not a plain name";
  if (why != nullptr) {
    EMS_LOG(LOG_ERR, "Config Set refused: %s", why);
    return -1;
  }
  // The message tree belongs to the caller, while the request runs on its own thread, so every
  // member is copied into a heap object that the thread can own.
  auto req = std::make_unique<mqtt_dp_set_config_t>();
  copy_to(req->url, url);
  copy_to(req->md5, md5);
  copy_to(req->file, file);
  copy_to(req->sn, sn);
  req->seq = *seq;
  req->var = var;
  // A return of 0 means only that the thread was started. The outcome of the download and
  // hand-over is published later as "SetResp" by mqtt_dp_set_config_task. Ownership moves with
  // release(), whether the start succeeds or not.
  return mqtt_dp_set_config_task_start(req.release());
}

int process_config_get(mqtt_dp_var_t *var, const cJSON *root) {
  const cJSON *info = member(root, "info");
  const std::optional<int> seq = int_member(root, "seq");
  // Without a sequence number there is nothing an answer could refer to, so this refusal is only
  // logged. From here on each outcome is answered, a bad "sn" too, with result -1.
  if (info == nullptr || !seq || *seq == 0) {
    EMS_LOG(LOG_ERR, "Config Get refused: no \"info\" or no nonzero integer \"seq\"");
    return -1;
  }
  const char *sn = text_member(info, "sn");
  int result = -1;
  if (sn == nullptr)
    EMS_LOG(LOG_ERR, "Config Get: no \"sn\"");
  else if (!fits(sn, 31) || !plain_name(sn))
    EMS_LOG(LOG_ERR, "Config Get: \"sn\" is not a plain serial number");
  else
    result = mqtt_dp_get_ems_config(var, sn);
  if (mqtt_publish_simple_result(var, "GetResp", "Config", *seq, result, nullptr, nullptr) != 0)
    EMS_LOG(LOG_ERR, "mqtt_publish_message failed, Get Config answer failed");
  return result;
}

// ---- "Upgrade" ----

std::mutex g_rand_mu;
std::mt19937 g_rand;

void seed_random() {
  // The generator has internal state and is not thread-safe, so seeding and drawing share one
  // mutex.
  std::lock_guard lk(g_rand_mu);
  g_rand.seed(static_cast<std::mt19937::result_type>(vb::epoch_s()));
}
int random_number() {
  std::lock_guard lk(g_rand_mu);
  // The mask keeps the low 31 bits, so the value is never negative and has at most ten digits
  // (2147483647).
  return static_cast<int>(g_rand() & 0x7fffffff);
}

// The local name "<random>_<file>" of a package, or false when it does not
// fit its field.
bool local_name(char (&dst)[256], const char *file) {
  // snprintf returns the length the full text would have had, so n must stay below 256. With the
  // limit of 240 set by package_of the longest case is 10 digits, the underscore and 240
  // characters, 251 in all, which fits.
  const int n = std::snprintf(dst, sizeof dst, "%d_%s", random_number(), file);
  return n > 0 && static_cast<std::size_t>(n) < sizeof dst;
}

// The package members of an element, or nullptr (logged) when one is
// missing or unusable.
struct package_members {
  // Borrowed pointers into the request's JSON; they must be copied before the message handler
  // returns.
  const char *url, *md5, *file;
};
// position serves the log line only. An unusable element is dropped on its own, and the other
// elements of the request are still carried out.
std::optional<package_members> package_of(const cJSON *element, int position) {
  package_members p{text_member(element, "url"), text_member(element, "md5"), text_member(element, "file")};
  const char *why = nullptr;
  if (p.url == nullptr || p.md5 == nullptr || p.file == nullptr)
    why = "\"url\", \"md5\" or \"file\" missing or empty";
  else if (!fits(p.url, 255) || !fits(p.md5, 32) || !fits(p.file, 240))
    why = "a member is too long";
  else if (!plain_name(p.file))
    why = "\"file\" is not a plain name";
  if (why == nullptr) return p;
  EMS_LOG(LOG_ERR, "Upgrade element %d ignored: %s", position, why);
  return std::nullopt;
}

// Sends one "Progress" text on "ovra2/SetResp/<sn>/Progress".
int send_progress(mqtt_dp_var_t *var, const char *text) {
  const std::string topic = "ovra2/SetResp/" + board_sn() + "/Progress";
  EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic.c_str(), text);
  // The text is published as it stands, without passing through cJSON, so callers must have
  // escaped the strings they put into it.
  const int rc = mqtt_dp_publish_message(var, topic.c_str(), text, static_cast<int>(std::strlen(text)));
  if (rc != 0) EMS_LOG(LOG_ERR, "mqtt_publish_message failed, Progress not sent");
  return rc;
}

unsigned long now_s() { return static_cast<unsigned long>(vb::epoch_s()); }

// A peer package's "Progress" for each of its serial numbers: code 1 with
// the percentage, 2 (value ignored) or 3 with the error code. -1 when a
// text cannot be made (not when one cannot be sent).
int publish_peer_progress(mqtt_dp_upgrade_info_t *up, const mqtt_dp_lc_upgrade_info_t &lc, int code, int value) {
  const std::string lcsn = vb::json_escape(board_sn());
  int rc = 0;
  for (const std::string &s : lc.sn) {
    // Serial numbers are inserted with snprintf, so quotes or backslashes have to be escaped first
    // or they would break the JSON text. Escaping can lengthen them, which is one reason for the
    // size check below.
    const std::string sn = vb::json_escape(s);
    char text[kTextMax + 1];
    int n = -1;
    if (code == 1)
      n = std::snprintf(text, sizeof text,
                        "{\"funcId\":\"Progress\",\"lcSN\": \"%s\",\"seq\": %d,\"time\":%lu, "
                        "\"info\":{\"type\":\"upgrade\" ,\"sn\": \"%s\",\"code\":1,\"progress\":%d}}",
                        lcsn.c_str(), up->seq, now_s(), sn.c_str(), value);
    else if (code == 2)
      n = std::snprintf(text, sizeof text,
                        "{\"funcId\":\"Progress\",\"lcSN\": \"%s\",\"seq\": %d,\"time\":%lu, "
                        "\"info\":{\"type\":\"upgrade\" ,\"sn\": \"%s\",\"code\":2,\"progress\":0}}",
                        lcsn.c_str(), up->seq, now_s(), sn.c_str());
    else
      n = std::snprintf(text, sizeof text,
                        "{\"funcId\":\"Progress\",\"lcSN\": \"%s\",\"seq\": %d,\"time\":%lu, "
                        "\"info\":{\"type\":\"upgrade\" ,\"sn\": \"%s\",\"code\":3,\"progress\":%d}}",
                        lcsn.c_str(), up->seq, now_s(), sn.c_str(), value);
    // The buffer has one byte more than kTextMax for the NUL: a text of 1023 characters is sent,
    // one of 1024 would be cut and is dropped instead. The remaining serial numbers are still
    // served, and -1 is returned at the end.
    if (n < 0 || n > kTextMax) {
      EMS_LOG(LOG_ERR, "malloc failed");
      rc = -1;
      continue;
    }
    send_progress(up->var, text);  // a lost report is logged; the download goes on
  }
  return rc;
}

// This controller's package: code 2 or 3 with the error code.
void publish_ems_progress(mqtt_dp_upgrade_info_t *up, int code, int value) {
  const std::string sn = vb::json_escape(board_sn());
  char text[kTextMax + 1];
  int n = -1;
  if (code == 2)
    n = std::snprintf(text, sizeof text,
                      "{\"funcId\":\"%s\",\"lcSN\": \"%s\", \"seq\": %d,\"time\":%lu, "
                      "\"info\":{\"type\":\"upgrade\" ,\"sn\": \"%s\",\"code\":2,\"progress\":0}}",
                      "Progress", sn.c_str(), up->seq, now_s(), sn.c_str());
  else
    n = std::snprintf(text, sizeof text,
                      "{\"funcId\":\"%s\",\"lcSN\": \"%s\", \"seq\": %d,\"time\":%lu, "
                      "\"info\":{\"type\":\"upgrade\" ,\"sn\": \"%s\",\"code\":3,\"progress\":%d}}",
                      "Progress", sn.c_str(), up->seq, now_s(), sn.c_str(), value);
  if (n < 0 || n > kTextMax) {
    EMS_LOG(LOG_ERR, "malloc failed");
    return;
  }
  send_progress(up->var, text);
}

// Whether a report is due: more than 2 s since the last one of its kind,
// or the download has just completed (the downloader goes on calling with
// the final counts; the completion is reported once per download).
bool report_due(std::atomic<uint64_t> &stamp, std::atomic<bool> &completed, double dltotal, double dlnow) {
  // A total of 0 means the size is not known yet and never counts as complete.
  const bool complete = dltotal > 0 && dlnow >= dltotal;
  if (complete && completed.load()) return false;
  const uint64_t now = vb::clock().mono_ms();
  const uint64_t last = stamp.load();
  // A gap of exactly 2000 ms is still too short; 2001 ms is enough. The test now >= last keeps the
  // unsigned subtraction from wrapping to a huge number. Completion skips the wait, so the final
  // report goes out even right after another one.
  if (!complete && now >= last && now - last <= static_cast<uint64_t>(kReportGapMs)) return false;
  // The stamp is not reset between downloads, so the gap also holds from the last report of one
  // package to the first of the next. Only the completed flag starts anew for each package.
  stamp.store(now);
  if (complete) completed.store(true);
  return true;
}

int percent(double dltotal, double dlnow) {
  // Guards the division while the total is still unknown. The result is cut, not rounded: 1 of 3
  // gives 33 and 199 of 200 gives 99, so 100 does not appear before the last byte.
  if (dltotal <= 0) return 0;
  return static_cast<int>(dlnow * 100.0 / dltotal);
}

// A downloaded package checked against the request's MD5; a package that
// does not match is deleted.
bool package_intact(const std::string &path, const char *want) {
  const std::optional<std::string> md5 = file_md5(path);
  // Hex digits may come in either letter case, hence the comparison without regard to it. A file
  // whose MD5 cannot be computed takes the same way out as a mismatch and is deleted.
  if (md5 && strcasecmp(md5->c_str(), want) == 0) return true;
  EMS_LOG(LOG_ERR, "package %s has md5 %s, expected %s: deleted", path.c_str(), md5 ? md5->c_str() : "NULL", want);
  ::unlink(path.c_str());
  return false;
}

constexpr int kMd5Mismatch = -1;  // "Progress" code 3 value of a package with a wrong MD5

// Downloads one package into the upgrade folder: 0 when it arrived whole
// and intact, else the download's code or kMd5Mismatch.
int download_package(const char *url, const char *file, const char *md5, download_callback_t cb) {
  const std::string dir = vb_path(MQTT_DP_UPGRADE_DIR);
  // Passing the path of the file, not of the folder, makes the upgrade folder itself one of the
  // parents that get created.
  vb::make_parent_dirs(dir + "/" + file, 0755);
  const int rc = http_post_download_file(url, dir.c_str(), file, cb);
  if (rc != 0) {
    EMS_LOG(LOG_ERR, "http_post_download_file failed, %s", vb::url_for_log(url).c_str());
    ::unlink((dir + "/" + file).c_str());  // what arrived of it is of no use
    return rc;
  }
  // Checked here, before the caller hands the package over, so the monitor's file names only
  // packages whose MD5 matched.
  return package_intact(dir + "/" + file, md5) ? 0 : kMd5Mismatch;
}

}  // namespace

// ---- configuration ----

void mqtt_dp_config_task(mqtt_dp_var_t *var, int64_t now) {
  // The periodic check stays off until operation is set, which mqtt_dp_get_ems_config does when it
  // handles a "Config" get.
  if (var == nullptr || !var->config.operation) return;
  // Without this the difference would be negative and no check would run until the clock had
  // caught up with the old time.
  if (now < var->config.last_time) var->config.last_time = now;  // the date was set back: a full interval
  // A last_time of 0 means no check has run yet, so the first one is due at once. Otherwise the
  // interval must be exceeded: with last_time 1000 and interval 100 the check runs at 1101, not at
  // 1100.
  if (var->config.last_time != 0 && now - var->config.last_time <= var->config.interval) return;
  // Set before the check and whatever its outcome, so a failing check waits for the next interval
  // instead of being repeated on every cycle.
  var->config.last_time = now;
  mqtt_dp_check_ems_config(var);
}

// Uploads each archive in the configuration folder whose MD5 differs from the recorded one, then
// records those that arrived. It works on the caller's thread and returns when the last upload is
// done.
void mqtt_dp_check_ems_config(mqtt_dp_var_t *var) {
  if (var == nullptr) return;
  const std::string dir = vb_path(MQTT_DP_CONFIG_DIR);
  std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    EMS_LOG(LOG_DEBUG, "opendir %s failed", dir.c_str());
    return;
  }
  std::vector<std::string> names;
  while (const dirent *e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // With flags 0 the asterisk also matches a leading dot, so hidden archives are included.
    if (::fnmatch("*.tar.gz", e->d_name, 0) == 0) names.emplace_back(e->d_name);
  }
  // The names are collected first and the folder is closed before the uploads, which can take
  // long. A file that vanishes in between is caught by file_md5 below and skipped.
  d.reset();
  std::map<std::string, std::string> uploaded;
  for (const std::string &name : names) {
    const std::string path = dir + "/" + name;
    const std::optional<std::string> md5 = file_md5(path);
    if (!md5) {
      EMS_LOG(LOG_ERR, "file %s not exist", path.c_str());
      continue;
    }
    const std::string old = recorded_md5(var, name.c_str());
    if (old == *md5) continue;
    EMS_LOG(LOG_INFO, "file %s md5 changed, old: %s, new: %s, start upload", path.c_str(),
            old.empty() ? "NULL" : old.c_str(), md5->c_str());
    // Only a successful upload enters the map. After a failure the record keeps the old MD5, the
    // archive still counts as changed, and the next check tries it again.
    if (upload_archive(var, name.c_str(), path, *md5) == 0) uploaded[name] = *md5;
  }
  merge_md5_record(var, uploaded);
}

int mqtt_process_config_message(mqtt_dp_var_t *var, const char *type, const cJSON *root) {
  if (var == nullptr || type == nullptr || root == nullptr) return -1;
  if (strcasecmp(type, "Set") == 0) return process_config_set(var, root);
  if (strcasecmp(type, "Get") == 0) return process_config_get(var, root);
  EMS_LOG(LOG_DEBUG, "Config of type %s ignored", type);
  return -1;
}

// Uploads the archive "<sn>.tar.gz" on request, whether or not its MD5 has changed since the last
// upload. sn becomes part of a path, so the plain-name check is repeated here for callers other
// than process_config_get.
int mqtt_dp_get_ems_config(mqtt_dp_var_t *var, const char *sn) {
  if (var == nullptr || !plain_name(sn)) return -1;
  const std::string name = std::string(sn) + ".tar.gz";
  const std::string path = vb_path(MQTT_DP_CONFIG_DIR) + "/" + name;
  const std::optional<std::string> md5 = file_md5(path);
  if (!md5) {
    EMS_LOG(LOG_ERR, "file %s not exist", path.c_str());
    return -1;
  }
  std::map<std::string, std::string> uploaded;
  if (upload_archive(var, name.c_str(), path, *md5) == 0) uploaded[name] = *md5;
  merge_md5_record(var, uploaded);
  // The first request for an archive that exists switches on the periodic check of
  // mqtt_dp_config_task and notes the station in the operation file. Later requests find the flag
  // set and do not write the file again.
  if (!var->base_param.operation) {
    var->base_param.operation = true;
    var->config.operation = true;
    upgrade_mqtt_config_operation(var);
  }
  return 0;
}

int upgrade_mqtt_config_operation(mqtt_dp_var_t *var) {
  if (var == nullptr) return -1;
  const std::string path = vb_path(kOperationFile);
  vb::JsonPtr ops = read_object(path, true);
  if (!ops) return -1;
  // Sets the entry of this station to 1 and leaves those of other stations in the file as they
  // are.
  set_member(ops.get(), var->station_id != nullptr ? var->station_id : "", cJSON_CreateNumber(1));
  if (write_object(path, ops.get()) != 0) {
    EMS_LOG(LOG_ERR, "write file %s failed", path.c_str());
    return -1;
  }
  return 0;
}

// Takes ownership of arg in every case: the thread frees it when done, or it is deleted here when
// no thread could be started. The caller must not touch it afterwards.
int mqtt_dp_set_config_task_start(mqtt_dp_set_config_t *arg) {
  if (arg == nullptr) return -1;
  if (start_detached([arg] { mqtt_dp_set_config_task(arg); }, &arg->tid)) return 0;
  delete arg;
  return -1;
}

void *mqtt_dp_set_config_task(void *arg) {
  std::unique_ptr<mqtt_dp_set_config_t> req(static_cast<mqtt_dp_set_config_t *>(arg));
  if (!req) return nullptr;
  // Downloaded under a temporary name and renamed when complete, so an
  // earlier configuration of that name is never left half overwritten.
  static std::atomic<unsigned> counter{0};
  const std::string dir = vb_path(MQTT_DP_CONFIG_SET_DIR);
  // The process id and the counter keep downloads that run side by side apart, for example
  // ".download-812-0" and ".download-812-1". The temporary file lies in the target's own folder,
  // so the rename stays within one file system and swaps the file in one step.
  const std::string part = ".download-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const std::string target = dir + "/" + req->file;
  int result = -1;
  vb::make_parent_dirs(dir + "/" + part, 0755);
  if (http_post_download_file(req->url, dir.c_str(), part.c_str(), nullptr) != 0) {
    EMS_LOG(LOG_ERR, "http_post_download_file config failed");
    ::unlink((dir + "/" + part).c_str());
  } else if (::rename((dir + "/" + part).c_str(), target.c_str()) != 0) {
    EMS_LOG(LOG_ERR, "http_post_download_file config failed: cannot store %s", target.c_str());
    ::unlink((dir + "/" + part).c_str());
  } else if (notify_set_config(req.get()) != 0) {
    EMS_LOG(LOG_ERR, "notify_set_config failed");
  } else {
    result = 0;
  }
  // All branches meet here, so each request that got its thread is answered exactly once, with 0
  // only if download, rename and hand-over all succeeded.
  if (mqtt_publish_simple_result(req->var, "SetResp", "Config", req->seq, result, nullptr, nullptr) != 0)
    EMS_LOG(LOG_ERR, "mqtt_publish_message failed, Set Config answer failed");
  return nullptr;
}

int notify_set_config(mqtt_dp_set_config_t *arg) {
  if (arg == nullptr) return -1;
  std::string ip;
  // The controller's own serial number is tried first and maps to the loopback address; others
  // must be in the group list. An unknown serial number ends the hand-over before anything is
  // written.
  if (board_sn() == arg->sn) {
    ip = kLocalAddress;
  } else if (const auto a = member_address(arg->sn)) {
    ip = *a;
  } else {
    EMS_LOG(LOG_ERR, "Config Set: %s is neither this controller nor a group member", arg->sn);
    return -1;
  }
  vb::JsonPtr info(cJSON_CreateObject());
  cJSON_AddStringToObject(info.get(), "sn", arg->sn);
  cJSON_AddStringToObject(info.get(), "file", arg->file);
  cJSON_AddStringToObject(info.get(), "md5", arg->md5);
  cJSON_AddStringToObject(info.get(), "ip", ip.c_str());
  vb::JsonText text(cJSON_Print(info.get()));
  if (!text) return -1;
  const std::string path = vb_path(MQTT_DP_CONFIG_INFO_FILE);
  // The file is replaced, not appended to, so it describes only the latest "Config" set. Upgrades
  // differ: they add a line for each package.
  if (locked_replace(path, text.get()) != 0) {
    EMS_LOG(LOG_ERR, "write file %s failed", path.c_str());
    return -1;
  }
  return 0;
}

// ---- upgrade ----

int mqtt_process_upgrade_message(mqtt_dp_var_t *var, const char *type, const cJSON *root) {
  if (var == nullptr || type == nullptr || root == nullptr) return -1;
  if (strcasecmp(type, "Set") != 0) {
    EMS_LOG(LOG_DEBUG, "Upgrade of type %s ignored", type);
    return -1;
  }
  seed_random();
  const cJSON *info = member(root, "info");
  const std::optional<int> seq = int_member(root, "seq");
  // Unlike "Config", a sequence number of 0 is accepted here; it only has to be an integer.
  if (!seq || !cJSON_IsArray(info) || cJSON_GetArraySize(info) == 0) {
    EMS_LOG(LOG_ERR, "mqtt_process_upgrade_message error, key info is Lacked");
    return -1;
  }
  auto up = std::make_unique<mqtt_dp_upgrade_info_t>();
  up->seq = *seq;
  up->var = var;
  const std::string own = board_sn();
  int position = 0;
  for (const cJSON *e = info->child; e != nullptr; e = e->next, ++position) {
    const std::optional<int> lc = int_member(e, "lc");
    const cJSON *sns = member(e, "sn");
    if (!lc || *lc <= 0 || !cJSON_IsArray(sns) || cJSON_GetArraySize(sns) == 0) {
      EMS_LOG(LOG_ERR, "Upgrade element %d ignored: no \"lc\" above 0 or no \"sn\" list", position);
      continue;
    }
    // An "lc" of 1 addresses a controller through the first entry of its "sn" list, and 2
    // addresses peers through the whole list. Higher values match neither branch and are passed
    // over without a log line.
    if (*lc == 1) {
      const cJSON *first = cJSON_GetArrayItem(sns, 0);
      if (!cJSON_IsString(first) || first->valuestring == nullptr || own != first->valuestring) {
        EMS_LOG(LOG_DEBUG, "Upgrade element %d is for another controller", position);
        continue;
      }
      const std::optional<package_members> p = package_of(e, position);
      if (!p) continue;
      // A request can hold one package for this controller; the first usable element wins and
      // later ones are logged and skipped.
      if (up->ems == 1) {
        EMS_LOG(LOG_ERR, "ems upgrade error, ems is already upgrade");
        continue;
      }
      if (!local_name(up->file, p->file)) continue;
      up->ems = 1;
      copy_to(up->url, p->url);
      copy_to(up->md5, p->md5);
    } else if (*lc == 2) {
      const std::optional<package_members> p = package_of(e, position);
      if (!p) continue;
      mqtt_dp_lc_upgrade_info_t lcp;
      if (!local_name(lcp.file, p->file)) continue;
      copy_to(lcp.url, p->url);
      copy_to(lcp.md5, p->md5);
      for (const cJSON *s = sns->child; s != nullptr; s = s->next) {
        if (!cJSON_IsString(s) || s->valuestring == nullptr || *s->valuestring == '\0') continue;
        if (!fits(s->valuestring, 31) || !plain_name(s->valuestring)) {
          EMS_LOG(LOG_ERR, "Upgrade element %d: serial number %s ignored, not a plain serial number", position,
                  s->valuestring);
          continue;
        }
        lcp.sn.emplace_back(s->valuestring);
        // Pushed for every serial number, with an empty string when the address is unknown, so
        // sn[k] and ip[k] belong together. The address is looked up now, not when the download has
        // finished.
        lcp.ip.push_back(member_address(s->valuestring).value_or(""));
      }
      lcp.num = static_cast<int>(lcp.sn.size());
      if (lcp.num == 0) {
        EMS_LOG(LOG_ERR, "Upgrade element %d ignored: no usable serial number", position);
        continue;
      }
      up->lc_info.push_back(std::move(lcp));
    }
  }
  // lc_num must equal the size of lc_info, since the upgrade thread and the progress callback use
  // it as the bound for their index.
  up->lc_num = static_cast<int>(up->lc_info.size());
  // Nothing in the request concerns this controller or its peers, which is not an error, and the
  // upgrade slot is left untouched.
  if (up->ems == 0 && up->lc_num == 0) return 0;

  mqtt_dp_upgrade_info_t *expected = nullptr;
  // Claimed before the thread starts, because the download callbacks find their upgrade only
  // through this pointer. The exchange succeeds only from nullptr, so of two requests arriving
  // together one is refused, and its data is freed by the unique_ptr.
  if (!g_upgrade.compare_exchange_strong(expected, up.get())) {
    EMS_LOG(LOG_ERR, "Upgrade seq %d refused: another upgrade is being carried out", up->seq);
    return -1;
  }
  mqtt_dp_upgrade_info_t *raw = up.release();
  if (start_detached([raw] { mqtt_db_upgrade_ems_task(raw); }, &raw->tid)) return 0;
  // Also empties the slot; deleting the structure alone would leave g_upgrade pointing at freed
  // memory and block later upgrades.
  destory_upgrade_struct(raw);
  return -1;
}

// Works through the peer packages one after another and then this controller's own, and frees the
// structure at the end. A package that fails is reported and does not stop the ones after it.
void *mqtt_db_upgrade_ems_task(void *arg) {
  auto *up = static_cast<mqtt_dp_upgrade_info_t *>(arg);
  if (up == nullptr) return nullptr;
  for (int i = 0; i < up->lc_num; ++i) {
    // Both settings must precede the download: the callback reads do_index to know which serial
    // numbers to report for, and a completion flag left over from the previous package would
    // suppress this one's final report.
    up->do_index = i;
    g_lc_completed = false;
    const mqtt_dp_lc_upgrade_info_t &lc = up->lc_info[static_cast<std::size_t>(i)];
    const int rc = download_package(lc.url, lc.file, lc.md5, mqtt_dp_download_lc_callback);
    if (rc != 0)
      mqtt_db_publish_upgress_failure(up, i + 1, rc);
    else if (notify_ems_upgrade_monitor(up, i + 1) != 0)
      EMS_LOG(LOG_ERR, "notify_ems_upgrade_monitor failed");
  }
  if (up->ems == 1) {
    g_ems_completed = false;
    const int rc = download_package(up->url, up->file, up->md5, mqtt_dp_download_ems_callback);
    vb::sleep_ms(1000);
    if (rc != 0)
      mqtt_db_publish_upgress_failure(up, 0, rc);
    else if (notify_ems_upgrade_monitor(up, 0) != 0)
      EMS_LOG(LOG_ERR, "notify_ems_upgrade_monitor failed");
  }
  destory_upgrade_struct(up);
  return nullptr;
}

int notify_ems_upgrade_monitor(mqtt_dp_upgrade_info_t *up, int index) {
  if (up == nullptr) return -1;
  vb::JsonPtr obj(cJSON_CreateObject());
  cJSON *sn = cJSON_CreateArray();
  cJSON *ip = cJSON_CreateArray();
  if (index == 0 && up->ems == 1) {
    cJSON_AddStringToObject(obj.get(), "file", up->file);
    cJSON_AddStringToObject(obj.get(), "md5", up->md5);
    cJSON_AddItemToArray(sn, cJSON_CreateString(board_sn().c_str()));
    cJSON_AddItemToArray(ip, cJSON_CreateString(kLocalAddress));
  } else if (index > 0 && index == up->do_index + 1 && index <= up->lc_num) {
    const mqtt_dp_lc_upgrade_info_t &lc = up->lc_info[static_cast<std::size_t>(index - 1)];
    cJSON_AddStringToObject(obj.get(), "file", lc.file);
    cJSON_AddStringToObject(obj.get(), "md5", lc.md5);
    for (std::size_t k = 0; k < lc.sn.size(); ++k) {
      cJSON_AddItemToArray(sn, cJSON_CreateString(lc.sn[k].c_str()));
      // Unknown addresses are left out, so "ip" can be shorter than "sn" and the two cannot be
      // paired by position.
      if (k < lc.ip.size() && !lc.ip[k].empty()) cJSON_AddItemToArray(ip, cJSON_CreateString(lc.ip[k].c_str()));
    }
  } else {
    // Both arrays still stand alone at this point, since they join obj only further down, so they
    // have to be freed by hand here.
    cJSON_Delete(sn);
    cJSON_Delete(ip);
    return -1;
  }
  cJSON_AddItemToObject(obj.get(), "sn", sn);
  cJSON_AddItemToObject(obj.get(), "ip", ip);

  vb::sleep_ms(1000);
  // The start is announced before the line is appended, with a pause of one second on either side,
  // so each hand-over takes at least two seconds.
  mqtt_db_publish_upgress_start(up, index);
  vb::sleep_ms(1000);

  // Printed without indentation so that one package is one line; the newline added below ends the
  // record in a file that grows by appending.
  vb::JsonText text(cJSON_PrintUnformatted(obj.get()));
  if (!text) return -1;
  const std::string line = std::string(text.get()) + "\n";
  const std::string path = vb_path(MQTT_DP_UPGRADE_INFO_FILE);
  const int rc = vb::append_locked(path, line.data(), line.size(), 0644);
  if (rc == -1) EMS_LOG(LOG_ERR, "open file %s failed: %s", path.c_str(), std::strerror(errno));
  if (rc == -2) EMS_LOG(LOG_ERR, "write file %s failed: %s", path.c_str(), std::strerror(errno));
  return rc == 0 ? 0 : -1;
}

void mqtt_db_publish_upgress_start(mqtt_dp_upgrade_info_t *up, int index) {
  if (up == nullptr) return;
  if (index == 0)
    publish_ems_progress(up, 2, 0);
  else if (index > 0 && index <= up->lc_num)
    publish_peer_progress(up, up->lc_info[static_cast<std::size_t>(index - 1)], 2, 0);
}

// code is the value returned by download_package: the downloader's own error code, or kMd5Mismatch
// for a package that arrived with the wrong content.
void mqtt_db_publish_upgress_failure(mqtt_dp_upgrade_info_t *up, int index, int code) {
  if (up == nullptr) return;
  if (index == 0)
    publish_ems_progress(up, 3, code);
  else if (index > 0 && index <= up->lc_num)
    publish_peer_progress(up, up->lc_info[static_cast<std::size_t>(index - 1)], 3, code);
}

int mqtt_dp_download_lc_callback(void *, double dltotal, double dlnow, double, double) {
  mqtt_dp_upgrade_info_t *up = g_upgrade.load();
  // do_index is checked against both bounds before it is used on lc_info. Without a running peer
  // download the callback returns -1 to the downloader.
  if (up == nullptr || up->do_index < 0 || up->do_index >= up->lc_num) {
    EMS_LOG(LOG_ERR, "lc is null");
    return -1;
  }
  if (!report_due(g_lc_stamp, g_lc_completed, dltotal, dlnow)) return 0;
  // The result goes back to the downloader. It is -1 when a text could not be made, while a report
  // that merely could not be sent still gives 0.
  return publish_peer_progress(up, up->lc_info[static_cast<std::size_t>(up->do_index)], 1, percent(dltotal, dlnow));
}

int mqtt_dp_download_ems_callback(void *, double dltotal, double dlnow, double, double) {
  mqtt_dp_upgrade_info_t *up = g_upgrade.load();
  if (up == nullptr || up->ems != 1) {
    EMS_LOG(LOG_ERR, "ems upgrade is null");
    return -1;
  }
  if (!report_due(g_ems_stamp, g_ems_completed, dltotal, dlnow)) return 0;
  vb::JsonPtr info(cJSON_CreateObject());
  cJSON_AddStringToObject(info.get(), "type", "upgrade");
  cJSON_AddStringToObject(info.get(), "sn", board_sn().c_str());
  cJSON_AddNumberToObject(info.get(), "code", 1);
  cJSON_AddNumberToObject(info.get(), "progress", percent(dltotal, dlnow));
  if (mqtt_publish_simple_result(up->var, "SetResp", "Progress", up->seq, 0, "info", info.get()) != 0)
    EMS_LOG(LOG_ERR, "mqtt_publish_message failed, Progress not sent");
  // A report that could not be published is only logged, so a broken connection to the broker does
  // not reach the downloader as an error.
  return 0;
}

void destory_upgrade_struct(mqtt_dp_upgrade_info_t *up) {
  if (up == nullptr) return;
  mqtt_dp_upgrade_info_t *expected = up;
  // The slot is emptied before the structure is deleted, so a load of g_upgrade cannot return a
  // pointer already freed. It is cleared only if it holds this very upgrade, which leaves another
  // one's claim alone.
  g_upgrade.compare_exchange_strong(expected, nullptr);
  delete up;
}

namespace vb::cloud {

void dp_requests_wait_for_test() {
  std::unique_lock lk(g_req_mu);
  // wait_for releases the mutex while waiting, so threads can count themselves off, and holds it
  // again for the log line's read of the counter. After 60 seconds the function returns even
  // though threads are still running.
  if (!g_req_cv.wait_for(lk, std::chrono::seconds(60), [] { return g_req_running == 0; }))
    EMS_LOG(LOG_ERR, "%d configuration or upgrade threads still run", g_req_running);
}

}  // namespace vb::cloud
