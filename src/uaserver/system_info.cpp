#include "uaserver/system_info.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "common/json.h"
#include "group/group.h"
#include "north/north.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/fsutil.h"
#include "platform/led.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "uaserver/ua_server.h"
#include "uaserver/ua_tag_bridge.h"

extern char **environ;

#ifndef VB_BUILD_LABEL
#error "VB_BUILD_LABEL (major.minor.patch.yyyymmddHHMM) comes from the build"
#endif

namespace {

constexpr const char *kServiceName = "ormd";
constexpr const char *kDiskLink = "/mnt/ssd";

// Board-name pattern and data-disk path, first match wins.
struct disk_row {
  const char *board;
  const char *path;
};
constexpr disk_row kDiskTable[] = {
    {"TARQVEX_RV340", "/mnt/sdisk"},
    {"TARQVEX_MA35D1", "/mnt/sdisk"},
    {"TARQVEX", "/mnt/ssd"},
};

constexpr int kExitNoBoardName = 456;
constexpr int kExitUnknownBoard = 567;
constexpr int kExitNoLink = 5678;

struct file_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// The whole file, or "" when it cannot be read.
std::string file_text(const std::string &path) {
  file_ptr f(std::fopen(path.c_str(), "r"));
  std::string text;
  char buf[512];
  for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) text.append(buf, n);
  return text;
}

// Callers keep the returned path for the life of the process; a test that
// moves the root gets a new text while the old ones stay valid.
const char *kept(const std::string &path) {
  static std::mutex mu;
  static std::set<std::string> texts;
  std::lock_guard lk(mu);
  return texts.insert(path).first->c_str();
}

const char *disk_path_failed(int status, int *exit_status) {
  if (exit_status != nullptr) *exit_status = status;
  return nullptr;
}

}  // namespace

int check_and_update_ormd_version(const char *json_path) {
  if (json_path == nullptr || *json_path == '\0') {
    EMS_LOG(LOG_ERR, "version record: no path");
    return 0;
  }
  vb::JsonPtr rec(cJSON_CreateObject());
  if (!rec || cJSON_AddStringToObject(rec.get(), "name", kServiceName) == nullptr ||
      cJSON_AddStringToObject(rec.get(), "version", VB_BUILD_LABEL) == nullptr) {
    EMS_LOG(LOG_ERR, "version record %s: out of memory", json_path);
    return 0;
  }
  vb::JsonText text(cJSON_Print(rec.get()));
  vb::WriteOptions opt;
  opt.dir_mode = 0755;
  if (!text || vb::atomic_write_file(json_path, text.get(), std::strlen(text.get()), opt) != 0)
    EMS_LOG(LOG_ERR, "write version record %s failed: %s", json_path, std::strerror(errno));
  return 0;
}

const char *get_disk_path(int *exit_status) {
  const char *board = get_board_name();
  if (board == nullptr || *board == '\0') {
    EMS_LOG(LOG_ERR, "get board name failed");
    return disk_path_failed(kExitNoBoardName, exit_status);
  }
  const char *disk = nullptr;
  for (const disk_row &row : kDiskTable) {
    if (std::strstr(board, row.board) != nullptr) {
      disk = row.path;
      break;
    }
  }
  if (disk == nullptr) {
    EMS_LOG(LOG_ERR, "get disk path failed");
    return disk_path_failed(kExitUnknownBoard, exit_status);
  }
  const std::string path = vb_path(disk);
  if (std::strcmp(disk, kDiskLink) != 0) {
    const std::string link = vb_path(kDiskLink);
    struct stat st {};
    // Whatever stands at the link's place (a folder, a link, even a dangling
    // one) is left alone.
    if (lstat(link.c_str(), &st) != 0 && symlink(path.c_str(), link.c_str()) != 0) {
      EMS_LOG(LOG_ERR, "%s->%s err", link.c_str(), path.c_str());
      return disk_path_failed(kExitNoLink, exit_status);
    }
  }
  return kept(path);
}

double get_disk_usage(const char *path, double *used_percent, uint64_t *used, uint64_t *total) {
  struct statvfs fs {};
  if (path == nullptr || statvfs(path, &fs) != 0) {
    std::fprintf(stderr, "Failed to retrieve disk information: %s\n", std::strerror(path ? errno : EINVAL));
    return 0;
  }
  // Block counts are in units of the fragment size.
  const uint64_t all = static_cast<uint64_t>(fs.f_frsize) * fs.f_blocks;
  const uint64_t in_use = all - static_cast<uint64_t>(fs.f_frsize) * fs.f_bavail;
  const float percent = all == 0 ? 0.0f : static_cast<float>(in_use) * 100.0f / static_cast<float>(all);
  if (used_percent != nullptr) *used_percent = percent;
  if (used != nullptr) *used = in_use;
  if (total != nullptr) *total = all;
  return percent;
}

// ---- SIM numbers ---------------------------------------------------------------

std::atomic<int> net_status_led{0};

namespace {

constexpr const char *kGcomBoard = "Fenmark7Q3915_W_4G";
constexpr const char *kIccidFile = "/tmp/simcard_iccid";
constexpr const char *kModemInfoFile = "/tmp/.modem_4ginfo.json";
constexpr std::size_t kIccidSkip = 7;  // the number starts at the eighth character
constexpr int kSimText = 128;          // the text a SIM callback fills

// text from its eighth character, without its line end, into iccid; 0, or
// -1 when nothing is left.
int iccid_from(const std::string &text, char *iccid, int size) {
  if (text.size() <= kIccidSkip) return -1;
  std::string number = text.substr(kIccidSkip);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) return -1;
  local_strlcpy(iccid, number.c_str(), static_cast<std::size_t>(size));
  return 0;
}

int modem_iccid(const char *member, const char *what, char *iccid, int size) {
  if (iccid == nullptr || size <= 0) return -1;
  vb::JsonPtr info = vb::json_load_file(vb_path(kModemInfoFile));
  const char *number = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(info.get(), member));
  if (number == nullptr) return -1;
  local_strlcpy(iccid, number, static_cast<std::size_t>(size));
  EMS_LOG(LOG_INFO, "get %s ICCID: %s", what, iccid);
  return 0;
}

int sim_callback(int (*reader)(char *, int), int *value) {
  if (value == nullptr) return 0;
  char *text = reinterpret_cast<char *>(value);
  if (reader(text, kSimText) != 0) text[0] = '\0';
  return 0;
}

}  // namespace

int getIccid(char *iccid, int size) {
  if (iccid == nullptr || size <= 0) return -1;
  const char *board = get_board_name();
  if (board != nullptr && std::strstr(board, kGcomBoard) != nullptr) {
    std::string cmd = "gcom -d \"/dev/ttyUSB2\" -s " + vb::shell_quote(vb_path("/etc/gcom/geticcid.gcom"));
    char out[64] = {};
    if (getCommandReturn(cmd.data(), out, sizeof out) != 0 || std::strstr(out, "ICCID:") == nullptr) return -1;
    return iccid_from(out, iccid, size);
  }
  return iccid_from(file_text(vb_path(kIccidFile)), iccid, size);
}

int getInternalIccid(char *iccid, int size) { return modem_iccid("ICCID1", "Internal", iccid, size); }
int getExternalIccid(char *iccid, int size) { return modem_iccid("ICCID0", "External", iccid, size); }

int read_sim_cb(char *, int *value) { return sim_callback(getIccid, value); }
int read_sim_In(char *, int *value) { return sim_callback(getInternalIccid, value); }
int read_sim_Ex(char *, int *value) { return sim_callback(getExternalIccid, value); }

// ---- usage measures ------------------------------------------------------------

namespace vb::uaserver {

system_info_sources &system_info_paths() {
  static system_info_sources sources;
  return sources;
}

net_led_settings &net_led_config() {
  static net_led_settings settings;
  return settings;
}

}  // namespace vb::uaserver

namespace {

struct cpu_counters {
  uint32_t user = 0, nice = 0, system = 0, idle = 0;
};

bool read_cpu_counters(cpu_counters &c) {
  const std::string &path = vb::uaserver::system_info_paths().proc_stat;
  file_ptr f(std::fopen(path.c_str(), "r"));
  char line[256] = {};
  if (!f || std::fgets(line, sizeof line, f.get()) == nullptr ||
      std::sscanf(line, "cpu %" SCNu32 " %" SCNu32 " %" SCNu32 " %" SCNu32, &c.user, &c.nice, &c.system,
                  &c.idle) != 4) {
    EMS_LOG(LOG_ERR, "open %s failed: no cpu line", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int get_mem_usage(double *mem_used) {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) {
    EMS_LOG(LOG_ERR, "get sys_info failed: %s", std::strerror(errno));
    return -1;
  }
  const uint64_t total_kb = static_cast<uint64_t>(si.totalram) * si.mem_unit / 1024;
  const std::string &path = vb::uaserver::system_info_paths().proc_meminfo;
  file_ptr f(std::fopen(path.c_str(), "r"));
  if (!f) {
    EMS_LOG(LOG_ERR, "open %s failed: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  uint64_t available_kb = 0;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, f.get()) != nullptr)
    found = std::sscanf(line, "MemAvailable: %" SCNu64, &available_kb) == 1;
  if (!found) {
    EMS_LOG(LOG_ERR, "%s has no MemAvailable line", path.c_str());
    return -1;
  }
  const uint64_t in_use = available_kb < total_kb ? total_kb - available_kb : 0;
  if (mem_used != nullptr) *mem_used = total_kb == 0 ? 0.0 : static_cast<double>(in_use * 100 / total_kb);
  return 0;
}

int get_cpu_usage(double *cpu_used, std::stop_token stop) {
  cpu_counters a, b;
  if (!read_cpu_counters(a)) return -1;
  if (!vb::sleep_ms(1000, stop)) return -1;
  if (!read_cpu_counters(b)) return -1;
  // The counters wrap as 32-bit numbers; differences stay right.
  const uint32_t busy = (b.user - a.user) + (b.system - a.system);
  const uint32_t all = busy + (b.nice - a.nice) + (b.idle - a.idle);
  if (cpu_used != nullptr) *cpu_used = all == 0 ? 0.0 : 100.0 * busy / all;
  return 0;
}

void get_net_usage(int *net_status) {
  if (net_status != nullptr) *net_status = net_status_led.load();
}

// ---- product model ---------------------------------------------------------------

namespace {

constexpr std::size_t kModelMax = 63;

std::mutex g_model_mu;
bool g_model_read = false;
char s_factory_product[kModelMax + 1] = {};

std::string trimmed(std::string text) {
  const char *blank = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Runs "<program> get" without a shell and gives the model of its first
// "PRODUCT=" line; false when the program cannot be started.
bool run_factory_get(const std::string &program, std::string &model) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string arg0 = program, arg1 = "get";
  char *argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  file_ptr out(fdopen(fds[0], "r"));
  if (!out) ::close(fds[0]);
  if (rc != 0 || !out) {
    if (rc == 0) waitpid(pid, nullptr, 0);
    return false;
  }
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, out.get()) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (!found && std::strncmp(line, "PRODUCT=", 8) == 0) {
      model = trimmed(line + 8);
      found = true;
    }
  }
  out.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that could not be exec'd by the spawn's child ends with 127.
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 127 && !found);
}

}  // namespace

const char *ems_get_cached_product_model(void) {
  std::lock_guard lk(g_model_mu);
  if (!g_model_read) {
    g_model_read = true;
    std::string model;
    if (!run_factory_get(vb::uaserver::system_info_paths().factory_program, model)) {
      EMS_LOG(LOG_ERR, "factory get popen failed");
    } else if (!model.empty()) {
      vb::utf8_strlcpy(s_factory_product, model.c_str(), sizeof s_factory_product);
      EMS_LOG(LOG_INFO, "cached factory PRODUCT: %s", s_factory_product);
    }
  }
  return s_factory_product;
}

void vb::uaserver::product_model_reset_for_test() {
  std::lock_guard lk(g_model_mu);
  g_model_read = false;
  s_factory_product[0] = '\0';
}

// ---- network LED -----------------------------------------------------------------

namespace {

constexpr int kPingTimeoutS = 5;
constexpr int64_t kLedPeriodMs = 5000;

vb::NamedWorker g_led_worker;

bool any_answers(std::stop_token stop) {
  std::vector<std::string> hosts;
  const mqt_north_var_s *north = get_mqt_north_var();
  const int count = north ? std::min<int>(north->channel_cnt, static_cast<int>(std::size(north->channel))) : 0;
  for (int i = 0; i < count; ++i) {
    const mqt_north_channel_s &ch = north->channel[i];
    if (ch.enable == 1 && ch.addr[0] != '\0') hosts.emplace_back(ch.addr, strnlen(ch.addr, sizeof ch.addr));
  }
  const vb::uaserver::net_led_settings &cfg = vb::uaserver::net_led_config();
  for (const std::string *h : {&cfg.proxy_host, &cfg.mqtt_host, &cfg.dns_host})
    if (!h->empty()) hosts.push_back(*h);
  for (const std::string &h : hosts) {
    if (stop.stop_requested()) return false;
    if (Ping_Test_IP(h.c_str(), kPingTimeoutS, stop) == 0) return true;
  }
  return false;
}

}  // namespace

int vb::uaserver::net_led_pass(bool first, std::stop_token stop) {
  const bool reachable = any_answers(stop);
  if (reachable && net_status_led != 1) {
    post_net_led(LED_TWINKLE_OFF);
    post_net_led(LED_LIGHT_ON);
    net_status_led = 1;
  } else if (!reachable && (first || net_status_led != 0)) {
    post_net_led(LED_LIGHT_OFF);
    post_net_led(LED_TWINKLE);
    net_status_led = 0;
  }
  return reachable ? 1 : 0;
}

void net_led_check(void) {
  g_led_worker.start("netLedTask", [](std::stop_token stop) {
    post_net_led(LED_TWINKLE);
    bool first = true;
    while (vb::sleep_ms(kLedPeriodMs, stop)) {
      vb::uaserver::net_led_pass(first, stop);
      first = false;
    }
  });
}

void vb::uaserver::net_led_stop() {
  g_led_worker.stop();
  net_status_led = 0;
}

// ---- Status refresh --------------------------------------------------------------

namespace {

constexpr int64_t kStatusPeriodMs = 5000;
constexpr int kMountCheckTimeoutS = 10;
constexpr const char *kSignalFile = "/etc/signal_4g.txt";

vb::NamedWorker g_status_worker;

UA_NodeId status_node(const char *name) { return UA_NodeId::string(1, name); }

std::string used_total_mib(uint64_t used, uint64_t total) {
  char text[64];
  std::snprintf(text, sizeof text, "%lld/%lld", static_cast<long long>(used >> 20),
                static_cast<long long>(total >> 20));
  return text;
}

// The 4G signal level of the modem's file; false when it cannot be opened.
bool signal_level(double &level) {
  file_ptr f(std::fopen(vb_path(kSignalFile).c_str(), "r"));
  if (!f) return false;
  char text[1024] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f.get());
  text[n] = '\0';
  char *end = nullptr;
  const long v = std::strtol(text, &end, 0);
  level = end == text || v == -1 ? 0.0 : static_cast<double>(v);
  return true;
}

std::string data_disk_text(std::stop_token stop) {
  int exit_status = 0;
  const char *path = get_disk_path(&exit_status);
  if (path == nullptr) {
    EMS_LOG(LOG_ERR, "data disk unknown (status %d): ExtendDisk shows 0/0", exit_status);
    return used_total_mib(0, 0);
  }
  const std::string cmd = "mountpoint -q " + vb::shell_quote(path);
  uint64_t used = 0, total = 0;
  if (cmd_call(cmd.c_str(), kMountCheckTimeoutS, nullptr, 1, stop) == 0) get_disk_usage(path, nullptr, &used, &total);
  return used_total_mib(used, total);
}

}  // namespace

void vb::uaserver::status_refresh_once(UA_SERVER_PARAM *param, std::stop_token stop) {
  vb::ua::Server *server = param ? param->ua_server.get() : nullptr;
  if (server == nullptr) return;
  uint64_t used = 0, total = 0;
  get_disk_usage("/", nullptr, &used, &total);
  set_char_to_node(server, status_node("Flash"), used_total_mib(used, total).c_str());

  double mem = 0;
  if (get_mem_usage(&mem) == 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", mem);
    set_char_to_node(server, status_node("Memroy"), text);
  }
  double cpu = 0;
  if (get_cpu_usage(&cpu, stop) == 0) set_double_to_node(param, status_node("CPU"), 0, cpu);
  if (stop.stop_requested()) return;

  check_ems_heartbeat(param, 5);

  int net = 0;
  get_net_usage(&net);
  EMS_LOG(LOG_INFO, "[net_status]:%d\n", net);
  set_int_to_node(server, status_node("InternetConn"), net, 0);

  double level = 0;
  if (signal_level(level)) set_double_to_node(param, status_node("SignalLevel4G"), 0, level);

  set_char_to_node(server, status_node("ExtendDisk"), data_disk_text(stop).c_str());
}

void vb::uaserver::status_refresh_start(UA_SERVER_PARAM *param) {
  g_status_worker.start("get_cycle_info", [param](std::stop_token stop) {
    while (vb::sleep_ms(kStatusPeriodMs, stop)) status_refresh_once(param, stop);
  });
}

void vb::uaserver::status_refresh_stop() { g_status_worker.stop(); }
