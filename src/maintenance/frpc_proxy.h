// Remote-access sessions and their bridges. On the platform's "ProxyFrpc"
// a service engineer gets a time-limited tunnel: a reverse-proxy client,
// which an outside launcher runs from the lease lines of
// "/tmp/ems/frpc_queue" and the session's "frpc.ini", connects to a local
// listener of this program (a bridge), and the bridge carries the bytes to
// a channel's bus (stream, frame, Modbus TCP to RTU) or to another service
// of the controller's network (otherport).
//
// Sessions (frpc_server.cpp): the list under frpc_list_mutex, the
// monitor "proxyServerMon" (once a second while a session exists), the
// session files under "/tmp/ems/frpc/<name>/" (folders 0700, "frpc.ini"
// and the queue file 0600: they hold the admin password and token).
// Bridges (frpc_bridge.cpp): one thread per bridge, the channel claim
// (`proxy_state`, a compare-exchange from 0) and the borrowing of a
// channel with its "ChannelLock" tags.
//
// Sharing: the state of a session and of a bridge are atomics; a session's
// stop, last and list links are guarded by frpc_list_mutex. The listener
// binds the session's local_ip (127.0.0.1 unless the platform names
// another local IPv4 address), never every address.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <pthread.h>

#include <string>

#include "cloud/ovra2_client.h"
#include "tagdb/tag.h"

struct cJSON;

// The bridge mode and the value of a channel's proxy_state: 0 the channel
// is free; a device update holds it with PROXY_MODE_OTA.
typedef enum {
  PROXY_MODE_NONE = 0,
  PROXY_MODE_FRAME = 1,
  PROXY_MODE_STREAM = 2,
  PROXY_MODE_OTHERPORT = 3,
  PROXY_MODE_TCP2RTU = 4,
  PROXY_MODE_OTA = 5,
} frpc_proto_t;

typedef enum {
  FRPC_SERVER_STARTED = 0,  // waiting for the launcher
  FRPC_SERVER_RUNNING = 1,
  FRPC_SERVER_STOPING = 2,
  FRPC_SERVER_STOPED = 3,
} frpc_proxy_state_t;

typedef enum {
  FRPC_SERVER_ERROR_NONE = 0,
  FRPC_SERVER_ERROR_DEVSTOP = 1,  // the local listener ended by itself
  FRPC_SERVER_ERROR_TIMEOUT = 2,  // the session's time is up
  FRPC_SERVER_ERROR_MAX = 3,
} frpc_server_error_code;

typedef enum {
  FRPC_TYPE_NONE = 0,
  FRPC_TYPE_TCP = 1,
  FRPC_TYPE_UDP = 2,
} frpc_type_t;

inline constexpr const char *FRPC_SESSION_DIR = "/tmp/ems/frpc";
inline constexpr const char *FRPC_QUEUE_FILE = "/tmp/ems/frpc_queue";

// ---- bridges ----

// One bridge, owned by its session.
struct tcp_trans_t {
  channel_t *chan_pr = nullptr;  // the borrowed channel; nullptr for otherport without one
  pthread_t server_tid{};
  bool has_thread = false;  // server_tid names a thread to join ("-1" when false)
  std::atomic<int> state{FRPC_SERVER_STARTED};  // frpc_proxy_state_t
  const char *local_ip = nullptr;  // otherport local peer (borrowed from the session), dotted IPv4
  int local_port = 0;
  int local_type = FRPC_TYPE_TCP;  // frpc_type_t
  int mode = PROXY_MODE_NONE;      // 1 to 4
  // The listener's address: the session's local_ip (where the tunnel
  // client is told to connect), 127.0.0.1 in otherport mode.
  char listen_ip[32] = "127.0.0.1";
  int sfd = -1;                    // listening socket
  int epfd = -1;                   // the thread's event set
  int port = 0;                    // listening port; 0: the system's choice, read back
  int timeout = 2000;              // ms: a device answer, a client connection
  int64_t last_recv = 0, keepalive = 0;  // not used by the bridges
  FILE *log_fp = nullptr;                // the session's byte log, or none
};

struct modbus_tcp_header_t {
  uint16_t transaction_id;
  uint16_t protocol_id;
  uint16_t length;
};

// Opens the listener and starts the thread of the bridge's mode: 0, or -1
// (listening failed, mode not 1 to 4, no thread).
int tcp_server_task_start(tcp_trans_t *trans);
// A TCP listener on trans->listen_ip and trans->port, backlog 1; the
// chosen port read back. 0, or -1 with the socket closed.
int tcp_server_listen(tcp_trans_t *trans);
// Asks the thread to stop and joins it.
void tcp_server_task_stop(tcp_trans_t *trans);
// Gives a held channel back (proxy_state 0) and closes the byte log.
void tcp_server_task_destroy(tcp_trans_t *trans);
// The bridge threads (argument: the tcp_trans_t), started by
// tcp_server_task_start after the listener is open; each ends with the
// listener closed and state FRPC_SERVER_STOPED. Stream and otherport serve
// one client at a time and borrow the channel while it is connected; frame
// and tcp2rtu serve several and hold the bus lock for one exchange only.
void *tcp_server_stream_task(void *arg);
void *tcp_server_frame_task(void *arg);
void *tcp_server_thirdport_task(void *arg);
void *tcp_server_tcp2rtu_task(void *arg);
// Borrows a channel: every device's "ChannelLock" 1, then the bus lock; and
// gives it back.
void change_channel_lock(channel_t *chan);
void change_channel_unlock(channel_t *chan);
// Sets a device's "ChannelLock" tag (previous value kept, callbacks run).
void dev_set_channel_lock(device_t *dev, int value);
// Waits up to wait_ms for a connection: the socket, -1 wait error, -2 time
// out, -3 not ready, or the failing accept's -1.
int accept_with_timeout(int sfd, int wait_ms);
int tcp_client_setup_local(tcp_trans_t *trans, int seconds);
int udp_client_setup_local(tcp_trans_t *trans);
// One exchange on the bus: the answer's length (0 none), -1 read failed,
// -2 no bus or write failed. buf holds the request and receives the answer
// (4096 bytes at most: buf must hold as many).
int write_and_read_dev_no(tcp_trans_t *trans, uint8_t *buf, int len, FILE *log_fp);
// The same for a Modbus TCP request on an RTU bus: the TCP answer's length,
// 0 no answer, negative refused or failed.
int tcp2rtu_write_and_read_dev_no(tcp_trans_t *trans, uint8_t *buf, int len, FILE *log_fp);
// The conversions: the RTU frame's length or -1; the TCP answer's length or -1.
int tcp_to_rtu(const uint8_t *tcp, modbus_tcp_header_t *header, uint8_t *rtu, int tcp_len);
int rtu_to_tcp(const uint8_t *rtu, int rtu_len, const modbus_tcp_header_t *header, uint8_t *tcp);
// One byte-log record ("TX: " or "RX: "): the characters written, 0 when
// there is no log.
int write_bin_data(const uint8_t *data, int len, FILE *log_fp, const char *direction);

// ---- sessions ----

struct frpc_cfg_t {
  char server_addr[32] = {};
  int server_port = 9000;
  char token[32] = {};
  char admin_addr[32] = {};
  int admin_port = 0;
  char admin_user[32] = {};
  char admin_pwd[32] = {};
  char user[32] = {};
  int tls_enable = 1;
  int type = FRPC_TYPE_TCP;  // frpc_type_t
  char name[32] = {};
  char local_ip[32] = {};
  int local_port = 0;
  int remote_port = 0;
  int use_compress = 1;
};

struct frpc_info_t {
  char name[64] = {};
  char status[32] = {};
  char local_ip[32] = {};
  int local_port = 0;
  char remote_ip[32] = {};
  int remote_port = 0;
};

struct frpc_server_t {
  char dev_no[32] = {};
  mqtt_ovra2_var_t *var = nullptr;
  int sep = 0;  // the "seq" of "start"
  time_t start = 0, stop = 0, last = 0;
  std::atomic<int> state{FRPC_SERVER_STARTED};  // frpc_proxy_state_t
  int mode = PROXY_MODE_NONE;                   // frpc_proto_t
  tcp_trans_t *trans = nullptr;                 // owned
  char ini_path[128] = {}, log_path[128] = {}, info_path[128] = {}, pid_path[128] = {};
  frpc_cfg_t frpc_cfg;
  frpc_info_t info;
  frpc_server_t *next = nullptr;
};

extern std::mutex frpc_list_mutex;

// "ProxyFrpc": 0 when "cmd" is "start", "stop" or "relet" and "info" is
// present (answered here), else -1 (the dispatcher answers result 1).
int frpc_proxy_cmd(mqtt_ovra2_var_t *var, const cJSON *root, int seq);
int frpc_porxy_start(mqtt_ovra2_var_t *var, const cJSON *info, int seq);
int frpc_porxy_stop(mqtt_ovra2_var_t *var, const cJSON *info, int seq);
int frpc_porxy_relet(mqtt_ovra2_var_t *var, const cJSON *info, int seq);

// The steps of "start" and of the monitor.
// A new session from the request's "info" (its channel claimed, its files'
// paths built, its byte log open), or nullptr.
frpc_server_t *create_frpc_proxy_cfg(const cJSON *info);
// Binds and claims the channel of "channel"."dev_no": 0 or -1 (the claim of
// another session or of a device update is left as it was).
int frpc_server_get_channel_cfg(frpc_server_t *s, const cJSON *channel);
// The reverse-proxy client settings from "frpc" and the installation
// settings: 0, or -1 without a name.
int frpc_cfg_init(frpc_cfg_t *cfg, const cJSON *frpc, const char *default_name);
// Writes "frpc.ini" (the next admin port; port when local_port is 0): 0 or -1.
int frpc_set_cfg_file(frpc_cfg_t *cfg, const char *dev_no, int port, const char *path);
// Appends one lease line for the session (and sets its last): 0 or -1.
int notify_the_frpc_process(frpc_server_t *s, time_t stop);
// Reads the launcher's "info" into s->info: 0 or -1.
int get_frpc_server_info(frpc_server_t *s);
// Releases the listener (and the channel claim) and frees the session.
void destroy_frpc_cfg(frpc_server_t *s);
// Stops and joins the session's listener.
void frpc_proxy_server_stop(frpc_server_t *s);
// Appends to the list; starts the monitor when none runs.
void add_frpc_server_to_list(frpc_server_t *s);
// Starts "proxyServerMon" (frpc_list_mutex held).
void frpc_proxy_monitor_start();

namespace vb::maintenance {

// The default reverse-proxy server address of the installation settings
// ("" when none): the relay host the self-diagnosis pings.
std::string frpc_relay_server_host();
// Tests: fn on every session in list order, frpc_list_mutex held.
void frpc_proxy_visit_for_test(const std::function<void(frpc_server_t &)> &fn);

// The orderly stop (and tests): every session is stopped with its stop
// lease, its bridge joined, the monitor ended.
void frpc_proxy_stop_all();
// Tests: the admin-port counter back to 7400.
void frpc_proxy_reset_for_test();

}  // namespace vb::maintenance
