// The remote-access sessions: "ProxyFrpc" start, stop and relet, the
// session files, the lease lines and the monitor "proxyServerMon".
//
// A session is built outside the list lock (its channel claimed, its
// listener started, "frpc.ini" and the first lease line written) and then
// appended; from then on the monitor owns it: it answers the platform when
// the launcher reports the tunnel running, renews the lease, ends the
// session and frees it. Everything that goes into "frpc.ini" from the
// platform is checked first, so that no value can add sections or keys of
// the sender's choosing.
#include "maintenance/frpc_proxy.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "cloud/ovra2_frame.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "maintenance/frpc_cut.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "settings/install_secrets.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/tagdb.h"

// Guards the session list and what start, stop, relet and the monitor change in listed sessions.
// The monitor holds it for a whole pass, file reads and publishing included, so the commands may
// wait for it. It is not recursive: code that runs under it must not call a function that locks it
// again.
std::mutex frpc_list_mutex;

namespace {

constexpr int kAdminPortFirst = 7400;  // the counter's start: the first session gets 7401
constexpr int kAdminPortLast = 30000;  // above this the counter starts again
// Lease times in seconds. A session starting at 0 gets a line valid to 600; the first pass more
// than 300 s later, say at 301, writes one valid to 901. The renewal interval must stay well below
// the lease length, or the lease runs out between two lines.
constexpr time_t kFirstLeaseS = 600;
constexpr time_t kRenewS = 300;
constexpr time_t kWaitRunningS = 60;
constexpr int kDefaultTimeoutMs = 2000;

frpc_server_t *head = nullptr;  // guarded by frpc_list_mutex
bool g_monitor_alive = false;   // guarded by frpc_list_mutex: a monitor pass will come
vb::NamedWorker g_monitor;

std::mutex g_admin_mu;
int frpc_admin_port = kAdminPortFirst;  // guarded by g_admin_mu

// dst must have room for 32 bytes. Longer text is cut to 31 characters without a report, and
// nullptr gives an empty string.
void copy31(char *dst, const char *src) {
  std::snprintf(dst, 32, "%s", src != nullptr ? src : "");
}

// A string member that is present and not empty, else nullptr.
const char *text_of(const cJSON *obj, const char *key) {
  const cJSON *it = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!cJSON_IsString(it) || it->valuestring == nullptr || it->valuestring[0] == '\0') return nullptr;
  return it->valuestring;
}

// A session name is a section header of "frpc.ini" and a folder under the
// session directory.
bool safe_session_name(const char *name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  if (!vb::maintenance::frpc_text_safe(name)) return false;
  // A '/' would add a folder level, a ']' would close the section header early, and the other
  // characters have a meaning of their own in an ini file. Since the name defaults to dev_no, a
  // dev_no with such a character needs an explicit "name".
  return std::strpbrk(name, "/[]=;# \t") == nullptr;
}

// Every value "frpc.ini" gets from the platform or the settings.
bool frpc_cfg_is_safe(const frpc_cfg_t &c) {
  using vb::maintenance::frpc_text_safe;
  if (!safe_session_name(c.name)) {
    EMS_LOG(LOG_ERR, "Frp Proxy: the session name is refused");
    return false;
  }
  if (!vb::is_ping_host(c.server_addr)) {  // a host name or an IP literal: no control character either
    EMS_LOG(LOG_ERR, "Frp Proxy: the server address is refused");
    return false;
  }
  if (!frpc_text_safe(c.local_ip) || !is_valid_ipv4_str(c.local_ip)) {
    EMS_LOG(LOG_ERR, "Frp Proxy: the local address is refused");
    return false;
  }
  // Secrets: refused without naming the value.
  if (!frpc_text_safe(c.token) || !frpc_text_safe(c.admin_user) || !frpc_text_safe(c.admin_pwd) ||
      !frpc_text_safe(c.user)) {
    EMS_LOG(LOG_ERR, "Frp Proxy: a token, an account or the serial number holds a control character");
    return false;
  }
  return true;
}

// The session folder "<dir>/<name>" (0700, the parents 0755), made when missing.
int make_session_dir(const std::string &dir) {
  if (vb::make_parent_dirs(dir, 0755) != 0) return -1;
  if (mkdir(dir.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st {};
  // Something with this name exists already. lstat does not follow a symbolic link, so a link to a
  // folder is refused like a plain file. A wider mode is narrowed when the folder belongs to this
  // process's user.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  if ((st.st_mode & 07777) != 0700 && st.st_uid == geteuid()) chmod(dir.c_str(), 0700);
  return 0;
}

// Opens a file of the session folder owner-only, making the folder when the
// first try fails.
int open_session_file(const char *path, int flags) {
  int fd = vb::open_nofollow(path, flags, 0600);
  if (fd < 0) {
    // Cuts the path at its last '/' to get the folder. The path must contain one, as build_path's
    // results do: without it rfind gives npos and resize throws.
    std::string dir(path);
    dir.resize(dir.rfind('/'));
    if (make_session_dir(dir) != 0) return -1;
    fd = vb::open_nofollow(path, flags, 0600);
  }
  if (fd >= 0) fchmod(fd, 0600);  // a file left by an older run keeps no wider mode
  return fd;
}

// The answer on "SetResp"; info (printed unformatted) may be nullptr.
void send_answer(mqtt_ovra2_var_t *var, int seq, int result, const cJSON *info) {
  if (var == nullptr) return;
  char topic[128];
  std::snprintf(topic, sizeof topic, "ovra2/SetResp/%s/ProxyFrpc", var->topic_sn);
  std::string text;
  char head_text[OVRA2_REPLY_MAX + 1];
  // The closing brace is left off so that the "info" member can still be added. If printing info
  // fails, the answer goes out without that member.
  std::snprintf(head_text, sizeof head_text, "{\"funcId\":\"ProxyFrpc\", \"lcSN\":\"%s\", \"seq\" : %d, \"result\":%d",
                var->topic_sn, seq, result);
  text = head_text;
  if (info != nullptr) {
    std::unique_ptr<char, vb::JsonTextDeleter> printed(cJSON_PrintUnformatted(info));
    if (printed) text += std::string(", \"info\":") + printed.get();
  }
  text += "}";
  if (text.size() > static_cast<std::size_t>(OVRA2_REPLY_MAX)) text.resize(OVRA2_REPLY_MAX);
  mqtt_publish_message(var, topic, text.c_str(), static_cast<int>(text.size()));
}

// The report on "LcPost" (code 1 or 2).
void send_report(frpc_server_t *s, int code) {
  // The report carries the seq of the start command that created the session, not that of a later
  // stop or relet.
  if (s->var == nullptr) return;
  char topic[128];
  std::snprintf(topic, sizeof topic, "ovra2/LcPost/%s/ProxyFrpc", s->var->topic_sn);
  char text[OVRA2_REPLY_MAX + 1];
  const int n = std::snprintf(text, sizeof text,
                              "{\"funcId\":\"ProxyFrpc\", \"lcSN\":\"%s\", \"seq\" : %d, \"time\" : %ld, "
                              "\"info\":{\"code\": %d}}",
                              s->var->topic_sn, s->sep, static_cast<long>(vb::epoch_s()), code);
  // snprintf returns the length the full text would have had, which can exceed what is in the
  // buffer, so the length is limited before it is used.
  const int len = n < 0 ? 0 : (n > OVRA2_REPLY_MAX ? OVRA2_REPLY_MAX : n);
  mqtt_publish_message(s->var, topic, text, len);
}

// Compares only the leading characters, so "stream" with any suffix is still stream mode. A
// missing or unknown protocol gives PROXY_MODE_NONE, which create_frpc_proxy_cfg refuses.
int decode_mode(const char *protocol) {
  if (protocol == nullptr) return PROXY_MODE_NONE;
  if (std::strncmp(protocol, "stream", 6) == 0) return PROXY_MODE_STREAM;
  if (std::strncmp(protocol, "frame", 5) == 0) return PROXY_MODE_FRAME;
  if (std::strncmp(protocol, "otherport", 9) == 0) return PROXY_MODE_OTHERPORT;
  if (std::strncmp(protocol, "tcp2rtu", 7) == 0) return PROXY_MODE_TCP2RTU;
  return PROXY_MODE_NONE;
}

// out must have room for 128 bytes. A path of 127 characters fits with its NUL; a longer one
// returns -1, because a cut path would name a different file.
int build_path(char *out, const char *name, const char *file) {
  const std::string dir = vb_path(FRPC_SESSION_DIR);
  const int n = std::snprintf(out, 128, "%s/%s/%s", dir.c_str(), name, file);
  return n > 0 && n < 128 ? 0 : -1;
}

// One pass of the monitor over the list (lock held).
void monitor_pass() {
  const time_t now = static_cast<time_t>(vb::epoch_s());
  // link is the address of the pointer that leads to the current session, so the first session and
  // a later one are unlinked in the same way. The state checks below are separate ifs in the order
  // of a session's life: one whose wait has run out is stopped, unlinked and freed within a single
  // pass.
  frpc_server_t **link = &head;
  while (*link != nullptr) {
    frpc_server_t *s = *link;
    if (s->state.load() == FRPC_SERVER_STARTED) {
      // The start command gets its successful answer here, not in frpc_porxy_start, because the
      // public host and port are known only from the info file. Without "running" the wait ends
      // after 60 s: a start at 1000 is given up on the first pass at 1061 or later.
      if (get_frpc_server_info(s) == 0 && std::strcmp(s->info.status, "running") == 0) {
        s->state.store(FRPC_SERVER_RUNNING);
        vb::JsonPtr info(cJSON_CreateObject());
        cJSON_AddStringToObject(info.get(), "host", s->info.remote_ip);
        cJSON_AddNumberToObject(info.get(), "port", s->info.remote_port);
        send_answer(s->var, s->sep, 0, info.get());
      } else if (s->start + kWaitRunningS < now) {
        send_answer(s->var, s->sep, -1, nullptr);
        s->state.store(FRPC_SERVER_STOPING);
      }
    }
    if (s->state.load() == FRPC_SERVER_RUNNING) {
      if (s->stop < now) {
        send_report(s, FRPC_SERVER_ERROR_TIMEOUT);
        s->state.store(FRPC_SERVER_STOPING);
      } else if (s->trans->state.load() == FRPC_SERVER_STOPED) {
        send_report(s, FRPC_SERVER_ERROR_DEVSTOP);
        s->state.store(FRPC_SERVER_STOPING);
      } else if (now - s->last > kRenewS) {
        // A renewal never reaches past the session's own end. At now 1000 a stop of 5000 gives a
        // lease to 1600, while a stop of 1200 gives one to 1200.
        notify_the_frpc_process(s, s->stop < now + kFirstLeaseS ? s->stop : now + kFirstLeaseS);
      }
    }
    if (s->state.load() == FRPC_SERVER_STOPING) {
      // The common end for a timeout, a stopped listener, a failed start and a stop command. A
      // lease line ending now is queued first, then the listener is stopped; both need the
      // session, so freeing it comes last.
      notify_the_frpc_process(s, now);
      frpc_proxy_server_stop(s);
      s->state.store(FRPC_SERVER_STOPED);
    }
    if (s->state.load() == FRPC_SERVER_STOPED) {
      *link = s->next;
      // The session is already out of the list, and *link now names its successor. Hence the
      // continue: moving link on as well would read freed memory and skip a session.
      destroy_frpc_cfg(s);
      continue;
    }
    link = &s->next;
  }
}

void frpc_proxy_monitor(std::stop_token stop) {
  for (;;) {
    // A false return means a stop was requested. The flag is left as it is then, and
    // frpc_proxy_stop_all clears it after the join.
    if (!vb::sleep_ms(1000, stop)) return;
    std::lock_guard lk(frpc_list_mutex);
    monitor_pass();
    // Checked under the same lock that add_frpc_server_to_list takes. A session added before this
    // check keeps the monitor going; one added after it finds the flag false and starts a new
    // monitor, so none is left without one.
    if (head == nullptr) {
      g_monitor_alive = false;
      return;
    }
  }
}

std::string relay_server_host() { return vb::settings::install_secret(vb::settings::kFrpcProxyServerAddrKey); }

}  // namespace

// Finds the channel of dev_no and claims it for this session. s->mode and s->trans must be set
// before, since the mode is the value that marks the claim. Returns -1 when no claim was made.
int frpc_server_get_channel_cfg(frpc_server_t *s, const cJSON *channel) {
  const char *dev_no = text_of(channel, "dev_no");
  if (dev_no == nullptr) {
    EMS_LOG(LOG_ERR, "Frp Proxy: the channel names no dev_no");
    return -1;
  }
  // Stored before the lookup and kept when it fails. An otherport session carries on in that case,
  // and stop and relet find it by this dev_no, which is also its default name.
  copy31(s->dev_no, dev_no);
  channel_t *chan = nullptr;
  device_t *dev = nullptr;
  vantor_bridge_t *var = get_vantor_bridge_var();
  if (var == nullptr || find_dev_channel_pr_by_dev_no(var, s->dev_no, &chan, &dev) != 0 || chan == nullptr) {
    EMS_LOG(LOG_ERR, "Can not find dev_no[%s] channel!", s->dev_no);
    return -1;
  }
  int expected = PROXY_MODE_NONE;
  // Test and claim are one atomic step, so two sessions cannot both take a channel that was free.
  // chan_pr is set only after success, so a session refused here holds no pointer to a channel
  // claimed by another.
  if (!chan->proxy_state.compare_exchange(expected, s->mode)) {
    EMS_LOG(LOG_ERR, "Dev_no[%s] channel proxy state error!", s->dev_no);
    return -1;
  }
  s->trans->chan_pr = chan;
  const cJSON *timeout = cJSON_GetObjectItemCaseSensitive(channel, "timeout");
  // A timeout of 200 or less, or one that is not a number, becomes 2000; 201 is kept.
  s->trans->timeout = cJSON_IsNumber(timeout) && timeout->valueint > 200 ? timeout->valueint : kDefaultTimeoutMs;
  return 0;
}

// Fills the settings from the platform's "frpc" object, falling back to installation settings or
// fixed defaults. A text falls back when it is missing, empty or no string, a number when it is
// missing or no number. Only a missing name is an error here; whether the values may be written is
// decided by frpc_cfg_is_safe afterwards.
int frpc_cfg_init(frpc_cfg_t *cfg, const cJSON *frpc, const char *default_name) {
  auto text = [&](char *field, const char *key, const std::string &dflt) {
    const char *v = text_of(frpc, key);
    copy31(field, v != nullptr ? v : dflt.c_str());
  };
  auto number = [&](const char *key, int dflt) {
    const cJSON *it = cJSON_GetObjectItemCaseSensitive(frpc, key);
    return cJSON_IsNumber(it) ? it->valueint : dflt;
  };
  text(cfg->server_addr, "server_addr", vb::settings::install_secret(vb::settings::kFrpcProxyServerAddrKey));
  cfg->server_port = number("server_port", 9000);
  // A sent 0 passes number() as a valid value, so it is replaced here. In local_port 0 is kept on
  // purpose: frpc_set_cfg_file then writes the listener's port.
  if (cfg->server_port == 0) cfg->server_port = 9000;
  text(cfg->token, "privilege_token", vb::settings::install_secret(vb::settings::kFrpcProxyTokenKey));
  cfg->tls_enable = number("tls_enable", 1);
  text(cfg->name, "name", default_name != nullptr ? default_name : "");
  const char *type = text_of(frpc, "frpc_type");
  cfg->type = type != nullptr && std::strcmp(type, "udp") == 0 ? FRPC_TYPE_UDP : FRPC_TYPE_TCP;
  text(cfg->local_ip, "local_ip", "127.0.0.1");
  cfg->local_port = number("local_port", 0);
  cfg->remote_port = number("remote_port", 0);
  cfg->use_compress = number("use_compress", 1);
  copy31(cfg->admin_addr, "127.0.0.1");
  std::string user = vb::settings::install_secret(vb::settings::kFrpcProxyAdminUserKey);
  copy31(cfg->admin_user, user.empty() ? vb::settings::kFrpcProxyAdminUserDefault : user.c_str());
  copy31(cfg->admin_pwd, vb::settings::install_secret(vb::settings::kFrpcProxyAdminPwdKey).c_str());
  char sn[64] = {};
  get_board_sn(sn);
  copy31(cfg->user, sn);
  if (cfg->name[0] == '\0') {
    EMS_LOG(LOG_ERR, "Frp Proxy: the session has no name");
    return -1;
  }
  return 0;
}

// Builds a session that is not yet listed or listening, and returns it owned by the caller, or
// nullptr. The order matters: the mode comes before the channel claim, the channel's dev_no before
// the default name, and the safety check before the name is used in a path.
frpc_server_t *create_frpc_proxy_cfg(const cJSON *info) {
  auto s = std::make_unique<frpc_server_t>();
  auto trans = std::make_unique<tcp_trans_t>();
  s->trans = trans.release();
  // From here on destroy_frpc_cfg undoes what was done (a claim included).
  struct undo_t {
    std::unique_ptr<frpc_server_t> &s;
    // On success the return statement has already released s, so nothing happens here. On each
    // earlier return s is still set and the half-built session is taken down.
    ~undo_t() {
      if (s) destroy_frpc_cfg(s.release());
    }
  } undo{s};

  const cJSON *protocol = cJSON_GetObjectItemCaseSensitive(info, "protocol");
  const char *proto_text = cJSON_IsString(protocol) ? protocol->valuestring : nullptr;
  s->mode = decode_mode(proto_text);
  if (s->mode == PROXY_MODE_NONE) {
    EMS_LOG(LOG_ERR, "Frp Proxy: unknow mode, %s", proto_text != nullptr ? proto_text : "(null)");
    return nullptr;
  }
  s->trans->mode = s->mode;
  s->start = static_cast<time_t>(vb::epoch_s());
  const cJSON *duration = cJSON_GetObjectItemCaseSensitive(info, "duration");
  // The duration is in minutes: 90 gives 5400 s. A missing, zero or negative value gives one hour.
  const time_t minutes = cJSON_IsNumber(duration) && duration->valueint > 0 ? duration->valueint : 60;
  s->stop = s->start + minutes * 60;

  const cJSON *channel = cJSON_GetObjectItemCaseSensitive(info, "channel");
  // The other modes need a claimed channel, so failure ends the start. For otherport a channel is
  // optional, and a failed claim is only logged.
  if (s->mode != PROXY_MODE_OTHERPORT) {
    if (!cJSON_IsObject(channel) || frpc_server_get_channel_cfg(s.get(), channel) != 0) return nullptr;
  } else if (channel != nullptr) {
    if (!cJSON_IsObject(channel) || frpc_server_get_channel_cfg(s.get(), channel) != 0)
      EMS_LOG(LOG_NOTICE, "Frp Proxy: in PROXY_MODE_OTHERPORT mode, Get channel cfg error!");
  }

  const cJSON *frpc = cJSON_GetObjectItemCaseSensitive(info, "frpc");
  if (!cJSON_IsObject(frpc)) {
    EMS_LOG(LOG_ERR, "Frp Proxy: no frpc settings");
    return nullptr;
  }
  // dev_no is the default session name. An otherport session without a channel has an empty
  // dev_no, so there the platform must send "name" or the start fails.
  if (frpc_cfg_init(&s->frpc_cfg, frpc, s->dev_no) != 0) return nullptr;
  if (!frpc_cfg_is_safe(s->frpc_cfg)) return nullptr;

  s->trans->local_ip = s->frpc_cfg.local_ip;
  s->trans->local_port = s->frpc_cfg.local_port;
  s->trans->local_type = s->frpc_cfg.type;
  // The tunnel client connects to local_ip; otherport's local_ip names the
  // peer, so its listener stays on the loopback address.
  copy31(s->trans->listen_ip, s->mode == PROXY_MODE_OTHERPORT ? "127.0.0.1" : s->frpc_cfg.local_ip);

  if (build_path(s->ini_path, s->frpc_cfg.name, "frpc.ini") != 0 ||
      build_path(s->log_path, s->frpc_cfg.name, "log") != 0 ||
      build_path(s->info_path, s->frpc_cfg.name, "info") != 0 ||
      build_path(s->pid_path, s->frpc_cfg.name, "pid") != 0) {
    EMS_LOG(LOG_ERR, "Frp Proxy: the session paths are too long");
    return nullptr;
  }
  // The first file opened for the session, so this call also creates a missing session folder. A
  // failure costs only the byte log; the session goes on.
  const int log_fd = open_session_file(s->log_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (log_fd >= 0) {
    s->trans->log_fp = fdopen(log_fd, "w");
    // fdopen takes over the descriptor only when it succeeds, so after a failure it is closed
    // here.
    if (s->trans->log_fp == nullptr) close(log_fd);
  }
  if (s->trans->log_fp == nullptr)
    EMS_LOG(LOG_NOTICE, "Frp Proxy: %s cannot be opened (%s): no byte log", s->log_path, std::strerror(errno));
  return s.release();
}

// Gives the session its admin port and writes "frpc.ini". The texts go in unescaped, so cfg must
// have passed frpc_cfg_is_safe. port is the listener's port, written when local_port is 0. Returns
// 0, or -1 when the file was not fully written.
int frpc_set_cfg_file(frpc_cfg_t *cfg, const char *dev_no, int port, const char *path) {
  (void)dev_no;
  {
    std::lock_guard lk(g_admin_mu);
    cfg->admin_port = ++frpc_admin_port;
  }
  char buf[2048];
  const int n = std::snprintf(buf, sizeof buf,
                              "[common]\n"
                              "server_addr = %s\n"
                              "server_port = %d\n"
                              "privilege_token = %s\n"
                              "admin_addr = %s\n"
                              "admin_port = %d\n"
                              "admin_user = %s\n"
                              "admin_pwd = %s\n"
                              "user = %s\n"
                              "tls_enable = %s\n"
                              "[%s]\n"
                              "type = %s\n"
                              "local_ip = %s\n"
                              "local_port = %d\n"
                              "remote_port = %d\n"
                              "use_compress = %d\n",
                              cfg->server_addr, cfg->server_port, cfg->token, "127.0.0.1", cfg->admin_port,
                              cfg->admin_user, cfg->admin_pwd, cfg->user, cfg->tls_enable != 0 ? "true" : "false",
                              cfg->name, cfg->type == FRPC_TYPE_UDP ? "udp" : "tcp", cfg->local_ip,
                              cfg->local_port != 0 ? cfg->local_port : port, cfg->remote_port, cfg->use_compress);
  int rc = -1;
  const int fd = open_session_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    EMS_LOG(LOG_ERR, "Frp Proxy: %s cannot be created: %s", path, std::strerror(errno));
  } else {
    vb::UniqueFd guard(fd);
    // A length of 2048 or more means the text was cut in buf. It is not written, because the
    // tunnel client would get settings with the end missing.
    if (n > 0 && n < static_cast<int>(sizeof buf) && vb::write_all(fd, buf, static_cast<std::size_t>(n)) == 0)
      rc = 0;
    else
      EMS_LOG(LOG_ERR, "Frp Proxy: %s not written", path);
  }
  {
    std::lock_guard lk(g_admin_mu);
    // The check follows the use, so 30001 can still be handed out: the counter goes from 30000 to
    // 30001, returns to 7400, and the next session gets 7401.
    if (frpc_admin_port > kAdminPortLast) frpc_admin_port = kAdminPortFirst;
  }
  return rc;
}

// Appends one lease line to the queue file, such as {"name":"rtu1", "stop":1600}, where stop is
// the end of the lease in epoch seconds. For a listed session the caller holds frpc_list_mutex.
int notify_the_frpc_process(frpc_server_t *s, time_t stop) {
  // Set before the write, so the renewal interval runs from the attempt, whether or not the line
  // reached the queue.
  s->last = static_cast<time_t>(vb::epoch_s());
  char line[256];
  const std::string name = vb::json_escape(s->frpc_cfg.name);
  const int n = std::snprintf(line, sizeof line, "{\"name\":\"%s\", \"stop\":%lu}\n", name.c_str(),
                              static_cast<unsigned long>(stop));
  if (n <= 0 || n >= static_cast<int>(sizeof line)) return -1;
  const std::string queue = vb_path(FRPC_QUEUE_FILE);
  // The queue is ours alone: a file left wider by an earlier run is narrowed.
  const int rc = vb::append_locked(queue, line, static_cast<std::size_t>(n), 0600, true);
  if (rc == -1) EMS_LOG(LOG_ERR, "Frp Proxy: %s cannot be opened: %s", queue.c_str(), std::strerror(errno));
  if (rc == -2) EMS_LOG(LOG_ERR, "Frp Proxy: the lease line was not written: %s", std::strerror(errno));
  return rc == 0 ? 0 : -1;
}

// Reads the tunnel's state from the session's info file into s->info. The monitor calls it on each
// pass while the session waits, so a missing file is an ordinary result and is logged only as a
// notice.
int get_frpc_server_info(frpc_server_t *s) {
  const int fd = open(s->info_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      EMS_LOG(LOG_NOTICE, "Can not find dev_no[%s] frpc info file!", s->dev_no);
    } else {
      EMS_LOG(LOG_NOTICE, "Can not read dev_no[%s] frpc info file!", s->dev_no);
    }
    return -1;
  }
  vb::UniqueFd guard(fd);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      EMS_LOG(LOG_NOTICE, "Can not read dev_no[%s] frpc info file!", s->dev_no);
      return -1;
    }
    if (r == 0) break;
    text.append(buf, static_cast<std::size_t>(r));
    // Bounds the memory a large file can take: reading ends with the first block that brings the
    // text above 64 KiB.
    if (text.size() > 64 * 1024) break;
  }
  vb::JsonPtr root(cJSON_Parse(text.c_str()));
  if (!root || !cJSON_IsObject(root.get())) {
    EMS_LOG(LOG_NOTICE, "Can not parse dev_no[%s] frpc info file!", s->dev_no);
    return -1;
  }
  const cJSON *status = cJSON_GetObjectItemCaseSensitive(root.get(), "status");
  const cJSON *remote_ip = cJSON_GetObjectItemCaseSensitive(root.get(), "remoteIp");
  const cJSON *remote_port = cJSON_GetObjectItemCaseSensitive(root.get(), "remotePort");
  const cJSON *local_ip = cJSON_GetObjectItemCaseSensitive(root.get(), "localIp");
  const cJSON *local_port = cJSON_GetObjectItemCaseSensitive(root.get(), "localPort");
  // All five members are checked before the first is copied, so an incomplete file leaves s->info
  // unchanged.
  if (!cJSON_IsString(status) || !cJSON_IsString(remote_ip) || !cJSON_IsNumber(remote_port) ||
      !cJSON_IsString(local_ip) || !cJSON_IsNumber(local_port)) {
    EMS_LOG(LOG_NOTICE, "Can not parse dev_no[%s] frpc info file with info!", s->dev_no);
    return -1;
  }
  copy31(s->info.status, status->valuestring);
  copy31(s->info.remote_ip, remote_ip->valuestring);
  s->info.remote_port = remote_port->valueint;
  copy31(s->info.local_ip, local_ip->valuestring);
  s->info.local_port = local_port->valueint;
  return 0;
}

void frpc_proxy_server_stop(frpc_server_t *s) {
  if (s != nullptr && s->trans != nullptr) tcp_server_task_stop(s->trans);
}

// Frees a session and its tcp_trans_t, which s holds as a raw pointer. A listed session must be
// unlinked first, and a started listener stopped first. tcp_server_task_destroy runs while both
// objects still exist; then trans is freed before s.
void destroy_frpc_cfg(frpc_server_t *s) {
  if (s == nullptr) return;
  std::unique_ptr<frpc_server_t> owner(s);
  std::unique_ptr<tcp_trans_t> trans(s->trans);
  s->trans = nullptr;
  if (trans) tcp_server_task_destroy(trans.get());
}

void frpc_proxy_monitor_start() {
  // Called under frpc_list_mutex: the old monitor, when one ran, has ended
  // its last pass (it said so under the same lock) and is joined at once.
  g_monitor.stop();
  // If the thread cannot start, the flag stays false and the next added session tries again.
  g_monitor_alive = g_monitor.start("proxyServerMon", frpc_proxy_monitor);
  if (!g_monitor_alive) EMS_LOG(LOG_ERR, "Frp Proxy: the monitor cannot be started");
}

// Takes over the session: once the lock is released the monitor may free it, so the caller must
// not use s afterwards.
void add_frpc_server_to_list(frpc_server_t *s) {
  std::lock_guard lk(frpc_list_mutex);
  s->next = nullptr;
  frpc_server_t **link = &head;
  while (*link != nullptr) link = &(*link)->next;
  *link = s;
  if (!g_monitor_alive) frpc_proxy_monitor_start();
}

// Runs a start command. Only failures are answered here; after a return of 0 the monitor sends the
// answer once the tunnel runs or the wait is over. For that it needs var and seq, which are stored
// before the session is listed.
int frpc_porxy_start(mqtt_ovra2_var_t *var, const cJSON *info, int seq) {
  frpc_server_t *s = create_frpc_proxy_cfg(info);
  if (s == nullptr) {
    send_answer(var, seq, -1, nullptr);
    return -1;
  }
  s->var = var;
  s->sep = seq;
  bool started = false;
  // The listener comes first because its port goes into "frpc.ini", and the lease line comes last,
  // so that the settings are complete before the session is announced.
  int rc = tcp_server_task_start(s->trans);
  if (rc != 0) {
    EMS_LOG(LOG_ERR, "Frp Proxy: the local listener of %s did not start", s->frpc_cfg.name);
  } else {
    started = true;
    rc = frpc_set_cfg_file(&s->frpc_cfg, s->dev_no, s->trans->port, s->ini_path);
    if (rc == 0) rc = notify_the_frpc_process(s, s->start + kFirstLeaseS);
  }
  if (rc != 0) {
    if (started) frpc_proxy_server_stop(s);
    destroy_frpc_cfg(s);
    send_answer(var, seq, -1, nullptr);
    return -1;
  }
  // Logged before the hand-over, since s may be gone right after it.
  EMS_LOG(LOG_INFO, "Frp Proxy: session %s started, mode %d, listener port %d", s->frpc_cfg.name, s->mode,
          s->trans->port);
  add_frpc_server_to_list(s);
  return 0;
}

// Only marks the first session with this dev_no; the monitor ends and frees it on its next pass.
// Result 0 therefore means the stop was accepted, not that the tunnel is down. Without a dev_no it
// returns -1 and sends no answer.
int frpc_porxy_stop(mqtt_ovra2_var_t *var, const cJSON *info, int seq) {
  const char *dev_no = text_of(info, "dev_no");
  if (dev_no == nullptr) return -1;
  int result = -1;
  {
    std::lock_guard lk(frpc_list_mutex);
    for (frpc_server_t *s = head; s != nullptr; s = s->next) {
      if (std::strcmp(s->dev_no, dev_no) != 0) continue;
      s->state.store(FRPC_SERVER_STOPING);
      result = 0;
      break;
    }
  }
  send_answer(var, seq, result, nullptr);
  return result;
}

int frpc_porxy_relet(mqtt_ovra2_var_t *var, const cJSON *info, int seq) {
  const char *dev_no = text_of(info, "dev_no");
  const cJSON *duration = cJSON_GetObjectItemCaseSensitive(info, "duration");
  if (dev_no == nullptr || !cJSON_IsNumber(duration) || duration->valueint <= 0) return -1;
  int result = -1;
  {
    std::lock_guard lk(frpc_list_mutex);
    for (frpc_server_t *s = head; s != nullptr; s = s->next) {
      if (std::strcmp(s->dev_no, dev_no) != 0) continue;
      // The new time counts from now, not from the old end, and can only lengthen the session. At
      // 1000, 10 minutes give 1600: a stop of 1300 moves to 1600, while a stop of 2000 stays and
      // the result is still 0.
      const time_t stop = static_cast<time_t>(vb::epoch_s()) + static_cast<time_t>(duration->valueint) * 60;
      if (stop > s->stop) {
        s->stop = stop;
        notify_the_frpc_process(s, stop);
      }
      result = 0;
      break;
    }
  }
  send_answer(var, seq, result, nullptr);
  return result;
}

// Returns 0 when the command word is known, whatever the handler's own result, and -1 for an
// unknown command or a missing member.
int frpc_proxy_cmd(mqtt_ovra2_var_t *var, const cJSON *root, int seq) {
  const cJSON *cmd = cJSON_GetObjectItemCaseSensitive(root, "cmd");
  const cJSON *info = cJSON_GetObjectItemCaseSensitive(root, "info");
  if (!cJSON_IsString(cmd) || cmd->valuestring == nullptr || info == nullptr) return -1;
  if (std::strcmp(cmd->valuestring, "start") == 0) {
    frpc_porxy_start(var, info, seq);
  } else if (std::strcmp(cmd->valuestring, "stop") == 0) {
    frpc_porxy_stop(var, info, seq);
  } else if (std::strcmp(cmd->valuestring, "relet") == 0) {
    frpc_porxy_relet(var, info, seq);
  } else {
    return -1;
  }
  return 0;
}

namespace vb::maintenance {

// Ends the monitor first and then takes down each session itself, with the same steps as a monitor
// pass but without answers or reports. Clearing the flag lets a session added later start a new
// monitor.
void frpc_proxy_stop_all() {
  g_monitor.stop();  // outside the lock: the monitor takes it for each pass
  std::lock_guard lk(frpc_list_mutex);
  g_monitor_alive = false;
  const time_t now = static_cast<time_t>(vb::epoch_s());
  while (head != nullptr) {
    frpc_server_t *s = head;
    head = s->next;
    notify_the_frpc_process(s, now);
    frpc_proxy_server_stop(s);
    s->state.store(FRPC_SERVER_STOPED);
    destroy_frpc_cfg(s);
  }
}

void frpc_proxy_reset_for_test() {
  frpc_proxy_stop_all();
  std::lock_guard lk(g_admin_mu);
  frpc_admin_port = kAdminPortFirst;
}

// fn runs with the list lock held, so it must not call start, stop, relet or anything else that
// takes frpc_list_mutex.
void frpc_proxy_visit_for_test(const std::function<void(frpc_server_t &)> &fn) {
  std::lock_guard lk(frpc_list_mutex);
  for (frpc_server_t *s = head; s != nullptr; s = s->next) fn(*s);
}

std::string frpc_relay_server_host() { return relay_server_host(); }

}  // namespace vb::maintenance
