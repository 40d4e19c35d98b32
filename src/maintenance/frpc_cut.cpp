// The switcher's start, its command and its task.
#include "maintenance/frpc_cut.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cloud/maintenance_seams.h"
#include "cloud/ovra2_frame.h"
#include "common/json.h"
#include "maintenance/frpc_proxy.h"
#include "maintenance/frpc_rsa.h"
#include "maintenance/maintenance.h"
#include "maintenance/ota.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "platform/root.h"
#include "platform/shutdown.h"
#include "settings/install_secrets.h"
#include "strategy/diagnosis_seams.h"

namespace {

// "systemctl status" and "is-active" are given this long and this much
// output; a service manager that hangs does not hold the switcher.
constexpr int64_t kServiceCommandLimitMs = 10000;
constexpr std::size_t kServiceOutputMax = 256 * 1024;

// One record shared by the command handler, the start and the task. The mutex mu covers the
// profiles and the fields that travel with them, rev_mu covers the incoming text, and mark and
// result are atomics used outside both.
frpc_cut_t g_cut;

// A copy of what the task works on, taken under the record's mutex.
struct frpc_snapshot {
  frpc_cfgi_t cfg[2] = {};
  // Index into cfg: 0 for origin 0, 1 for any other origin. The origin itself is kept beside it
  // because reading and saving the files need the number as received.
  int region = 0;
  int origin = 0;
  int seq = 0;
  int ctl = -1;
  mqtt_ovra2_var_t *var = nullptr;
  // Both slots hold a token, so they are wiped however the pass ends, including the early return
  // during the restart wait.
  ~frpc_snapshot() { OPENSSL_cleanse(cfg, sizeof(cfg)); }
};

// Cuts a text that is too long and turns null into an empty string. A caller that must not lose
// characters checks the length first, as refresh_frpc_info does with text_fits.
void copy_text(char *dst, std::size_t size, const char *src) {
  std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// 1 changed (the file rewritten), 0 already up to date, -1 the file could
// not be read: nothing applied.
int frpc_cut_check(const frpc_snapshot &s, const std::string &file, const frpc_fun_t *fun) {
  frpc_cfgi_t cur = {};
  const int rc = fun->read_frpc_cfg(&cur, file.c_str(), s.origin);
  const bool same = rc == 0 && is_frpc_cfg_same(&cur, &s.cfg[s.region]);
  // The comparison is taken before this wipe and the wipe comes before any return, so the token
  // read from the file does not stay on the stack.
  OPENSSL_cleanse(&cur, sizeof(cur));
  if (rc != 0) {
    EMS_LOG(LOG_ERR, "read frpc cfg from %s fail!!!", file.c_str());
    return -1;
  }
  if (same) {
    EMS_LOG(LOG_INFO, "frpc cfg is already up-to-date");
    return 0;
  }
  EMS_LOG(LOG_NOTICE, "frpc cfg mismatch, updating...");
  fun->update_frpc_cfg(&s.cfg[s.region], file.c_str());
  return 1;
}

// Compares the whole first line. A search for the word would also accept "inactive", which
// contains "active". No output counts as not active.
bool frpc_is_active() {
  std::string first;
  bool got = false;
  vb::maintenance::run_lines({"systemctl", "is-active", "frpc"}, [&](const std::string &l) {
    if (!got) first = l;
    got = true;
  });
  return got && first == "active";
}

// Reports only the address and port in use, never the token. The encrypted text is picked up from
// the shared sen_buf, so the encrypt call has to come before the info object is built.
void mqtt_frpc_publish(const frpc_snapshot &s, int result) {
  if (s.var == nullptr) return;
  vb::JsonPtr active(cJSON_CreateObject());
  cJSON_AddStringToObject(active.get(), "serverAddr", s.cfg[s.region].addr);
  cJSON_AddNumberToObject(active.get(), "serverPort", s.cfg[s.region].port);
  vb::JsonText text(cJSON_PrintUnformatted(active.get()));
  if (text) rsa_encrypt_b64(text.get(), std::strlen(text.get()));
  vb::JsonPtr info(cJSON_CreateObject());
  cJSON_AddStringToObject(info.get(), "frpc", g_cut.sen_buf);
  if (mqtt_publish_simple_result(s.var, "LcPost", "FrpcResult", s.seq, result, "info", info.get()) != 0)
    EMS_LOG(LOG_ERR, "mqtt publish message failed!!!");
}

void frpc_cut_task(std::stop_token st) {
  while (vb::sleep_ms(1000, st)) {
    // A cheap poll once a second. Commands that arrive between two polls overwrite each other's
    // fields, so one pass applies and answers only the last of them.
    if (g_cut.mark.load(std::memory_order_acquire) != 1) continue;
    frpc_snapshot s;
    std::string file;
    const frpc_fun_t *fun = nullptr;
    {
      std::lock_guard lk(g_cut.mu);
      s.cfg[0] = g_cut.frpc_cfg[0];
      s.cfg[1] = g_cut.frpc_cfg[1];
      s.origin = g_cut.origin;
      // The record marks the current profile with a pointer into itself. It becomes an index here
      // so that the pass reads its own copy and not the shared slot.
      s.region = g_cut.now == &g_cut.frpc_cfg[1] ? 1 : 0;
      s.seq = g_cut.seq;
      s.var = g_cut.var;
      s.ctl = g_cut.ctl;
      g_cut.ctl = -1;  // this pass answers it; a later command owes its own
      file = g_cut.file;
      fun = g_cut.frpc_fun;
      // Cleared under the same lock as the copy: a command stored after this sets mark again and
      // gets its own pass. Clearing it at the end of the pass would lose that command.
      g_cut.mark.store(0, std::memory_order_release);
    }
    // From here on the pass works on the snapshot without mu, so slow file and service calls do
    // not block a new command.
    if (save_frpc_cfg(s.cfg, s.origin, vb_path(FRPC_CFG_FILE).c_str()) == 0)
      EMS_LOG(LOG_INFO, "frpc mark update done, saved to json");
    const int changed = frpc_cut_check(s, file, fun);
    int result = 0;
    if (changed == 1) {
      cmd_call("systemctl restart frpc", 0, nullptr, 0);
      EMS_LOG(LOG_NOTICE, "restart frpc succeed (%s)", fun == &frpc_fun_toml ? "toml" : "ini");
      // The service gets two seconds after the restart before its state is asked for. A stop
      // during the wait ends the task with no result stored or published.
      if (!vb::sleep_ms(2000, st)) return;
      result = frpc_is_active() ? 0 : -1;
      EMS_LOG(LOG_NOTICE, "check frpc active(%d)", result);
    } else if (changed == 0) {
      EMS_LOG(LOG_INFO, "check same...");
    } else {
      result = -1;
      EMS_LOG(LOG_ERR, "frpc profile not applied: %s cannot be read", file.c_str());
    }
    g_cut.result.store(result);
    if (s.ctl == 1) mqtt_frpc_publish(s, result);
  }
}

// Accepts whole numbers from lo to hi, both included. With 1 and 65535, 7000 passes while 7000.5,
// 0 and 65536 fail, so a later read of valueint gives the exact value.
bool is_number_int(const cJSON *n, long lo, long hi) {
  if (!cJSON_IsNumber(n)) return false;
  const double v = n->valuedouble;
  return std::isfinite(v) && v == std::floor(v) && v >= static_cast<double>(lo) && v <= static_cast<double>(hi);
}

// Strictly less than size, to leave room for the terminating zero: a field of 64 bytes takes at
// most 63 characters.
bool text_fits(const cJSON *t, std::size_t size) {
  return cJSON_IsString(t) && std::strlen(t->valuestring) < size && vb::maintenance::frpc_text_safe(t->valuestring);
}

// Wipes the decrypted text when it goes.
struct WipedBuf {
  char b[1024] = {};
  ~WipedBuf() { OPENSSL_cleanse(b, sizeof(b)); }
};

}  // namespace

frpc_cut_t *get_frpc_cut(void) { return &g_cut; }

// Checks everything before it touches a profile: on -1 the stored profiles, seq and mark are as
// they were. On 0 the profile is only queued, and frpc_cut_task applies it later.
int refresh_frpc_info(const cJSON *info, mqtt_ovra2_var_t *var, int seq) {
  const cJSON *origin = cJSON_GetObjectItemCaseSensitive(info, "origin");
  if (!cJSON_IsNumber(origin)) {
    EMS_LOG(LOG_ERR, "info.origin invalid");
    return -1;
  }
  const int origin_value = origin->valueint;
  const int region = origin_value == 0 ? 0 : 1;
  const cJSON *frpc = cJSON_GetObjectItemCaseSensitive(info, "frpc");
  if (!cJSON_IsString(frpc)) {
    EMS_LOG(LOG_ERR, "info.frpc not found");
    return -1;
  }
  // Declared outside the locked block because the text is parsed after rev_mu is released.
  WipedBuf plain;
  {
    // The decrypt call is given only its output, since the input goes through the shared rev_buf.
    // The lock therefore spans both the copy and the decryption, or a second command could replace
    // the text in between.
    std::lock_guard lk(g_cut.rev_mu);
    copy_text(g_cut.rev_buf, sizeof(g_cut.rev_buf), frpc->valuestring);
    if (rsa_decrypt_b64(plain.b, sizeof(plain.b)) != 0) {
      EMS_LOG(LOG_ERR, "rsa decrypt b64 error!!!");
      return -1;
    }
  }
  vb::JsonPtr prof(cJSON_Parse(plain.b));
  if (!prof) {
    EMS_LOG(LOG_ERR, "parse cfg file error!!!");
    return -1;
  }
  const cJSON *addr = cJSON_GetObjectItemCaseSensitive(prof.get(), "serverAddr");
  const cJSON *port = cJSON_GetObjectItemCaseSensitive(prof.get(), "serverPort");
  const cJSON *method = cJSON_GetObjectItemCaseSensitive(prof.get(), "method");
  const cJSON *token = cJSON_GetObjectItemCaseSensitive(prof.get(), "token");
  if (!cJSON_IsString(addr) || !cJSON_IsNumber(port) || !cJSON_IsString(method) || !cJSON_IsString(token)) {
    EMS_LOG(LOG_ERR, "info.frpc fields invalid!!!");
    return -1;
  }
  // What goes into the service's file: an address that is a host name or an
  // IP literal, a port, texts without control characters that fit their fields.
  if (!text_fits(addr, sizeof(frpc_cfgi_t::addr)) || !vb::is_ping_host(addr->valuestring) ||
      !is_number_int(port, 1, 65535) || !text_fits(method, sizeof(frpc_cfgi_t::method)) ||
      !text_fits(token, sizeof(frpc_cfgi_t::token))) {
    EMS_LOG(LOG_ERR, "info.frpc fields invalid!!! (address, port range, length or control character)");
    // The parsed tree holds the token: wipe it before it is freed.
    if (cJSON_IsString(token)) OPENSSL_cleanse(token->valuestring, std::strlen(token->valuestring));
    return -1;
  }
  {
    std::lock_guard lk(g_cut.mu);
    frpc_cfgi_t &c = g_cut.frpc_cfg[region];
    copy_text(c.addr, sizeof(c.addr), addr->valuestring);
    c.port = port->valueint;
    copy_text(c.token, sizeof(c.token), token->valuestring);
    // The method is taken over only for the toml format. With ini the slot keeps the method it
    // already had.
    if (g_cut.is_toml) copy_text(c.method, sizeof(c.method), method->valuestring);
    g_cut.now = &c;
    g_cut.origin = origin_value;
    g_cut.seq = seq;
    // Only the pointer is kept, and the task publishes through it later, so the object must
    // outlive the pass that answers this command.
    g_cut.var = var;
    g_cut.ctl = 1;
    // Set last and under mu, so a task that sees 1 and then takes the lock copies a complete
    // profile.
    g_cut.mark.store(1, std::memory_order_release);
  }
  // The parsed tree has its own copy of the token. It can be wiped only now, after the record has
  // taken it.
  OPENSSL_cleanse(token->valuestring, std::strlen(token->valuestring));
  return 0;
}

int mqtt_frpc_cut_cmd(mqtt_ovra2_var_t *var, const cJSON *root, int seq) {
  // This only acknowledges receipt, before any check. The outcome of the switch follows from the
  // task as a separate FrpcResult message with the same seq.
  if (var != nullptr) mqtt_publish_simple_result(var, "SetResp", "FrpcUpdate", seq, 0, nullptr, nullptr);
  if (var == nullptr || root == nullptr) {
    EMS_LOG(LOG_ERR, "Invalid arguments!!!");
    return -1;
  }
  const cJSON *info = cJSON_GetObjectItemCaseSensitive(root, "info");
  if (cJSON_GetObjectItemCaseSensitive(root, "seq") == nullptr || info == nullptr) {
    EMS_LOG(LOG_ERR, "missing required fields in JSON!!!");
    return -1;
  }
  {
    // The lock is held for this check alone, because refresh_frpc_info takes mu itself.
    std::lock_guard lk(g_cut.mu);
    if (g_cut.frpc_fun == nullptr || g_cut.now == nullptr) {
      EMS_LOG(LOG_ERR, "Invalid arguments!!! (the frpc profile switcher is not running)");
      return -1;
    }
  }
  refresh_frpc_info(info, var, seq);
  return 0;
}

// Blocks its caller for at least three seconds, then finds the file format, loads the saved
// profiles and starts the task. On a first start, any failure before frpc_fun is set leaves
// mqtt_frpc_cut_cmd refusing commands.
int frpc_cut_fun(void) {
  struct stat st {};
  const std::string dir = vb_path(FRPC_CFG_DIR);
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    EMS_LOG(LOG_NOTICE, "directory not exists!!!");
    return -1;
  }
  if (!vb::sleep_ms(3000, vb::shutdown_token())) return -1;
  bool toml = false;
  vb::maintenance::run_lines({"systemctl", "status", "frpc"}, [&](const std::string &l) {
    // The format is read from the service's status text: any line naming frpc.toml selects toml.
    // No such line, or no output at all, means ini.
    if (l.find("frpc.toml") != std::string::npos) toml = true;
  });
  EMS_LOG(LOG_NOTICE, "frpc cfg is %d (0 ini, 1 toml)", toml ? 1 : 0);
  if (load_frpc_cfg(&g_cut, vb_path(FRPC_CFG_FILE).c_str()) != 0) {
    EMS_LOG(LOG_ERR, "load frpc cfg fail!!!");
    return -1;
  }
  {
    // The file and function table must be in place before the thread starts, as the task calls
    // through frpc_fun without a null check.
    std::lock_guard lk(g_cut.mu);
    g_cut.is_toml = toml ? 1 : 0;
    g_cut.file = vb_path(toml ? FRPC_TOML_FILE : FRPC_INI_FILE);
    g_cut.frpc_fun = toml ? &frpc_fun_toml : &frpc_fun_ini;
  }
  if (!g_cut.tid.start("frpc_cut_task", frpc_cut_task)) {
    EMS_LOG(LOG_ERR, "Failed to create frpc_cut_task thread: %s", "it runs already");
    return -1;
  }
  return 0;
}

namespace vb::maintenance {

// Origin 0 takes the "in" address, any other origin the "out" address. The returned struct carries
// the token in clear, so wiping it is up to the caller.
frpc_cfgi_t frpc_default_cfg(int origin) {
  frpc_cfgi_t c = {};
  const std::string addr = vb::settings::install_secret(origin == 0 ? vb::settings::kFrpcInAddrKey
                                                                     : vb::settings::kFrpcOutAddrKey);
  std::string token = vb::settings::install_secret(vb::settings::kFrpcTokenKey);
  copy_text(c.addr, sizeof(c.addr), addr.c_str());
  c.port = FRPC_DEFAULT_PORT;
  copy_text(c.method, sizeof(c.method), "token");
  copy_text(c.token, sizeof(c.token), token.c_str());
  OPENSSL_cleanse(token.data(), token.size());
  return c;
}

// Refuses control characters, so a value with a line feed (0x0a) cannot begin a new line in the
// service's file. Bytes are read as unsigned: as signed values, those from 0x80 up would be
// negative and UTF-8 text would be refused. The text must not be null.
bool frpc_text_safe(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p)
    if (*p < 0x20 || *p == 0x7f) return false;
  return true;
}

// Calls on_line in the caller's thread, after the output has been collected. "a\r\n\nb" gives "a",
// an empty line and "b"; a final line feed adds no extra line. Returns the command's status, or -1
// if it did not run.
int run_lines(const std::vector<std::string> &argv, const std::function<void(const std::string &)> &on_line) {
  const vb::argv_output r = vb::run_argv_output(argv, kServiceCommandLimitMs, kServiceOutputMax);
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t end = r.out.find('\n', pos);
    // A last line without a line feed still counts. pos then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(pos, end - pos);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    on_line(line);
    pos = end + 1;
  }
  return r.ran ? r.status : -1;
}

void frpc_cut_stop() { g_cut.tid.stop(); }

void frpc_cut_reset_for_test() {
  // Stopped before the lock is taken, since the task needs mu during a pass, and before the fields
  // it works on are cleared.
  g_cut.tid.stop();
  std::lock_guard lk(g_cut.mu);
  g_cut.seq = 0;
  g_cut.mark.store(0);
  g_cut.ctl = -1;
  g_cut.origin = 0;
  g_cut.is_toml = 0;
  g_cut.file.clear();
  g_cut.frpc_fun = nullptr;
  std::memset(g_cut.frpc_cfg, 0, sizeof(g_cut.frpc_cfg));
  g_cut.now = nullptr;
  g_cut.var = nullptr;
  g_cut.result.store(-1);
  std::memset(g_cut.sen_buf, 0, sizeof(g_cut.sen_buf));
  std::memset(g_cut.rev_buf, 0, sizeof(g_cut.rev_buf));
}

// The cloud and strategy code reach these functions through pointers, which stay as they were
// until this has run.
void install_maintenance_seams() {
  vb::cloud::maintenance_seams().mqtt_frpc_cut_cmd = mqtt_frpc_cut_cmd;
  vb::cloud::maintenance_seams().frpc_proxy_cmd = frpc_proxy_cmd;
  vb::cloud::maintenance_seams().ota_upgrade_cmd = ota_upgrade_cmd;
  vb::strategy::diagnosis_seams().relay_server_host = frpc_relay_server_host;
}

}  // namespace vb::maintenance
