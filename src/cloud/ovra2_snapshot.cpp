// The snapshot upload of the "History" set command: the day's CSV file of
// one device is copied while the snapshot writer is paused, zipped when the
// CPU is idle enough, answered with its size and MD5 and then sent by FTP or
// HTTP upload. One upload per client at a time, each on a detached thread
// "snapshoot_task".
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "cloud/mqtt_dp.h"
#include "cloud/ovra2_commands.h"
#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_uploads.h"
#include "common/file_transfer.h"
#include "common/file_util.h"
#include "common/json.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "records/snapshot.h"
#include "uaserver/system_info.h"

namespace {

// When no pass is good, the check takes about 10 x 5 = 50 s before the CSV goes out unzipped.
constexpr int kCpuPasses = 10;
constexpr int kCpuSamples = 5;  // one second each: a pass lasts 5 s
constexpr double kCpuLimit = 70.0;
constexpr int64_t kSettleMs = 5000;  // after the writer goes on, before the compression check
constexpr std::size_t kPasswordMax = 127;
constexpr const char *kNoCompressModel = "TQ-HXR-720";

// Guards g_tasks_running, which counts the tasks of all clients together; the limit of one upload
// per client is kept separately, in snapshoot_thread_state.
std::mutex g_task_mu;
std::condition_variable g_task_cv;
int g_tasks_running = 0;
// Shared by all tasks. A requested stop stays requested, so later uploads end at their settle wait
// too, until the source is replaced.
std::stop_source g_stop;

// Only a regular file counts, so a directory of that name is refused. *size is left alone on
// failure.
bool file_size_of(const std::string &path, long long *size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<long long>(st.st_size);
  return true;
}

// The last path component of a name ("" when it ends in "/").
std::string last_component(const std::string &s) {
  // "up/x.csv" gives "x.csv"; a name without a slash comes back whole.
  const auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The member as a text, or nullptr.
const char *text_member(const cJSON *obj, const char *name) {
  // The pointer belongs to the JSON tree and dies with it, which is why the callers copy the text
  // into the message before the thread starts.
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// The private folder of a client's working copies, made when missing.
std::string working_dir(const mqtt_ovra2_var_t *var) {
  // One folder per client keeps two clients that upload the same file name at the same time from
  // overwriting each other's copy. Within one client the busy flag does this.
  const std::string dir = vb_path("/tmp/snapshoot") + "/" +
                          (var != nullptr && var->station_id != nullptr ? var->station_id : std::string("client"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) EMS_LOG(LOG_ERR, "[snapshoot] cannot make the working folder %s: %s", dir.c_str(), ec.message().c_str());
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// Must run exactly once for each increment made in deal_snapshoot_data, also when the thread could
// not be started.
void task_ended() {
  std::lock_guard lk(g_task_mu);
  --g_tasks_running;
  g_task_cv.notify_all();
}

// The failure answer of a request that ends before its transfer.
void answer_failure(const QUEUE_MSG_S *msg) {
  EMS_LOG(LOG_INFO, "[snapshoot] 发送 MQTT 失败响应 seq=%d", msg->seq);
  snapshoot_response(msg->var, msg->seq, OVRA2_ERROR, msg->function_id.c_str(), 0, "");
}

}  // namespace

// Overwrites the password before its memory is released; explicit_bzero, unlike memset, is not
// optimised away.
QUEUE_MSG_S::~QUEUE_MSG_S() {
  if (!passwd.empty()) explicit_bzero(passwd.data(), passwd.size());
}

void queue_smg_free(queue_msg_ptr msg) { msg.reset(); }

namespace vb::cloud {

// The result includes the surrounding quotes, so it goes into JSON text as it is: a"b becomes
// "a\"b". A null text or a failed allocation gives a pair of quotes with nothing between them.
std::string json_quoted(const char *text) {
  vb::JsonPtr s(cJSON_CreateString(text != nullptr ? text : ""));
  vb::JsonText printed(s ? cJSON_PrintUnformatted(s.get()) : nullptr);
  return printed ? std::string(printed.get()) : std::string("\"\"");
}

// "file" is required either way. A non-empty "uploadurl" wins and the FTP members are then not
// looked at; later, msg_mqueue_deal picks HTTP or FTP by whether httpurl is filled. On false the
// message may be partly filled and should be dropped.
bool upload_target_from_info(const cJSON *info, QUEUE_MSG_S *msg, const char *prefix) {
  const char *file = text_member(info, "file");
  if (file == nullptr) {
    EMS_LOG(LOG_ERR, "no file!");
    return false;
  }
  msg->file = file;
  const char *url = text_member(info, "uploadurl");
  if (url != nullptr && url[0] != '\0') {
    msg->httpurl = url;
    EMS_LOG(LOG_INFO, "%s: file=%s uploadurl=%s", prefix, msg->file.c_str(), vb::url_for_log(url).c_str());
    return true;
  }
  const char *host = text_member(info, "host");
  const char *user = text_member(info, "user");
  const char *passwd = text_member(info, "passwd");
  const cJSON *port = cJSON_GetObjectItemCaseSensitive(info, "port");
  int port_no = -1;
  // The port may come as a number or as text. 21 and "21" are taken; 0, 70000, "21x" and a text
  // without digits all become -1 and fail the check below.
  if (cJSON_IsNumber(port)) {
    port_no = port->valuedouble >= 1 && port->valuedouble <= 65535 ? static_cast<int>(port->valuedouble) : -1;
  } else if (cJSON_IsString(port) && port->valuestring != nullptr) {
    char *end = nullptr;
    const long p = std::strtol(port->valuestring, &end, 10);
    port_no = end != port->valuestring && *end == '\0' && p >= 1 && p <= 65535 ? static_cast<int>(p) : -1;
  }
  if (host == nullptr || user == nullptr || passwd == nullptr || port_no < 0) {
    EMS_LOG(LOG_ERR, "%s: no \"uploadurl\" and no complete FTP target (%s%s%s%s missing or invalid)", prefix,
            host == nullptr ? "host " : "", port_no < 0 ? "port " : "", user == nullptr ? "user " : "",
            passwd == nullptr ? "passwd" : "");
    return false;
  }
  msg->host = host;
  msg->port = port_no;
  msg->user = user;
  msg->passwd = passwd;
  EMS_LOG(LOG_INFO, "%s: file=%s host=%s port=%d user=%s", prefix, msg->file.c_str(), host, port_no, user);
  return true;
}

// The message carries the password in base64. It is decoded only here, shortly before use, and
// both plain copies, the buffer and userpwd, are overwritten once they are no longer needed.
int ftp_send_file(const QUEUE_MSG_S &msg, const char *remote, const char *local) {
  // Room for the longest text that can decode to 127 bytes (172 characters,
  // 129 bytes before its padding is taken off) and the terminator.
  unsigned char password[132] = {};
  const std::size_t encoded = msg.passwd.size();
  int n = -1;
  // base64_decode is not told the size of the buffer, so the length has to be checked before the
  // call: (127 + 2) / 3 * 4 = 172 characters at most. The second check is still needed, since 172
  // characters without padding give 129 bytes and are refused, while with "==" at the end they
  // give 127 and pass.
  if (encoded <= (kPasswordMax + 2) / 3 * 4) n = base64_decode(msg.passwd.c_str(), password);
  if (n < 0 || static_cast<std::size_t>(n) > kPasswordMax) {
    explicit_bzero(password, sizeof password);
    EMS_LOG(LOG_ERR, "ftp upload of %s refused: the password is %s", local,
            n < 0 && encoded <= (kPasswordMax + 2) / 3 * 4 ? "not valid base64" : "longer than 127 bytes");
    return -1;
  }
  const std::string url = vb::cloud::format("ftp://%s:%d/%s", msg.host.c_str(), msg.port, remote);
  // The buffer is read as a C string here; its terminator comes from the zeros it was initialised
  // with.
  std::string userpwd = msg.user + ":" + reinterpret_cast<const char *>(password);
  explicit_bzero(password, sizeof password);
  const int ret = ftp_upload_file(url.c_str(), userpwd.c_str(), local);
  explicit_bzero(userpwd.data(), userpwd.size());
  return ret;
}

// True when no task is left within the limit, false when the time ran out. It only waits: call
// snapshoot_tasks_stop() first to cut the settle wait short.
bool wait_snapshoot_tasks(int limit_ms) {
  std::unique_lock lk(g_task_mu);
  return g_task_cv.wait_for(lk, std::chrono::milliseconds(limit_ms), [] { return g_tasks_running == 0; });
}

void snapshoot_tasks_stop() { g_stop.request_stop(); }

void snapshoot_tasks_reset_for_test() {
  if (!wait_snapshoot_tasks(30000)) return;  // a task still reads the stop: keep it
  g_stop = std::stop_source();
}

}  // namespace vb::cloud

// The ending is compared without regard to case: "a.CSV" becomes "a.zip", while "a.txt" becomes
// "a.txt.zip". A folder part stays in place. The casts are needed because tolower is undefined for
// negative char values.
std::string snapshoot_derive_remote_upload_name(const char *file) {
  std::string name = file != nullptr ? file : "";
  const std::size_t n = name.size();
  if (n >= 4 && name[n - 4] == '.' && std::tolower(static_cast<unsigned char>(name[n - 3])) == 'c' &&
      std::tolower(static_cast<unsigned char>(name[n - 2])) == 's' &&
      std::tolower(static_cast<unsigned char>(name[n - 1])) == 'v') {
    name.replace(n - 4, 4, ".zip");
  } else {
    name += ".zip";
  }
  return name;
}

// The size and MD5 describe the file that will really be sent, the archive when it was zipped. A
// failure carries size 0 and no MD5. md5 goes into the JSON text unescaped, so it must be plain
// hex digits.
int snapshoot_response(mqtt_ovra2_var_t *var, int seq, int result, const char *function, long long size,
                       const char *md5) {
  if (var == nullptr || function == nullptr) return -1;
  const std::string members = vb::cloud::format("\"result\":%d,\"info\":{\"size\":%lld,\"md5\":\"%s\"}", result, size,
                                                md5 != nullptr ? md5 : "");
  const std::string text = package_based_field(var, function, seq, members.c_str());
  const std::string topic = vb::cloud::format("ovra2/SetResp/%s/%s", var->topic_sn, function);
  return publish_logged(var, topic.c_str(), text);
}

// Returns 1 after the first pass in which all five samples succeed and none is above the limit;
// exactly 70.00 still counts as good. One sample of 71 spoils its pass only, and the next pass
// starts afresh.
int snapshoot_cpu_ok_for_zip(void) {
  for (int pass = 1; pass <= kCpuPasses; ++pass) {
    EMS_LOG(LOG_INFO, "[snapshoot] CPU 压缩条件第 %d/%d 轮检测(每轮 %d 秒)...", pass, kCpuPasses, kCpuSamples);
    bool good = true;
    // All samples of a pass are taken, so a pass lasts its full time.
    for (int i = 1; i <= kCpuSamples; ++i) {
      double cpu = 0;
      if (vb::cloud::cpu_sampler()(&cpu) != 0) {
        EMS_LOG(LOG_WARNING, "[snapshoot] 第 %d 轮第 %d 次采样失败，本轮不满足压缩条件", pass, i);
        good = false;
        continue;
      }
      EMS_LOG(LOG_DEBUG, "[snapshoot] 第 %d 轮第 %d 次采样 CPU %.2f%%", pass, i, cpu);
      if (cpu > kCpuLimit) {
        EMS_LOG(LOG_INFO, "[snapshoot] 第 %d 轮第 %d 次采样 CPU %.2f%% > %.2f%%，本轮不满足压缩条件", pass, i, cpu,
                kCpuLimit);
        good = false;
      }
    }
    if (good) {
      EMS_LOG(LOG_INFO, "[snapshoot] 第 %d 轮 CPU 持续低于 %.2f%%，将尝试 ZIP 压缩", pass, kCpuLimit);
      return 1;
    }
  }
  EMS_LOG(LOG_INFO, "[snapshoot] %d 轮检测均未满足 CPU <= %.2f%%，不压缩，直接上传 CSV", kCpuPasses, kCpuLimit);
  return 0;
}

// Runs on the upload thread and may block for a long time. The order is check, copy, settle, zip,
// answer, transfer: the success reply goes out before the transfer, so a transfer that fails
// afterwards appears only in the log.
void msg_mqueue_deal(QUEUE_MSG_S *msg) {
  EMS_LOG(LOG_INFO, "[snapshoot] 开始处理上传 date=%s no=%s seq=%d func=%s", msg->date.c_str(), msg->no.c_str(),
          msg->seq, msg->function_id.c_str());
  // The directory must end in a slash, since none is added between it and the date: "/h/", "d" and
  // "n" give "/h/d/n.csv".
  const char *history = get_history_dir();
  // These texts come from the request and become parts of local paths, so each must be a single
  // path component.
  const bool names_ok = vb::is_plain_file_name(msg->date) && vb::is_plain_file_name(msg->no);
  const std::string copy_name = last_component(msg->file);
  const bool copy_ok = vb::is_plain_file_name(copy_name);
  const std::string source =
      history != nullptr ? vb::cloud::format("%s%s/%s.csv", history, msg->date.c_str(), msg->no.c_str()) : "";
  EMS_LOG(LOG_INFO, "[snapshoot] 检查源文件: %s", source.c_str());
  if (!names_ok || !copy_ok || history == nullptr) {
    EMS_LOG(LOG_ERR, "[snapshoot] refused: %s", history == nullptr ? "no snapshot directory"
                                                : !names_ok   ? "\"date\" and \"no\" must each be one path component"
                                                              : "\"file\" names no file");
  }
  // Here the size only proves that the source exists; it is measured again on the file that is
  // sent.
  long long size = 0;
  if (!names_ok || !copy_ok || history == nullptr || !file_size_of(source, &size)) {
    EMS_LOG(LOG_ERR, "[snapshoot] 源文件不存在，中止: %s", source.c_str());
    answer_failure(msg);
    return;
  }

  EMS_LOG(LOG_INFO, "[snapshoot] 等待快照并阻塞读写...");
  if (sync_snapshoot_data_and_block() != 0) {
    EMS_LOG(LOG_ERR, "[snapshoot] sync_snapshoot_data_and_block 失败，中止上传");
    return;
  }
  const std::string copy = working_dir(msg->var) + "/" + copy_name;
  EMS_LOG(LOG_INFO, "[snapshoot] 拷贝到临时文件: %s", copy.c_str());
  // The copy is made while the writer is held, so that no row is written halfway through it. The
  // writer is let go before the result is looked at, because a failed copy must not leave it
  // paused.
  const int copied = copy_file(source.c_str(), copy.c_str());
  complete_and_start_snapshoot();
  EMS_LOG(LOG_INFO, "[snapshoot] 快照恢复完成，准备压缩策略判断");
  if (copied != 0) {
    EMS_LOG(LOG_ERR, "[snapshoot] 拷贝失败: %s -> %s", source.c_str(), copy.c_str());
    std::remove(copy.c_str());
    answer_failure(msg);
    return;
  }
  // False means a stop was requested. The writer is already running again, so only the working
  // copy has to be removed.
  if (!vb::sleep_ms(kSettleMs, g_stop.get_token())) {
    EMS_LOG(LOG_WARNING, "[snapshoot] stopped before the upload: %s", copy.c_str());
    std::remove(copy.c_str());
    answer_failure(msg);
    return;
  }

  bool compress = false;
  const char *model = ems_get_cached_product_model();
  // Only an exact match skips the CPU check; an unknown model goes through it.
  if (model != nullptr && std::strcmp(model, kNoCompressModel) == 0) {
    EMS_LOG(LOG_INFO, "[snapshoot] 产品 TQ-HXR-720，不压缩，直接上传 CSV");
  } else {
    compress = snapshoot_cpu_ok_for_zip() != 0;
  }

  std::string local = copy;
  bool zipped = false;
  if (compress) {
    // The archive lies beside the source CSV, not in the working folder. An old one is removed
    // first, because zip adds to an existing archive instead of starting a new one.
    const std::string archive = source + ".zip";
    std::remove(archive.c_str());
    EMS_LOG(LOG_INFO, "[snapshoot] 执行压缩: zip -j -q \"%s\" \"%s\"", archive.c_str(), copy.c_str());
    const int status = vb::run_argv({"zip", "-j", "-q", archive, copy});
    long long zip_size = 0;
    // The CSV copy is deleted only after a non-empty archive exists, so it is still there to be
    // uploaded when zip fails.
    if (status == 0 && file_size_of(archive, &zip_size) && zip_size > 0) {
      EMS_LOG(LOG_INFO, "[snapshoot] ZIP 成功: %s", archive.c_str());
      if (std::remove(copy.c_str()) != 0)
        EMS_LOG(LOG_WARNING, "[snapshoot] 删除 CSV 临时文件失败(可忽略): %s", copy.c_str());
      local = archive;
      zipped = true;
    } else {
      EMS_LOG(LOG_WARNING, "[snapshoot] ZIP 失败 status=%d exit=%d，回退上传 CSV", status, status);
      std::remove(archive.c_str());
    }
  } else {
    EMS_LOG(LOG_INFO, "[snapshoot] 跳过 ZIP，本地上传路径: %s", copy.c_str());
  }

  // Only the ending changes, so "up/x.csv" is stored as "up/x.zip"; without an archive the name
  // goes out as requested.
  const std::string remote = zipped ? snapshoot_derive_remote_upload_name(msg->file.c_str()) : msg->file;
  EMS_LOG(LOG_INFO, "[snapshoot] 远端文件名: %s", remote.c_str());
  // 32 hex digits and the terminator. This must come after the zip decision, because the receiver
  // compares against the file it gets.
  char md5[33] = {};
  if (get_file_md5(local.c_str(), md5) != 0 || !file_size_of(local, &size)) {
    EMS_LOG(LOG_ERR, "[snapshoot] cannot read the file to upload: %s", local.c_str());
    std::remove(local.c_str());
    answer_failure(msg);
    return;
  }
  EMS_LOG(LOG_INFO, "[snapshoot] 待上传本地=%s size=%lld zipped=%d md5=%s", local.c_str(), size, zipped ? 1 : 0, md5);

  snapshoot_response(msg->var, msg->seq, OVRA2_SUCCESS, msg->function_id.c_str(), size, md5);
  EMS_LOG(LOG_INFO, "[snapshoot] 发送 MQTT 成功响应(size/md5) seq=%d", msg->seq);

  if (!msg->httpurl.empty()) {
    EMS_LOG(LOG_INFO, "[snapshoot] 开始 HTTP 上传 url=%s form_filename=%s local=%s",
            vb::url_for_log(msg->httpurl.c_str()).c_str(), remote.c_str(), local.c_str());
    long long still = 0;
    if (!file_size_of(local, &still)) {
      EMS_LOG(LOG_ERR, "[snapshoot] 本地待上传文件不存在: %s", local.c_str());
    } else {
      const int ret = http_post_upload_file(msg->httpurl.c_str(), remote.c_str(), local.c_str(), nullptr, nullptr);
      // Removed whatever the upload returned, as nothing here tries it a second time.
      std::remove(local.c_str());
      if (ret != 0)
        EMS_LOG(LOG_ERR, "[snapshoot] HTTP 上传失败 ret=%d", ret);
      else
        EMS_LOG(LOG_INFO, "[snapshoot] HTTP 上传成功，已删除本地临时文件");
    }
  } else {
    EMS_LOG(LOG_INFO, "[snapshoot] 开始 FTP 上传 local=%s url=%s",
            local.c_str(), vb::cloud::format("ftp://%s:%d/%s", msg->host.c_str(), msg->port, remote.c_str()).c_str());
    if (vb::cloud::ftp_send_file(*msg, remote.c_str(), local.c_str()) == 0) {
      EMS_LOG(LOG_INFO, "[snapshoot] FTP 上传成功，删除本地: %s", local.c_str());
      std::remove(local.c_str());
    } else {
      EMS_LOG(LOG_ERR, "[snapshoot] FTP 上传失败 local=%s", local.c_str());
    }
  }
  EMS_LOG(LOG_INFO, "[snapshoot] 流程结束 seq=%d", msg->seq);
}

// var is taken out first because msg is gone when the flag is cleared. The message, with its
// password, is released before the flag goes to 0, since from then on the client may start its
// next upload.
void snapshoot_data_task(queue_msg_ptr msg) {
  mqtt_ovra2_var_t *var = msg->var;
  msg_mqueue_deal(msg.get());
  queue_smg_free(std::move(msg));
  var->snapshoot_thread_state.store(0);
}

// -1 means nothing was started and the caller has to send the error. Everything needed is copied
// out of root, so the caller may free it as soon as this returns.
int deal_snapshoot_data(mqtt_ovra2_var_t *var, cJSON *root, int seq, const char *function_id) {
  if (var == nullptr || function_id == nullptr) return -1;
  const cJSON *info = cJSON_GetObjectItemCaseSensitive(root, "info");
  if (!cJSON_IsObject(info)) {
    EMS_LOG(LOG_ERR, "no info!");
    return -1;
  }
  const char *no = text_member(info, "no");
  const char *date = text_member(info, "date");
  if (no == nullptr) {
    EMS_LOG(LOG_ERR, "no no!");
    return -1;
  }
  if (date == nullptr) {
    EMS_LOG(LOG_ERR, "no date!");
    return -1;
  }
  queue_msg_ptr msg = std::make_unique<QUEUE_MSG_S>();
  msg->no = no;
  msg->date = date;
  if (!vb::cloud::upload_target_from_info(info, msg.get(), "snapshoot request")) return -1;
  msg->seq = seq;
  msg->function_id = function_id;
  // A plain pointer: the client must outlive the task, so wait for wait_snapshoot_tasks() to
  // return true before destroying it.
  msg->var = var;
  EMS_LOG(LOG_INFO, "snapshoot request: no=%s date=%s seq=%d func=%s", no, date, seq, function_id);

  int idle = 0;
  // Taken only after all checks of the request, so none of the returns above has to give it back.
  // A second request finds 1 here and is refused, not queued.
  if (!var->snapshoot_thread_state.compare_exchange_strong(idle, 1)) {
    EMS_LOG(LOG_WARNING, "snapshoot_data_task is working!");
    return -1;
  }
  {
    std::lock_guard lk(g_task_mu);
    // Raised before the thread exists; otherwise a waiter could see 0 while a task is about to
    // start.
    ++g_tasks_running;
  }
  try {
    std::thread t([m = std::move(msg)]() mutable {
      // Linux allows 15 characters for a thread name; this one has 14.
      pthread_setname_np(pthread_self(), "snapshoot_task");
      snapshoot_data_task(std::move(m));
      // Comes last, after the task has finished with var, so a count of 0 means no task still uses
      // a client.
      task_ended();
    });
    t.detach();
  } catch (const std::system_error &e) {
    // The request is dropped without an answer.
    EMS_LOG(LOG_ERR, "the thread snapshoot_task cannot be started (%s)", e.what());
    // No thread will undo these two steps. A flag left at 1 would refuse all later uploads of this
    // client, and a count left raised would make wait_snapshoot_tasks run into its limit.
    var->snapshoot_thread_state.store(0);
    task_ended();
  }
  return 0;
}
