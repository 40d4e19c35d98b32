// A master's copies of its members' files, pulled from a real OpenSSH
// server: the member is an sshd in a network and mount namespace of its
// own (made for the suite, root only), where a scratch folder is "/app",
// root has the test password (a copy of /etc/shadow bound over it there) and
// the host key is the suite's. The test thread enters that network
// namespace, so ssh, scp and sshpass run there and reach the member on its
// loopback addresses (127.0.0.1 and .2 plain; .3 and .4 answer every command
// with a fixed text: an error message, 33 digits; .5 sleeps a minute).
// Nothing leaves the machine.
#include "group/file_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_guard.h"
#include "ems/ems_fixture.h"
#include "group/member_entry.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "platform/shutdown.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "support/test_support.h"
#include "tagdb/tag_interface.h"

namespace {

using vb::test::run_capture;
using vb::test::slurp;
using vb::test::spit;

constexpr const char *kPassword = "Fs-Test.pw-4417";
constexpr const char *kPlain1 = "127.0.0.1";
constexpr const char *kPlain2 = "127.0.0.2";
constexpr const char *kErrorText = "127.0.0.3";  // prints an error text
constexpr const char *kTooLong = "127.0.0.4";    // prints 33 digits
constexpr const char *kHangs = "127.0.0.5";      // answers nothing for a minute
constexpr const char *kUnknown = "127.0.0.9";    // not in the known-hosts file
constexpr const char *kBig = "/app/big.bin";     // on the member, kBigSize bytes
constexpr std::size_t kBigSize = 64u << 20;

// Reads every /proc/<pid>/cmdline; calls f(pid, argv) for each process.
template <class F>
void each_cmdline(F f) {
  DIR *d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent *e = ::readdir(d)) {
    char *end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    const std::string raw = slurp("/proc/" + std::string(e->d_name) + "/cmdline");
    std::vector<std::string> argv;
    std::size_t pos = 0;
    while (pos < raw.size()) {
      const std::size_t z = raw.find('\0', pos);
      argv.push_back(raw.substr(pos, z == std::string::npos ? std::string::npos : z - pos));
      if (z == std::string::npos) break;
      pos = z + 1;
    }
    f(static_cast<pid_t>(pid), raw, argv);
  }
  ::closedir(d);
}

// The network namespace of a process ("/proc/<pid>"), as its link names it.
std::string net_of(const std::string &proc) {
  char buf[128];
  const ssize_t n = ::readlink((proc + "/ns/net").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string md5_of(const std::string &path) {
  const std::string out = run_capture({"md5sum", path}, nullptr, true);
  return out.substr(0, 32);
}

// The member: sshd in a namespace of its own, for the whole suite.
class Member {
 public:
  static Member &get() {
    static Member m;
    return m;
  }
  std::string why_not;  // non-empty: no member could be made (the reason)
  std::string dir;      // its scratch folder; dir + "/app" is its "/app"
  std::string ns;       // the network namespace's name
  int ns_fd = -1;
  std::string key_line;     // its host key as a known-hosts entry (without the host)
  std::string other_key;    // another key, the same way
  std::string known_hosts;  // the suite's known-hosts file: every plain address and .3, .4

  std::string app(const std::string &p) const { return dir + "/app" + p; }

  ~Member() {
    if (sshd_ > 0) {
      ::kill(sshd_, SIGTERM);
      ::waitpid(sshd_, nullptr, 0);
    }
    if (!ns.empty()) {
      for (const std::string &p : split(run_capture({"ip", "netns", "pids", ns}, nullptr, true)))
        ::kill(std::atoi(p.c_str()), SIGKILL);
      run_capture({"ip", "netns", "del", ns}, nullptr, true);
    }
    if (ns_fd >= 0) ::close(ns_fd);
    if (!dir.empty()) run_capture({"rm", "-rf", dir}, nullptr, true);
  }

 private:
  pid_t sshd_ = -1;

  static std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
      const std::size_t nl = s.find('\n', pos);
      const std::string l = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!l.empty()) out.push_back(l);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }
  static std::string key_of(const std::string &pub) {
    const std::string l = slurp(pub);
    const std::size_t sp = l.find(' ', l.find(' ') + 1);
    return l.substr(0, sp);
  }

  Member() {
    if (::geteuid() != 0) {
      why_not = "the member's namespaces need root";
      return;
    }
    for (const char *p : {"/usr/sbin/sshd", "/usr/bin/sshpass", "/usr/bin/ssh", "/usr/bin/scp"})
      if (::access(p, X_OK) != 0) {
        why_not = std::string(p) + " is not installed (scripts/bootstrap installs it)";
        return;
      }
    if (::access("/app", F_OK) != 0) {
      why_not = "no /app to bind the member's folder over";
      return;
    }
    char tmpl[] = "/tmp/vb_fsync-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_not = "no scratch folder";
      return;
    }
    dir = tmpl;
    int st = 0;
    for (const char *k : {"host_key", "other_key"}) {
      run_capture({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + k}, &st, true);
      if (st != 0) {
        why_not = "ssh-keygen failed";
        return;
      }
    }
    key_line = key_of(dir + "/host_key.pub");
    other_key = key_of(dir + "/other_key.pub");
    known_hosts = dir + "/known_hosts";
    spit(known_hosts, std::string(kPlain1) + "," + kPlain2 + "," + kErrorText + "," + kTooLong + "," + kHangs + " " +
                          key_line + "\n");
    // root's password, in the member's namespace only.
    // (From a file: a command line is visible to every process.)
    spit(dir + "/password", kPassword);
    std::string hash = run_capture({"openssl", "passwd", "-6", "-in", dir + "/password"}, &st, true);
    ::unlink((dir + "/password").c_str());
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    std::string shadow;
    for (const std::string &l : split(slurp("/etc/shadow"))) {
      if (l.rfind("root:", 0) == 0) {
        const std::size_t rest = l.find(':', 5);
        shadow += "root:" + hash + l.substr(rest) + "\n";
      } else {
        shadow += l + "\n";
      }
    }
    spit(dir + "/shadow", shadow);
    ::chmod((dir + "/shadow").c_str(), 0600);
    spit(dir + "/app/template/.keep", "");
    spit(dir + "/app/config/.keep", "");
    std::string config;
    for (const std::string &l : std::initializer_list<std::string>{
             "Port 22", "ListenAddress 0.0.0.0", "HostKey " + dir + "/host_key", "PermitRootLogin yes",
             "PasswordAuthentication yes", "KbdInteractiveAuthentication no", "UsePAM no", "PidFile none",
             "StrictModes no", "AuthorizedKeysFile none", "Subsystem sftp internal-sftp", "MaxStartups 100",
             "LogLevel ERROR",
             // The members that answer every command with the same text.
             std::string("Match LocalAddress ") + kErrorText,
             "  ForceCommand /bin/echo 'md5sum: /app/template/lc_template.json: No such file or directory'",
             std::string("Match LocalAddress ") + kTooLong,
             "  ForceCommand /usr/bin/printf 0123456789abcdef0123456789abcdef0",
             std::string("Match LocalAddress ") + kHangs, "  ForceCommand /bin/sleep 61"})
      config += l + "\n";
    spit(dir + "/sshd_config", config);
    // A big file on the member, for the copies that are watched while they run.
    {
      std::ofstream big(dir + kBig, std::ios::binary);
      // Text (the digests of copies are of the bytes before a zero byte).
      std::string block(1 << 20, 'x');
      for (std::size_t i = 0; i < kBigSize / block.size(); ++i) {
        for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>('a' + (i + j / 64) % 26);
        big.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    char name[64];
    std::snprintf(name, sizeof name, "vbfs%x%02x", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned>(std::rand() & 0xff));
    if (vb::test::run_ip({"netns", "add", name}) != 0) {
      why_not = "ip netns add failed";
      return;
    }
    ns = name;
    if (vb::test::run_ip({"netns", "exec", ns, "ip", "link", "set", "lo", "up"}) != 0) {
      why_not = "no loopback in the namespace";
      return;
    }
    ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) {
      why_not = "the namespace cannot be opened";
      return;
    }
    // The member's mounts exist in the mount namespace "ip netns exec" makes
    // for sshd (its mounts do not reach this one).
    const std::string script = "mount --bind '" + dir + "/app' /app && mount --bind '" + dir +
                               "/shadow' /etc/shadow && mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
                               "exec /usr/sbin/sshd -D -e -f '" +
                               dir + "/sshd_config'";
    const std::string log = dir + "/sshd.log";
    sshd_ = vb::test::spawn_logged({"ip", "netns", "exec", ns, "/bin/sh", "-c", script}, log);
    if (sshd_ < 0) {
      why_not = "sshd cannot be started";
      return;
    }
    // Ready once its port takes a connection in the namespace.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool up = false;
    std::thread probe([&] {
      if (::setns(ns_fd, CLONE_NEWNET) != 0) return;
      while (!up && std::chrono::steady_clock::now() < until) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(22);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(s);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    probe.join();
    if (!up) why_not = "sshd does not listen: " + slurp(log);
  }
};

// Counts the stores of a tag (its refresh callback).
void *count_store(void *context, tag_t *) {
  static_cast<std::atomic<int> *>(context)->fetch_add(1);
  return nullptr;
}

// The calling thread in the member's network namespace while it lives.
class InMemberNet {
 public:
  explicit InMemberNet(int ns_fd) : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = home_ >= 0 && ::setns(ns_fd, CLONE_NEWNET) == 0;
  }
  ~InMemberNet() {
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) ::close(home_);
  }
  bool entered() const { return entered_; }
  InMemberNet(const InMemberNet &) = delete;
  InMemberNet &operator=(const InMemberNet &) = delete;

 private:
  int home_;
  bool entered_ = false;
};

// The accounts read again when it goes (after the root it follows is gone).
struct AccountsReload {
  ~AccountsReload() { vb::settings::reload_ua_accounts(); }
};

class FileSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!member().why_not.empty()) GTEST_SKIP() << member().why_not;
    net_.emplace(member().ns_fd);
    ASSERT_TRUE(net_->entered()) << "cannot enter the member's network namespace";
    known_hosts_.emplace("VANTOR_SSH_KNOWN_HOSTS", member().known_hosts.c_str());
    const std::string accounts = root_.path(vb::settings::kUaAccountsFile);
    spit(accounts, std::string(R"({"ssh_password": ")") + kPassword + "\"}");
    ASSERT_EQ(::chmod(accounts.c_str(), 0600), 0);
    ASSERT_EQ(vb::settings::reload_ua_accounts().ssh_password, kPassword);
    vb::group::file_sync_reset_for_test();
    // The member's files as a fresh member has them.
    for (const char *f : {"/template/lc_template.json", "/config/ext_adapter.json", "/config/ext_dev.json"})
      spit(member().app(f), std::string("{\"member\": \"") + f + "\"}\n");
  }
  void TearDown() override {
    if (HasFailure())
      for (const vb::LogLine &l : log_.lines(vb::LOG_STREAM_PROGRAM)) std::fprintf(stderr, "log: %s\n", l.text.c_str());
    vb::group::file_sync_reset_for_test();
    net_.reset();
  }

  static Member &member() { return Member::get(); }
  // The master's copy of a member file ("/app/config/lc_devs/<no>/<file>").
  std::string local(const std::string &no, const char *file) const {
    return root_.path("/app/config/lc_devs/" + no + "/" + file);
  }
  void members(std::vector<lc_it> list) {
    for (const lc_it &m : list)
      std::filesystem::create_directories(root_.path("/app/config/lc_devs/" + std::string(m.no)));
    list_.emplace(std::move(list));
  }
  // Business lines of level 5 in area (by number) whose text is exactly text.
  int business(int area, const std::string &text) const {
    int n = 0;
    for (const vb::LogLine &l : log_.lines(vb::LOG_STREAM_BUSINESS))
      if ((l.priority & LOG_PRIMASK) == 5 &&
          l.text.find("id[" + std::to_string(area) + "]:" + text) != std::string::npos && l.text.ends_with(text))
        ++n;
    return n;
  }
  // Index of the first business line that ends with text; -1 for none.
  int business_at(const std::string &text) const {
    const std::vector<vb::LogLine> lines = log_.lines(vb::LOG_STREAM_BUSINESS);
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].text.ends_with(text)) return static_cast<int>(i);
    return -1;
  }
  void expect_no_password_logged() const {
    for (const vb::LogLine &l : log_.lines()) EXPECT_EQ(l.text.find(kPassword), std::string::npos) << l.text;
  }
  // Temporary copies left in the folder of path.
  static int leftovers(const std::string &path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    int n = 0;
    if (DIR *d = ::opendir(folder.c_str())) {
      while (dirent *e = ::readdir(d))
        if (std::strstr(e->d_name, ".sync-") != nullptr) ++n;
      ::closedir(d);
    }
    return n;
  }

  vb::test::LogLevelGuard levels_;
  vb::LogCapture log_;
  // Set before the EMS device's thread starts, which reads it.
  const int debug_ = (g_ems_log_level = LOG_DEBUG);
  vb::test::EmsDevice ems_;
  AccountsReload accounts_reload_;
  vb::test::TempRoot root_;
  std::optional<vb::ScopedLcList> list_;
  std::optional<vb::test::ScopedEnv> known_hosts_;
  std::optional<InMemberNet> net_;
};

using vb::test::group::member_entry;

TEST_F(FileSync, MissingTemplateIsFetchedThenDoneUntilTheNextStart) {
  members({member_entry("LC1", "LC1", eLC_TYPE_LC, kPlain1), member_entry("LC2", "LC2", eLC_TYPE_LC, kPlain2),
           member_entry("S1", "S1", eLC_TYPE_EMS, kPlain1)});
  const std::string remote = member().app("/template/lc_template.json");
  spit(local("LC2", "lc_template.json"), slurp(remote));  // LC2's copy is the member's

  EXPECT_EQ(vb::group::lc_template_sync_pass(), vb::group::kTemplateReplacedExit) << "LC1's copy was missing";
  EXPECT_EQ(slurp(local("LC1", "lc_template.json")), slurp(remote));
  EXPECT_EQ(business(MS_ID_0015, "[主从]LC1:同步模板文件"), 1);
  EXPECT_EQ(business(MS_ID_0015, "[主从]LC2:模板文件同步完成"), 1);
  EXPECT_EQ(business(MS_ID_0016, "[主从]有从机的模板更新,应用重启......"), 1);
  EXPECT_GT(business_at("[主从]有从机的模板更新,应用重启......"), business_at("[主从]LC2:模板文件同步完成"))
      << "the restart line after the members' lines";
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "skip main LC: S1"), 1);
  EXPECT_EQ(leftovers(local("LC1", "lc_template.json")), 0);

  // The members' template changes (both addresses reach the one member):
  // LC1, not done yet, is fetched again; LC2, done, is not compared again.
  spit(remote, "{\"member\": \"changed\"}\n");
  EXPECT_EQ(vb::group::lc_template_sync_pass(), vb::group::kTemplateReplacedExit) << "LC1 was not done yet";
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "LC LC2 already synced, skip"), 1);
  EXPECT_EQ(slurp(local("LC1", "lc_template.json")), slurp(remote));
  EXPECT_NE(slurp(local("LC2", "lc_template.json")), slurp(remote)) << "a done member is not compared again";
  EXPECT_EQ(vb::group::lc_template_sync_pass(), 0) << "LC1 equal and done now";
  EXPECT_EQ(business(MS_ID_0015, "[主从]LC1:模板文件同步完成"), 1);

  vb::group::file_sync_reset_for_test();  // the next start
  EXPECT_EQ(vb::group::lc_template_sync_pass(), vb::group::kTemplateReplacedExit);
  EXPECT_EQ(slurp(local("LC2", "lc_template.json")), slurp(remote));
  expect_no_password_logged();
}

// A member whose digest command prints anything but a digest.
TEST_F(FileSync, DigestThatIsNotOneIsAFailure) {
  struct Row {
    const char *what, *address;
    bool remove_remote;
  } rows[] = {
      {"an error text", kErrorText, false},
      {"33 characters", kTooLong, false},
      {"nothing (no such file)", kPlain1, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    vb::business_log_reset_for_test();
    log_.clear();
    members({member_entry("LC", "LC", eLC_TYPE_LC, r.address)});
    const std::string remote = member().app("/template/lc_template.json");
    spit(remote, "{\"member\": 1}\n");
    if (r.remove_remote) ::unlink(remote.c_str());
    spit(local("LC", "lc_template.json"), "{\"old\": 1}\n");

    EXPECT_EQ(get_remote_file_md5(r.address, "/app/template/lc_template.json"), nullptr);
    EXPECT_EQ(remote_file_sync(r.address, "/app/template/lc_template.json", local("LC", "lc_template.json").c_str()),
              -1);
    EXPECT_EQ(vb::group::lc_template_sync_pass(), 0);
    EXPECT_EQ(business(MS_ID_0015, "[主从]LC:同步模板发生异常"), 1);
    EXPECT_EQ(slurp(local("LC", "lc_template.json")), "{\"old\": 1}\n");
    EXPECT_GE(log_.count(vb::LOG_STREAM_PROGRAM, "exc_cmd: sshpass -e ssh"), 3) << "each call logs its command";
    log_.clear();
    EXPECT_EQ(vb::group::lc_template_sync_pass(), 0);
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "exc_cmd: "), 1) << "a failed member is tried again";
    list_.reset();
  }
  expect_no_password_logged();
}

TEST_F(FileSync, ExtensionFilesOfTwoSlavesAndOneRestartFlag) {
  members({member_entry("LC", "LC", eLC_TYPE_LC, kPlain1), member_entry("S1", "S1", eLC_TYPE_EMS, kPlain1),
           member_entry("S2", "S2", eLC_TYPE_EMS, kPlain2)});
  tag_t *need = ems_.tag("NeedRestart");
  std::atomic<int> stores{0};
  ASSERT_EQ(register_data_flush_cb_by_tag(ems_.var_, need, count_store, &stores), 0);
  spit(local("S1", "ext_adapter.json"), "{\"old\": \"S1 adapter\"}\n");
  spit(local("S2", "ext_dev.json"), "{\"old\": \"S2 devices\"}\n");  // S1's devices and S2's adapter missing

  EXPECT_EQ(vb::group::lc_ext_sync_pass(), 0);
  for (const char *no : {"S1", "S2"})
    for (const char *f : {"ext_adapter.json", "ext_dev.json"})
      EXPECT_EQ(slurp(local(no, f)), slurp(member().app(std::string("/config/") + f))) << no << " " << f;
  EXPECT_EQ(business(MS_ID_0015, "[主从]S1:同步扩展适配器文件"), 1);
  EXPECT_EQ(business(MS_ID_0015, "[主从]S1:同步扩展设备文件"), 1);
  EXPECT_EQ(business(MS_ID_0015, "[主从]S2:同步扩展适配器文件"), 1);
  EXPECT_EQ(business(MS_ID_0015, "[主从]S2:同步扩展设备文件"), 1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "skip main LC: LC"), 1);
  ASSERT_TRUE(ems_.settled());
  EXPECT_EQ(stores.load(), 1) << "\"NeedRestart\" set once for the four files";
  EXPECT_EQ(need->read_cache.to_int(), 1);
  EXPECT_FALSE(vb::requested_exit_status().has_value()) << "the process goes on";

  // Equal now: compared again, nothing copied, no second flag.
  EXPECT_EQ(vb::group::lc_ext_sync_pass(), 0);
  EXPECT_EQ(business(MS_ID_0015, "[主从]S2:扩展设备文件同步完成"), 1);
  EXPECT_EQ(business(MS_ID_0015, "[主从]S1:扩展适配器文件同步完成"), 1);
  ASSERT_TRUE(ems_.settled());
  EXPECT_EQ(stores.load(), 1);

  // A failure: the exception line, the copy kept, no flag.
  members({member_entry("S3", "S3", eLC_TYPE_EMS, kErrorText)});
  spit(local("S3", "ext_dev.json"), "{\"old\": 3}\n");
  EXPECT_EQ(vb::group::lc_ext_sync_pass(), 0);
  EXPECT_EQ(business(MS_ID_0015, "[主从]S3:同步扩展适配器发生异常"), 1);
  EXPECT_EQ(business(MS_ID_0015, "[主从]S3:同步扩展设备发生异常"), 1);
  EXPECT_EQ(slurp(local("S3", "ext_dev.json")), "{\"old\": 3}\n");
  ASSERT_TRUE(ems_.settled());
  EXPECT_EQ(stores.load(), 1);
}

// Host keys only from the known-hosts file; nothing added to it.
TEST_F(FileSync, HostKeyNotInTheKnownHostsFileIsRefused) {
  struct Row {
    const char *what, *address;
    std::string known_hosts;  // the file's content; "-" none
  } rows[] = {
      {"address without an entry", kUnknown, slurp(member().known_hosts)},
      {"another key for the address", kPlain1, std::string(kPlain1) + " " + member().other_key + "\n"},
      {"no known-hosts file", kPlain1, "-"},
  };
  const std::string file = root_.path("/known_hosts");
  vb::test::ScopedEnv kh("VANTOR_SSH_KNOWN_HOSTS", file.c_str());
  const std::string copy = local("X", "ext_dev.json");
  members({});
  std::filesystem::create_directories(root_.path("/app/config/lc_devs/X"));
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ::unlink(file.c_str());
    if (r.known_hosts != "-") spit(file, r.known_hosts);
    spit(copy, "{\"old\": 1}\n");
    EXPECT_EQ(get_remote_file_md5(r.address, "/app/config/ext_dev.json"), nullptr);
    EXPECT_EQ(copy_remote_file_to_local(r.address, "/app/config/ext_dev.json", copy.c_str()), -1);
    EXPECT_EQ(remote_file_sync(r.address, "/app/config/ext_dev.json", copy.c_str()), -1);
    EXPECT_EQ(slurp(copy), "{\"old\": 1}\n");
    if (r.known_hosts == "-")
      EXPECT_FALSE(vb::test::exists(file)) << "no file made";
    else
      EXPECT_EQ(slurp(file), r.known_hosts) << "nothing added";
  }
  // The same member with its key known: reached.
  spit(file, slurp(member().known_hosts));
  EXPECT_EQ(copy_remote_file_to_local(kPlain1, "/app/config/ext_dev.json", copy.c_str()), 0);
  EXPECT_EQ(slurp(copy), slurp(member().app("/config/ext_dev.json")));
}

// The password is in no process's command line while a copy runs, nor in
// the log, nor left in this process's environment.
TEST_F(FileSync, PasswordOnNoCommandLine) {
  members({});
  const std::string copy = root_.path("/app/config/big.bin");
  std::atomic<bool> done{false};
  int result = -2;
  std::thread t([&] {
    result = copy_remote_file_to_local(kPlain1, kBig, copy.c_str());
    done = true;
  });
  int samples = 0, seen_helper = 0, with_password = 0;
  while (!done) {
    ++samples;
    each_cmdline([&](pid_t, const std::string &raw, const std::vector<std::string> &argv) {
      if (raw.find(kPassword) != std::string::npos) ++with_password;
      if (!argv.empty() && (argv[0] == "sshpass" || argv[0] == "scp" || argv[0] == "ssh") &&
          raw.find(kPlain1) != std::string::npos)
        ++seen_helper;
    });
  }
  t.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(md5_of(copy), md5_of((member().dir + kBig)));
  EXPECT_GT(seen_helper, 0) << "the sampling saw the helpers run (" << samples << " samples)";
  EXPECT_EQ(with_password, 0);
  EXPECT_EQ(std::getenv("SSHPASS"), nullptr);
  expect_no_password_logged();
}

// A copy cut short leaves the old file; a whole one replaces it.
TEST_F(FileSync, KilledCopyLeavesTheOldFile) {
  members({});
  const std::string copy = root_.path("/app/config/big.bin");
  spit(copy, "old copy\n");
  std::atomic<bool> done{false};
  int result = -2;
  std::thread t([&] {
    result = copy_remote_file_to_local(kPlain1, kBig, copy.c_str());
    done = true;
  });
  // The scp of the big file killed once the file it writes (its last
  // argument, wherever that is) holds part of it: more than a megabyte.
  bool killed = false;
  while (!done && !killed) {
    each_cmdline([&](pid_t pid, const std::string &, const std::vector<std::string> &argv) {
      if (killed || argv.size() < 2 || argv[0] != "scp" || argv[argv.size() - 2].find(kBig) == std::string::npos ||
          argv.back().rfind(root_.dir(), 0) != 0)  // (another run of this test may copy too)
        return;
      struct stat st {};
      if (::stat(argv.back().c_str(), &st) != 0 || st.st_size <= (1 << 20) ||
          static_cast<std::size_t>(st.st_size) >= kBigSize)
        return;
      killed = ::kill(pid, SIGKILL) == 0;
    });
  }
  t.join();
  ASSERT_TRUE(killed) << "the copy ended before it could be cut";
  EXPECT_EQ(result, -1);
  const std::string after = slurp(copy);
  EXPECT_TRUE(after == "old copy\n") << "the copy holds " << after.size() << " bytes, not the old ones";
  EXPECT_EQ(leftovers(copy), 0);
  EXPECT_GE(log_.count(vb::LOG_STREAM_PROGRAM, "scp failed (status "), 1);

  EXPECT_EQ(copy_remote_file_to_local(kPlain1, kBig, copy.c_str()), 0);
  EXPECT_EQ(md5_of(copy), md5_of((member().dir + kBig)));
  EXPECT_EQ(leftovers(copy), 0);
  expect_no_password_logged();
}

// A member that does not answer holds a call only until the process is
// asked to stop: then its helpers are ended and the call fails.
TEST_F(FileSync, StopRequestEndsAHangingCall) {
  members({});
  std::atomic<bool> done{false};
  char *digest = nullptr;
  std::thread t([&] {
    digest = get_remote_file_md5(kHangs, "/app/config/ext_dev.json");
    done = true;
  });
  using namespace std::string_literals;
  const std::string sleep_cmdline = "/bin/sleep\0"s + "61\0"s;  // the member's command
  const auto hanging = [&] {
    bool seen = false;
    const std::string here = net_of("/proc/thread-self");  // the member's
    each_cmdline([&](pid_t pid, const std::string &raw, const std::vector<std::string> &) {
      seen = seen || (raw == sleep_cmdline && net_of("/proc/" + std::to_string(pid)) == here);
    });
    return seen;
  };
  const bool reached = vb::test::eventually(hanging, std::chrono::seconds(15));
  EXPECT_FALSE(done.load()) << "the call waits for the member";
  vb::request_shutdown();
  const bool ended = vb::test::eventually([&] { return done.load(); }, std::chrono::seconds(10));
  t.join();
  vb::reset_shutdown_for_test();
  EXPECT_TRUE(reached) << "the member's command never ran";
  EXPECT_TRUE(ended) << "the stop request did not end the call";
  EXPECT_EQ(digest, nullptr);
  std::free(digest);
  EXPECT_GE(log_.count(vb::LOG_STREAM_PROGRAM, "ended after the stop request"), 1);
}

}  // namespace
