#include "group/file_sync.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "group/member_devices.h"
#include "logs/business_log.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "platform/shutdown.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "tagdb/short_interface.h"

extern char **environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char *kTemplateRemote = "/app/template/lc_template.json";
constexpr const char *kTemplateLocal = "/app/config/lc_devs/%s/lc_template.json";
constexpr const char *kExtAdapterRemote = "/app/config/ext_adapter.json";
constexpr const char *kExtAdapterLocal = "/app/config/lc_devs/%s/ext_adapter.json";
constexpr const char *kExtDevRemote = "/app/config/ext_dev.json";
constexpr const char *kExtDevLocal = "/app/config/lc_devs/%s/ext_dev.json";

constexpr int kSshPort = 22;
constexpr int kConnectTimeoutS = 10;
// Whole-command limits: a digest is one short command; a copy is a small
// file, but a slow link gets its time.
constexpr milliseconds kDigestLimit{30'000};
constexpr milliseconds kCopyLimit{120'000};
// After SIGTERM, the time the helper gets to end its ssh before SIGKILL.
constexpr milliseconds kTermGrace{2'000};
constexpr std::size_t kMaxCapture = 64 * 1024;
constexpr std::size_t kDigestLen = 32;

// ---- running ssh and scp ----

struct captured_t {
  bool started = false;
  int status = -1;  // exit status; -1 killed, timed out or not started
  std::string out;  // standard output, at most kMaxCapture bytes
  std::string err;  // standard error, the same
};

// The environment of this process without SSHPASS, then SSHPASS=password.
std::vector<std::string> helper_environment(const std::string &password) {
  std::vector<std::string> env;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, "SSHPASS=", 8) != 0) env.emplace_back(*e);
  env.push_back("SSHPASS=" + password);
  return env;
}

void wipe(std::string &s) {
  volatile char *p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = '\0';
  s.clear();
}

// Runs argv (PATH look-up, no shell) in a process group of its own, with
// standard input /dev/null and the password in its environment; collects
// its output until it ends, limit passes or the process is asked to stop
// (then the group gets SIGTERM, SIGKILL after kTermGrace).
captured_t run_with_password(const std::vector<std::string> &argv, const std::string &password, milliseconds limit) {
  captured_t r;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  vb::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<std::string> env = helper_environment(password);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  vb::spawn_options opt;
  opt.out_fd = out_w.get();
  opt.err_fd = err_w.get();
  opt.envp = envp.data();
  opt.own_group = true;
  pid_t pid = -1;
  const int rc = vb::spawn_argv(argv, opt, &pid);
  for (std::string &e : env) wipe(e);
  if (rc != 0) {
    EMS_LOG(LOG_ERR, "%s cannot be started: %s", argv[0].c_str(), std::strerror(rc));
    return r;
  }
  r.started = true;
  out_w.reset();
  err_w.reset();

  const auto deadline = steady_clock::now() + limit;
  auto kill_at = steady_clock::time_point::max();
  bool termed = false, killed = false;
  int status = 0;
  bool reaped = false;
  // Output is read until both pipes close; the helper may end before its
  // ssh (which holds the pipes too), so the wait also ends once it is gone.
  while (true) {
    if (!reaped) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) reaped = true;
    }
    if (out_r.get() < 0 && err_r.get() < 0 && reaped) break;
    const auto now = steady_clock::now();
    if (!termed && (now >= deadline || vb::shutdown_requested())) {
      ::kill(-pid, SIGTERM);
      termed = true;
      kill_at = now + kTermGrace;
    }
    if (termed && !killed && now >= kill_at) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (killed && reaped) break;  // what still holds the pipes is not ours to wait for
    pollfd fds[2];
    nfds_t n = 0;
    vb::UniqueFd *which[2];
    for (vb::UniqueFd *f : {&out_r, &err_r})
      if (f->get() >= 0) {
        fds[n] = {f->get(), POLLIN, 0};
        which[n++] = f;
      }
    // Short rounds while the pipes are closed and the helper is not reaped
    // yet, or while a kill is pending.
    const int wait_ms = (n == 0 || termed) ? 20 : 200;
    const int p = ::poll(fds, n, wait_ms);
    if (p < 0 && errno != EINTR) break;
    for (nfds_t i = 0; p > 0 && i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        which[i]->reset();
        continue;
      }
      std::string &into = which[i] == &out_r ? r.out : r.err;
      if (into.size() < kMaxCapture)
        into.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), kMaxCapture - into.size()));
    }
  }
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (termed) {
    EMS_LOG(LOG_ERR, "%s ended after %s", argv[0].c_str(),
            vb::shutdown_requested() ? "the stop request" : "its time limit");
    r.status = -1;
  } else {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

// The argument vector as a log line (it never holds the password).
std::string shown(const std::vector<std::string> &argv) {
  std::string s;
  for (const std::string &a : argv) {
    if (!s.empty()) s += ' ';
    s += a.find_first_of(" '\"") == std::string::npos && !a.empty() ? a : vb::shell_quote(a);
  }
  return s;
}

// A remote path: absolute, printable, no quote tricks needed beyond the
// remote shell's own quoting.
bool valid_remote(const char *path) {
  if (path == nullptr || path[0] != '/') return false;
  for (const char *p = path; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
  return true;
}

// The known-hosts file as an ssh option value: in double quotes (ssh splits
// the value at blanks), "%" doubled (ssh expands %-tokens there). "" when
// there is no file or its name cannot be written so.
std::string known_hosts_option() {
  const std::string file = vb::settings::ssh_known_hosts_file();
  if (file.empty()) {
    EMS_LOG(LOG_ERR, "no known-hosts file for the members' SSH host keys (no home directory): member files not synced");
    return std::string();
  }
  std::string v = "UserKnownHostsFile=\"";
  for (char c : file) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      EMS_LOG(LOG_ERR, "known-hosts file name %s cannot be handed to ssh: member files not synced", file.c_str());
      return std::string();
    }
    if (c == '%') v += '%';
    v += c;
  }
  return v + "\"";
}

// sshpass -e <client> and the options both clients share: the password
// from the environment, the host key checked against the known-hosts file
// only (unknown or changed keys refused, nothing added), password log-in
// only, one prompt, bounded connect and silence.
std::vector<std::string> client_argv(const char *client, const std::string &known_hosts) {
  std::vector<std::string> a = {"sshpass", "-e", client};
  for (const std::string &o :
       {std::string("ConnectTimeout=") + std::to_string(kConnectTimeoutS), std::string("StrictHostKeyChecking=yes"),
        known_hosts, std::string("GlobalKnownHostsFile=/dev/null"), std::string("UpdateHostKeys=no"),
        std::string("CheckHostIP=no"), std::string("BatchMode=no"), std::string("PubkeyAuthentication=no"),
        std::string("PreferredAuthentications=password,keyboard-interactive"), std::string("NumberOfPasswordPrompts=1"),
        std::string("ServerAliveInterval=5"), std::string("ServerAliveCountMax=3"), std::string("LogLevel=ERROR")}) {
    a.push_back("-o");
    a.push_back(o);
  }
  a.push_back(std::strcmp(client, "scp") == 0 ? "-P" : "-p");
  a.push_back(std::to_string(kSshPort));
  return a;
}

// The last line as a reader of the output line by line in a 256-byte
// buffer would keep it (each read at most 255 characters or through the
// line end).
std::string last_read(const std::string &out) {
  std::string last;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t n = 0;
    while (pos + n < out.size() && n < 255) {
      ++n;
      if (out[pos + n - 1] == '\n') break;
    }
    last.assign(out, pos, n);
    pos += n;
  }
  return last;
}

bool is_digest(const std::string &s) {
  if (s.size() != kDigestLen) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The file's digest as cal_file_md5 gives it; "" when it cannot be read,
// nullopt-like false when memory runs out.
bool local_digest(const char *path, std::string &out) {
  char *d = cal_file_md5(path);
  if (d == nullptr) return false;
  out = d;
  std::free(d);
  return true;
}

bool fsync_dir_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  vb::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// Fetches remote_file into a temporary file beside local_file, checks its
// digest against expected and renames it over local_file. 0 or -1 (logged;
// local_file untouched, the temporary file removed).
int fetch_checked(const char *ipaddr, const char *remote_file, const char *local_file, const std::string &expected) {
  if (!vb::group::member_has_address(ipaddr) || !valid_remote(remote_file) || local_file == nullptr || local_file[0] == '\0') {
    EMS_LOG(LOG_ERR, "scp refused: address %s, remote file %s", ipaddr != nullptr ? ipaddr : "(none)",
            remote_file != nullptr ? remote_file : "(none)");
    return -1;
  }
  const std::string known_hosts = known_hosts_option();
  if (known_hosts.empty()) return -1;
  std::string tmp = std::string(local_file) + ".sync-XXXXXX";
  vb::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    EMS_LOG(LOG_ERR, "scp failed: no temporary file beside %s (%s)", local_file, std::strerror(errno));
    return -1;
  }
  ::fchmod(fd.get(), 0644);
  fd.reset();

  std::vector<std::string> argv = client_argv("scp", known_hosts);
  argv.push_back("-q");
  argv.push_back("--");
  argv.push_back(std::string("root@") + ipaddr + ":" + remote_file);
  argv.push_back(tmp);
  const captured_t r = run_with_password(argv, vb::settings::ua_ssh_password(), kCopyLimit);
  if (!r.started || r.status != 0) {
    EMS_LOG(LOG_ERR, "scp failed (%s %d): %s", r.started ? "status" : "not started", r.status, shown(argv).c_str());
    if (!r.err.empty()) EMS_LOG(LOG_ERR, "scp [%d]: %s", r.status, r.err.c_str());
    ::unlink(tmp.c_str());
    return -1;
  }
  std::string got;
  if (!local_digest(tmp.c_str(), got) || got != expected) {
    EMS_LOG(LOG_ERR, "scp failed: %s: the copy's md5 %s is not the member's %s; %s kept", shown(argv).c_str(),
            got.c_str(), expected.c_str(), local_file);
    ::unlink(tmp.c_str());
    return -1;
  }
  {
    vb::UniqueFd f(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid() || ::fsync(f.get()) != 0) {
      EMS_LOG(LOG_ERR, "scp failed: %s: the copy cannot be flushed (%s)", shown(argv).c_str(), std::strerror(errno));
      ::unlink(tmp.c_str());
      return -1;
    }
  }
  if (::rename(tmp.c_str(), local_file) != 0) {
    EMS_LOG(LOG_ERR, "scp failed: %s: the copy cannot replace %s (%s)", shown(argv).c_str(), local_file,
            std::strerror(errno));
    ::unlink(tmp.c_str());
    return -1;
  }
  fsync_dir_of(local_file);
  return 0;
}

// "/app/config/lc_devs/<member>/<file>" through vb_path; "" when the member
// number cannot name a directory.
std::string member_file(const char *format, const char *no) {
  if (no == nullptr || no[0] == '\0' || std::strchr(no, '/') != nullptr || std::strcmp(no, ".") == 0 ||
      std::strcmp(no, "..") == 0)
    return std::string();
  char path[512];
  std::snprintf(path, sizeof path, format, no);
  return vb_path(path);
}

int sync_member_file(const lc_it &m, const char *remote, const char *local_format) {
  const std::string local = member_file(local_format, m.no);
  if (local.empty()) {
    EMS_LOG(LOG_ERR, "member number \"%s\" names no directory: %s not synced", m.no, remote);
    return -1;
  }
  return remote_file_sync(m.ipaddr, remote, local.c_str());
}

// The members whose template is known equal, by member number.
std::mutex &done_mu() {
  static std::mutex m;
  return m;
}
std::optional<std::set<std::string>> &done_flags() {
  static std::optional<std::set<std::string>> flags;
  return flags;
}

}  // namespace

char *get_remote_file_md5(const char *ipaddr, const char *remote_file) {
  if (!vb::group::member_has_address(ipaddr) || !valid_remote(remote_file)) {
    EMS_LOG(LOG_ERR, "md5 of a member file refused: address %s, remote file %s", ipaddr != nullptr ? ipaddr : "(none)",
            remote_file != nullptr ? remote_file : "(none)");
    return nullptr;
  }
  const std::string known_hosts = known_hosts_option();
  if (known_hosts.empty()) return nullptr;
  std::vector<std::string> argv = client_argv("ssh", known_hosts);
  argv.push_back("-l");
  argv.push_back("root");
  argv.push_back("--");
  argv.push_back(ipaddr);
  // Run by the member's shell: the digest's first field, no line end.
  argv.push_back("md5sum -- " + vb::shell_quote(remote_file) + " | awk '{printf \"%s\", $1}'");
  const captured_t r = run_with_password(argv, vb::settings::ua_ssh_password(), kDigestLimit);
  const std::string out = last_read(r.out);
  EMS_LOG(LOG_DEBUG, "exc_cmd: %s, ret[%d]:%s", shown(argv).c_str(), r.started ? r.status : -1, out.c_str());
  if (r.status != 0 && !r.err.empty()) EMS_LOG(LOG_ERR, "ssh %s [%d]: %s", ipaddr, r.status, r.err.c_str());
  if (!r.started || !is_digest(out)) return nullptr;
  return strdup(out.c_str());
}

int copy_remote_file_to_local(const char *ipaddr, const char *remote_file, const char *local_file) {
  char *remote = get_remote_file_md5(ipaddr, remote_file);
  if (remote == nullptr) {
    EMS_LOG(LOG_ERR, "scp failed: no md5 of %s:%s to check the copy against; %s kept",
            ipaddr != nullptr ? ipaddr : "(none)", remote_file != nullptr ? remote_file : "(none)",
            local_file != nullptr ? local_file : "(none)");
    return -1;
  }
  const std::string expected = remote;
  std::free(remote);
  return fetch_checked(ipaddr, remote_file, local_file, expected);
}

int remote_file_sync(const char *ipaddr, const char *remote_file, const char *local_file) {
  std::string local;
  if (!local_digest(local_file, local)) return -1;
  char *remote_md5 = get_remote_file_md5(ipaddr, remote_file);
  if (remote_md5 == nullptr) return -1;
  const std::string remote = remote_md5;
  std::free(remote_md5);
  if (local == remote) {
    EMS_LOG(LOG_DEBUG, "%s md5:%s, equal to %s:%s", local_file, local.c_str(), ipaddr, remote_file);
    return 0;
  }
  EMS_LOG(LOG_INFO, "%s md5:%s, %s:%s md5:%s", local_file, local.c_str(), ipaddr, remote_file, remote.c_str());
  return fetch_checked(ipaddr, remote_file, local_file, remote) == 0 ? 1 : -1;
}

namespace vb::group {

int lc_template_sync_pass(void) {
  std::lock_guard lk(done_mu());
  try {
    if (!done_flags()) done_flags().emplace();
  } catch (const std::bad_alloc &) {
    return -1;
  }
  std::set<std::string> &done = *done_flags();
  int replaced = 0;
  for (const lc_it &m : usable_members(vb::lc_list_snapshot(), false)) {
    if (m.type != eLC_TYPE_LC) {
      EMS_LOG(LOG_DEBUG, "skip main LC: %s", m.no);
      continue;
    }
    if (done.count(m.no) != 0) {
      EMS_LOG(LOG_DEBUG, "LC %s already synced, skip", m.no);
      continue;
    }
    switch (sync_member_file(m, kTemplateRemote, kTemplateLocal)) {
      case 1:
        ++replaced;
        BUSINESS_LOG(5, MS_ID_0015, m.no, "[主从]%s:同步模板文件", m.no);
        break;
      case 0:
        try {
          done.insert(m.no);
        } catch (const std::bad_alloc &) {
          return -1;
        }
        BUSINESS_LOG(5, MS_ID_0015, m.no, "[主从]%s:模板文件同步完成", m.no);
        break;
      default:
        BUSINESS_LOG(5, MS_ID_0015, m.no, "[主从]%s:同步模板发生异常", m.no);
        break;
    }
  }
  if (replaced == 0) return 0;
  BUSINESS_LOG(5, MS_ID_0016, nullptr, "[主从]有从机的模板更新,应用重启......");
  return kTemplateReplacedExit;
}

int lc_ext_sync_pass(void) {
  int replaced = 0;
  for (const lc_it &m : usable_members(vb::lc_list_snapshot(), false)) {
    if (m.type != eLC_TYPE_EMS) {
      EMS_LOG(LOG_DEBUG, "skip main LC: %s", m.no);
      continue;
    }
    const int adapter = sync_member_file(m, kExtAdapterRemote, kExtAdapterLocal);
    if (adapter == 1) {
      ++replaced;
      BUSINESS_LOG(5, MS_ID_0015, m.no, "[主从]%s:同步扩展适配器文件", m.no);
    } else if (adapter == 0) {
      BUSINESS_LOG(5, MS_ID_0015, m.no, "[主从]%s:扩展适配器文件同步完成", m.no);
    } else {
      BUSINESS_LOG(5, MS_ID_0015, m.no, "[主从]%s:同步扩展适配器发生异常", m.no);
    }
    const int dev = sync_member_file(m, kExtDevRemote, kExtDevLocal);
    if (dev == 1) {
      ++replaced;
      BUSINESS_LOG(5, MS_ID_0015, m.no, "[主从]%s:同步扩展设备文件", m.no);
    } else if (dev == 0) {
      BUSINESS_LOG(5, MS_ID_0015, m.no, "[主从]%s:扩展设备文件同步完成", m.no);
    } else {
      BUSINESS_LOG(5, MS_ID_0015, m.no, "[主从]%s:同步扩展设备发生异常", m.no);
    }
  }
  if (replaced > 0) dev_set_dev_tag_int("EMS", "NeedRestart", 1);
  return 0;
}

void file_sync_reset_for_test() {
  std::lock_guard lk(done_mu());
  done_flags().reset();
}

}  // namespace vb::group
