// The reverse-proxy profile switcher: two server profiles ("in", the
// domestic server, and "out", the overseas one) of the system's tunnel
// client service "frpc", kept in "/app/config/frpc/frpc_cfg.json"; the cloud
// command "FrpcUpdate" replaces one and selects it, the task "frpc_cut_task"
// writes the active one into the service's own file ("/etc/frpc.toml" or
// "/etc/frpc.ini"), restarts the service when the file changed and reports
// with "FrpcResult". Profiles travel RSA-encrypted (frpc_rsa.h).
//
// Sharing: the command handler runs on a cloud client's receive thread and
// fills the pending profile under `mu`, setting `mark` last (release); the
// task reads `mark` (acquire) and takes a copy of everything under the same
// mutex before it clears `mark`, so it never sees a half-written profile.
// Tokens and decrypted text never reach a log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/worker.h"

struct cJSON;
struct mqtt_ovra2_client_s;
typedef struct mqtt_ovra2_client_s mqtt_ovra2_var_t;

inline constexpr const char *FRPC_CFG_DIR = "/app/config/frpc";
inline constexpr const char *FRPC_CFG_FILE = "/app/config/frpc/frpc_cfg.json";
inline constexpr const char *FRPC_TOML_FILE = "/etc/frpc.toml";
inline constexpr const char *FRPC_INI_FILE = "/etc/frpc.ini";
inline constexpr int FRPC_DEFAULT_PORT = 57000;

// One server profile.
typedef struct frpc_cfgi_s {
  char addr[64];     // host name or IP address, at most 63 characters
  int32_t port;
  char method[128];  // authentication method
  char token[128];   // authentication token (a secret)
} frpc_cfgi_t;

// The two operations for one syntax of the service's file. read: 0, or -1
// when the file cannot be read or lacks a value it must have (origin picks
// the defaults of a syntax that has them). update: 0, or non-zero.
typedef struct frpc_fun_s {
  int (*read_frpc_cfg)(frpc_cfgi_t *cfg, const char *path, int origin);
  int (*update_frpc_cfg)(const frpc_cfgi_t *cfg, const char *path);
} frpc_fun_t;

int read_frpc_cfg_toml(frpc_cfgi_t *cfg, const char *path, int origin);
int update_frpc_cfg_toml(const frpc_cfgi_t *cfg, const char *path);
int read_frpc_cfg_ini(frpc_cfgi_t *cfg, const char *path, int origin);
int update_frpc_cfg_ini(const frpc_cfgi_t *cfg, const char *path);
extern const frpc_fun_t frpc_fun_toml;
extern const frpc_fun_t frpc_fun_ini;

// The switcher (one process-wide record, get_frpc_cut).
typedef struct frpc_cut_s {
  vb::NamedWorker tid;               // the task "frpc_cut_task"
  std::mutex mu;                     // guards everything below but the atomics and the buffers
  int32_t seq = 0;                   // of the last accepted "FrpcUpdate"
  std::atomic<int32_t> mark{0};      // 1: a new profile waits for the task
  int32_t ctl = -1;                  // 1: a "FrpcResult" is owed
  int32_t origin = 0;                // active profile: 0 "in", other "out"
  int32_t is_toml = 0;
  std::string file;                  // the service's file (root-prefixed)
  const frpc_fun_t *frpc_fun = nullptr;  // NULL until started
  frpc_cfgi_t frpc_cfg[2] = {};      // [0] "in", [1] "out"
  frpc_cfgi_t *now = nullptr;        // the active profile; NULL until loaded
  mqtt_ovra2_var_t *var = nullptr;   // the client of the last command
  std::atomic<int32_t> result{-1};   // 0 success, -1 not applied or not active
  std::mutex rev_mu;                 // one decryption at a time (several clients)
  char sen_buf[1024] = {};           // Base64 of the last encryption (task only)
  char rev_buf[1024] = {};           // Base64 text to decrypt
} frpc_cut_t;

frpc_cut_t *get_frpc_cut(void);

// Starts the switcher: 0, or -1 when "/app/config/frpc" is missing, the
// profile file cannot be loaded or the task cannot start. Waits 3 s first
// (a process stop ends the wait). The service's file is not touched.
int frpc_cut_fun(void);

// Handler of "FrpcUpdate" (answers the acceptance first, in every case).
// 0 when the command reached a running switcher (usable or not), else -1.
int mqtt_frpc_cut_cmd(mqtt_ovra2_var_t *var, const cJSON *root, int seq);

// Applies a command's "info" for client var: 0 when a new profile waits
// for the task, -1 (logged, nothing changed, nothing owed) otherwise.
int refresh_frpc_info(const cJSON *info, mqtt_ovra2_var_t *var, int seq);

// Profile file: load (0 or -1, the record untouched on failure) and save
// (whole, formatted, 0600; 0 or -1).
int load_frpc_cfg(frpc_cut_t *cut, const char *path);
int analy_frpc_cfg(frpc_cut_t *cut, const cJSON *root);
int save_frpc_cfg(const frpc_cfgi_t cfg[2], int origin, const char *path);

// Equal port, address, method and token.
bool is_frpc_cfg_same(const frpc_cfgi_t *a, const frpc_cfgi_t *b);

namespace vb::maintenance {

// The built-in defaults of one origin (0 "in", other "out"): port 57000,
// method "token", address and token from the installation settings.
frpc_cfgi_t frpc_default_cfg(int origin);

// Runs argv (no shell; standard error discarded; at most 10 s of the clock
// in force, 256 KiB of output), hands each line of its output without the
// line end to on_line; the exit status, or -1 when it could not be started,
// was stopped or did not exit normally.
int run_lines(const std::vector<std::string> &argv, const std::function<void(const std::string &)> &on_line);

// A value that may go into the service's file: no control character.
bool frpc_text_safe(const char *text);

// Stops the task and forgets the started state (orderly stop, tests).
void frpc_cut_stop();
void frpc_cut_reset_for_test();

}  // namespace vb::maintenance
