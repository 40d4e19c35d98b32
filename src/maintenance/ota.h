// Firmware updates of southbound devices. On the platform's "OtaUpdate" the
// controller checks that the site is idle, downloads the update files into
// "/app/temp/ota", checks their MD5 digests, opens a link to the device
// (its serial line, TCP connection or CAN port) and runs the update script
// that came with them. The script talks to the device through four FIFOs
// and reports progress, success or failure; every step reaches the
// platform as an "OtaCourse" report.
//
// The job (ota_upgrade.cpp): one at a time, its slot (g_ota_param) taken
// and released under ota_param_mutex(); the thread "ota_upgrade" sets up,
// downloads and starts the script. The runner (ota_interact.cpp): the
// FIFOs, the script process and the threads "log_loop", "interact_loop"
// and "monitor_loop"; the monitor ends the job. The links
// (ota_link.cpp): one table of six operations per kind of link.
//
// The channel: a job claims it when its script starts (`proxy_state` from
// 0 to PROXY_MODE_OTA by compare-exchange) and holds its bus lock until
// the job ends, so the channel's own polling and the proxy bridges wait.
// Only the job that claimed the channel gives the claim back.
//
// The downloaded script runs as the platform sends it: the request carries
// no signature, and its MD5 only shows that the download is whole.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/port_open.h"
#include "fieldbus/can_port.h"
#include "tagdb/tag.h"

struct cJSON;
struct mqtt_ovra2_client_s;
typedef struct mqtt_ovra2_client_s mqtt_ovra2_var_t;

inline constexpr const char *OTA_DOWNLOAD_DIR = "/app/temp/ota";
inline constexpr const char *OTA_INFO_FILE = "ota_info.json";
inline constexpr const char *OTA_LUA_ERROR_FILE = "/app/temp/ota/lua_errors.log";
inline constexpr int OTA_MAX_FIRMWARE_NAMES = 10;
inline constexpr int OTA_FRAME_MAX = 4096;  // a command frame, an answer

// End codes of an "end" report.
enum ota_end_code_e {
  OTA_END_SUCCESS = 0,
  OTA_ERR_DOWNLOAD = 401,
  OTA_ERR_MD5 = 402,
  OTA_ERR_BUSY = 411,
  OTA_ERR_NOT_RUNNING = 412,
  OTA_ERR_REQUEST = 413,
  OTA_ERR_INTERNAL = 415,
  OTA_ERR_SCRIPT_START = 416,
  OTA_ERR_SCRIPT_ERROR = 417,
  OTA_ERR_NOT_IDLE = 418,
  OTA_ERR_STOPPED = 421,
  OTA_ERR_TIME_LIMIT = 422,
  OTA_ERR_COMMAND = 423,
  OTA_ERR_CHANNEL_BUSY = 424,
  OTA_ERR_STOP_EARLY = 425,
};

// ---- device links ----

typedef enum {
  INTERFACE_UART = 0,
  INTERFACE_TCP = 1,
  INTERFACE_UDP = 2,
  INTERFACE_CAN = 3,
  INTERFACE_MAX = 4,
} INTERFACE_TYPE;

typedef enum {
  OTA_NONE = 0,
  OTA_RS485 = 1,
  OTA_CAN = 2,
  OTA_SOCKET_TCP = 3,
  OTA_SOCKET_UDP = 4,  // no port name selects it
  OTA_MAX = 5,
} type_if_t;

struct ota_hd_t;

// The operations of one kind of link, in slot order.
struct ota_if_t {
  int (*ota_connect)(ota_hd_t *hd);                          // 0 or -1
  int (*ota_tx)(ota_hd_t *hd, const uint8_t *buf, int len);  // bytes sent or -1
  int (*ota_rx)(ota_hd_t *hd, uint8_t *buf, int room);       // bytes received or -1
  int (*ota_flush)(ota_hd_t *hd);                            // 0 or -1
  int (*ota_dis_connect)(ota_hd_t *hd);                      // 0 or the close result
  int (*ota_free)(ota_hd_t *hd);                             // 0, -1 without a link
};

extern const ota_if_t ota_tcp_if;
extern const ota_if_t ota_uart_if;
extern const ota_if_t ota_can_if;

// Driver records (ota_hd_t::data, owned by the link).
struct ota_data_tcp {
  char ip[20] = {};
  uint16_t port = 0;
  uint32_t connect_timeout = 5;  // seconds
};
struct ota_can_attr {
  char dev_f[64] = {};  // the interface name
  std::unique_ptr<can_attr> data;
};

// One link, owned by the job.
struct ota_hd_t {
  char name[32] = {};  // the port name once connected
  int fd = -1;         // -1 when closed
  int error_recovery = 0;
  const ota_if_t *if_funs = nullptr;
  void *data = nullptr;  // ota_data_tcp, uart_attr or ota_can_attr
  INTERFACE_TYPE type = INTERFACE_MAX;
  // 1: the link uses the channel's own bus descriptor; connect and
  // disconnect then do nothing, and the descriptor is never closed here.
  int effect_fd = 0;
  int same = 0;
  uint32_t read_time_out = 0;  // ms to wait for the first byte of an answer
  uint32_t interval = 0;       // ms of silence that ends an answer
  int32_t frame_gap = -1;      // ms between the last byte received and the next send; -1 none
  uint64_t lastread = 0;       // mono ms of the last byte received
  channel_t *chan = nullptr;   // the device's channel (for its descriptor)
};

// The link choice.
struct ota_inter_t {
  char channel[32] = {};  // the port name, at most 30 characters
  type_if_t type = OTA_NONE;
  char dev_or_ip[32] = {};  // the port name (RS485, CAN), the host (TCP)
  uint16_t port = 0;        // TCP
};

// The kind of link for the port name: the channel's name, or with same set
// the "port" value port_value. 0, or -1 when it fits no kind.
int ota_interface_type(const channel_t *chan, int same, const char *port_value, ota_inter_t *out);
// The connected link for the job, or nullptr (logged). A link that will
// share the channel's descriptor (same 0 and the channel's bus open) is
// not connected here: it takes the descriptor at script start
// (ota_take_channel_fd).
ota_hd_t *register_ota_interface(const char *dev_no, channel_t *chan, device_t *dev, int same,
                                 const char *port_value);
// New links, not yet connected; nullptr when out of memory. With same 0
// each tests the channel's descriptor (effect_fd, above).
ota_hd_t *new_ota_tcp(channel_t *chan, int same, const char *host, uint16_t port);
ota_hd_t *new_ota_uart(channel_t *chan, int same, const char *dev_f, int baud, int data_bit, int stop_bit,
                       char parity);
ota_hd_t *new_ota_can(channel_t *chan, int same, const char *port_name);
// At script start, with the channel's bus lock held: a link sharing the
// channel's descriptor takes the channel's current one; when the channel
// has none now, the link opens its own. 0, or -1 when that fails.
int ota_take_channel_fd(ota_hd_t *hd);
int ota_connect(ota_hd_t *hd);
int ota_dis_connect(ota_hd_t *hd);
int ota_free(ota_hd_t *hd);  // frees hd
void ota_deinit(ota_hd_t *hd);
// One exchange: flush, send, receive into answer (at most room bytes). The
// answer's length (0 none), or -1 when the send failed.
int ota_write(ota_hd_t *hd, const uint8_t *req, int len, uint8_t *answer, int room);
void ota_set_name(ota_hd_t *hd, const char *name);
void ota_set_time(ota_hd_t *hd, uint32_t wait_ms, uint32_t interval_ms);
void ota_set_single_time(ota_hd_t *hd, uint32_t wait_ms);
// Opens the CAN interface with the settings: the socket (through
// vb::fieldbus::can_port()), -99 without settings, or a negative result.
int connect_can(const char *ifname, const can_attr *attr);

namespace vb::maintenance {
// write(2) and send(2) without the broken-pipe signal, logged on failure:
// the bytes written, or -1.
int _write(int fd, const uint8_t *buf, int len);
int _send(int fd, const uint8_t *buf, int len);
}  // namespace vb::maintenance

// ---- the script runner ----

inline constexpr int num_pipe = 4;

struct pipe_info {
  int fd;
  char path[128];  // without the root prefix
};
// "/tmp/command" (script to program), "/tmp/response" (program to
// script), "/tmp/progress" and "/tmp/log" (script to program).
extern const pipe_info origin_pipes[num_pipe];
enum { OTA_PIPE_COMMAND = 0, OTA_PIPE_RESPONSE = 1, OTA_PIPE_PROGRESS = 2, OTA_PIPE_LOG = 3 };

typedef enum {
  U_SUCCESS = 1,
  U_FAIL = 2,
  U_PROGRESS = 3,
} UPGRADE_SIGN;

#pragma pack(push, 1)
struct progress_msg_t {
  uint8_t msg_type;  // UPGRADE_SIGN
  float progress;    // little-endian; U_PROGRESS percent, U_FAIL the end code
  uint8_t indx;      // U_PROGRESS: the firmware file being written
  char ver[128];     // U_SUCCESS: the new version, NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(progress_msg_t) == 134);

inline constexpr int OTA_PROGRESS_BUF = 34304;  // 256 records

struct command_t {
  int pos = 0;
  uint8_t buff[OTA_FRAME_MAX] = {};
};
struct log_t {
  int pos = 0;
  char buff[4096] = {};
};
struct msg_t {
  int used = 0;
  uint8_t msg[OTA_PROGRESS_BUF] = {};
};

// The runner of one job, owned by the job.
struct interact_t {
  pipe_info pipes[num_pipe];
  int num = num_pipe;
  pthread_t tid{}, l_tid{}, monitor{};
  bool has_tid = false, has_l_tid = false;
  std::atomic<pid_t> child_pid{-1};
  void *sem = nullptr;  // not used
  std::atomic<int> thread_exit_flag{0};
  int wake_fd = -1;  // an eventfd written with thread_exit_flag: the loops wake at once
  command_t command;
  log_t log;
  msg_t progress;
};

// ---- the job ----

typedef enum {
  OTA_UPGRADE_IDLE = 0,
  OTA_UPGRADING_GW = 1,  // not used
  OTA_UPGRADING_APP = 2,  // not used
  OTA_UPGRADING_NODE = 3,
} ota_state_t;

struct keyvalue_t {
  char key[32] = {};
  char value[32] = {};
};

struct argv_t {
  std::string user_def;  // the whole "argv" text
  int kv_num = 0;
  std::vector<keyvalue_t> kv_pairs;
};

struct ota_info_t {
  std::vector<std::string> file, file_urls, file_md5s;  // one entry per update file
  int file_num = 0;
  std::unique_ptr<argv_t> argv;
  char script[256] = {};
  time_t start = 0, end = 0;  // epoch seconds: the request, the job's time limit
  std::vector<std::string> tmp;  // firmware file names (not the script), at most 10
};

struct download_progress_t {
  int64_t last_report_time = 0;  // seconds
  double last_dlnow = 0;
  char current_file[256] = {};
  int flag = 0;  // 1 once the completion report was sent
  double last_total = 0, last_seen = 0;  // the transfer's sizes as last told
};

struct ota_param_t {
  char dev_no[32] = {};
  channel_t *chan_pr = nullptr;
  device_t *dev_pr = nullptr;
  interact_t *interact = nullptr;  // owned
  ota_hd_t *hd = nullptr;          // owned
  ota_info_t *info = nullptr;      // owned
  std::atomic<int> seq{0};
  int mode = 0;
  std::atomic<int> same{0};
  char cmd[128] = {};
  std::atomic<int> state{OTA_UPGRADE_IDLE};
  mqtt_ovra2_var_t *var = nullptr;
  // The channel as the script start took it: claimed (proxy_state set by
  // this job) and locked (its bus lock held by this job).
  bool claimed = false;
  bool locked = false;
  download_progress_t dl;
};

// The one job (nullptr when none); read and change the slot under
// ota_param_mutex().
ota_param_t *get_ota_param();
std::mutex &ota_param_mutex();

// "OtaUpdate": answers result 0 first, then handles "start" or "stop": 0
// when one was handled, -1 otherwise.
int ota_upgrade_cmd(mqtt_ovra2_var_t *var, const cJSON *root, int seq);
int handle_start_command(mqtt_ovra2_var_t *var, const cJSON *root);
int handle_stop_command(mqtt_ovra2_var_t *var, const cJSON *root);
int ota_param_init(const cJSON *info, ota_param_t *job);
int ota_info_init(ota_info_t *info, const cJSON *ota);
int parse_ota_user_def(const char *text, argv_t *out);
void ota_info_free(ota_info_t *info);
// Frees the job and everything it owns; clears the slot when it holds job.
void free_ota_param(ota_param_t *job);
const keyvalue_t *check_port_inpair(const ota_info_t *info);
void *ota_upgrade_start(void *job);
int download_and_checkmd5(ota_param_t *job);
int ota_http_post_download_file(const char *url, const char *dir, const char *file_name, ota_param_t *job);
int mqtt_download_ota_callback(void *clientp, double dltotal, double dlnow, double ultotal, double ulnow);
// The "progress" report: firmware file number index (past the last: the
// last), the integer part of progress.
void mqtt_otaprogress_publish(ota_param_t *job, int index, double progress);
// The "end" report; version only for code 0 ("" when empty or nullptr).
void mqtt_otaend_publish(mqtt_ovra2_var_t *var, const char *dev_no, int code, const char *version, int seq);
// The result message on "ovra2/<type>/<sn>/<func>", as the cloud framing
// sends it, without business-log lines.
int ota_mqtt_publish_message(mqtt_ovra2_var_t *var, const char *topic, const char *text, int len);
void ota_upgrade_stop(ota_param_t *job);
// 1 the process exists (also when signals to it are not permitted), 0 it
// does not, -1 another error.
int is_process_running(pid_t pid);
// SIGTERM, and SIGKILL when sending SIGTERM fails: 0, or -1.
int kill_process(pid_t pid);
int refresh_ota_info_file(const cJSON *request);

// ---- the runner's operations ----

interact_t *script_interact_init();
void script_interact_free(interact_t *it);
// 0, 415, 416, or 424 when the channel was claimed meanwhile (same 0).
int start_upgrade_process(ota_param_t *job);
// Takes the device's channel (claim and bus lock): 0, or 424 when same is
// 0 and another claimant holds it. notify_upgrade_stop gives back what
// this job took.
int notify_upgrade_start(ota_param_t *job);
void notify_upgrade_stop(ota_param_t *job);
int start_script(ota_param_t *job);
int check_lua_legal(const char *path);   // 0 or -1
int check_lua_syntax(const char *path);  // 0 or -1
int check_python_legal(const char *path);
int check_javascript_legal(const char *path);
int start_lua_script(pid_t *pid, const char *script, const char *dev_no, const char *addr, const char *fw,
                     const char *ext);
int start_python_script(pid_t *pid, const char *script, const char *dev_no, const char *addr, const char *fw,
                        const char *ext);
int start_java_script(pid_t *pid, const char *script, const char *dev_no, const char *addr, const char *fw,
                      const char *ext);
// Arguments 4 and 5 of the script.
std::string creat_frimware_info(const ota_param_t *job);
std::string creat_extend_info(const ota_info_t *info);
// Writes all bytes to the FIFO within limit_ms (0: no limit): 0 or -1.
int safe_pipe_write(ota_param_t *job, int *fd, const uint8_t *buf, int len, int limit_ms);
int handle_command_pipe(ota_param_t *job);
int handle_progress_pipe(ota_param_t *job);
int handle_log_pipe(ota_param_t *job);
void log_lua_error();
void *interact_loop(void *job);
void *log_loop(void *job);
void *monitor_loop(void *job);

namespace vb::maintenance {

// The threads of a job ("ota_upgrade", "monitor_loop") count themselves
// in and out, so that a stop can wait for them.
void ota_thread_enter();
void ota_thread_leave();
// Waits (real time, at most limit_ms) until no thread of a job runs:
// false when one still does.
bool ota_wait_threads(int64_t limit_ms);
// True while the orderly stop ends the job: downloads abort, waits end.
bool ota_stopping();
// The orderly stop (and tests): a running script gets SIGTERM, a download
// is aborted, and the call waits (bounded) until the job's threads ended.
void ota_stop_all();
// Tests: called with the "info" object's text of every OtaCourse report.
void set_ota_report_observer(std::function<void(const std::string &info)> fn);

}  // namespace vb::maintenance
