#include "support/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace vb::test {

namespace {

// Whether a listener could bind 127.0.0.1:port (and ::1:port, where the
// brokers listen too) right now.
bool bindable(int port) {
  for (int family : {AF_INET, AF_INET6}) {
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
      if (family == AF_INET6) continue;  // no IPv6 here
      return false;
    }
    bool ok = false;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 || errno == EADDRNOTAVAIL;
    }
    close(fd);
    if (!ok) return false;
  }
  return true;
}

// The lowest port the kernel hands out to a bind to port 0 or to an
// outgoing connection.
int ephemeral_low() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return f >> low && low > 11000 ? low : 32768;
}

}  // namespace

int free_port() {
  // Below the kernel's ephemeral range: between the pick and the bind of
  // the listener it is meant for, no port-0 bind (a simulator's, another
  // test's server) and no outgoing connection can take it; only another
  // pick, at random, of the tests running alongside.
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(10000, ephemeral_low() - 1);
  for (int i = 0; i < 200; ++i) {
    const int port = pick(rng);
    if (bindable(port)) return port;
  }
  return -1;
}

bool wait_port(int port, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Broker::Broker() : port_(free_port()) {
  char tmpl[] = "/tmp/vbbroker-XXXXXX";
  dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
}

Broker::Broker(BrokerTls tls) : Broker() {
  tls_ = std::move(tls);
  use_tls_ = true;
}

Broker::~Broker() {
  stop();
  std::error_code ec;
  if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
}

void Broker::require_password(const std::string &user, const std::string &password) {
  user_ = user;
  password_ = password;
}

bool Broker::start() {
  if (pid_ > 0) return true;
  const std::string conf = dir_ + "/mosquitto.conf";
  const std::string passwords = dir_ + "/passwords";
  const std::string log_file = dir_ + "/mosquitto.log";
  if (!user_.empty()) {
    int status = -1;
    run_capture({"mosquitto_passwd", "-b", "-c", passwords, user_, password_}, &status, /*quiet=*/true);
    if (status != 0) return false;
  }
  {
    std::ofstream f(conf);
    f << "persistence false\n";
    if (geteuid() == 0) f << "user root\n";  // keep access to the test's private folders
    f << "log_dest file " << log_file << "\n";
    // The start-up lines (listeners opened, running) are at notice.
    for (const char *type : {"error", "warning", "notice", "information"}) f << "log_type " << type << "\n";
    if (log_subscriptions_) f << "log_type subscribe\n";
    // A password file applies to every listener (per_listener_settings is off).
    if (user_.empty()) {
      f << "allow_anonymous true\n";
    } else {
      f << "allow_anonymous false\n";
      f << "password_file " << passwords << "\n";
    }
    // "localhost" may resolve to ::1 first: listen on both loopback addresses.
    for (const char *addr : {"127.0.0.1", "::1"}) {
      f << "listener " << port_ << " " << addr << "\n";
      if (use_tls_) {
        f << "cafile " << tls_.ca_file << "\n";
        f << "certfile " << tls_.cert_file << "\n";
        f << "keyfile " << tls_.key_file << "\n";
        if (tls_.require_certificate) f << "require_certificate true\n";
      }
    }
  }
  // This launch's lines start where the log ends now (a restart appends).
  std::error_code ec;
  const auto log_from = std::filesystem::exists(log_file, ec) ? std::filesystem::file_size(log_file, ec) : 0;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test (it would hold ctest's pipes)
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // Debian installs the broker in /usr/sbin, which a plain user's PATH may lack.
    execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
    execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) return false;
  // Something else answering on the port proves nothing: the broker says
  // when its listeners are open, or exits when one cannot be.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);  // a bound on a hang
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream f(log_file);
    f.seekg(static_cast<std::streamoff>(log_from));
    const std::string lines((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      std::fprintf(stderr, "the test broker on port %d stopped at its start:\n%s", port_, lines.c_str());
      return false;
    }
    if (lines.find(" running") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

std::string Broker::log() const {
  std::ifstream f(dir_ + "/mosquitto.log");
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Broker::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

namespace {

bool openssl(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = -1;
  run_capture(argv, &status, /*quiet=*/true);
  return status == 0;
}

bool make_ca(const std::string &dir, const std::string &name, std::string *cert, std::string *key) {
  *cert = dir + "/" + name + ".crt";
  *key = dir + "/" + name + ".key";
  return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout",
                  *key, "-out", *cert});
}

bool make_leaf(const std::string &dir, const std::string &name, const std::string &cn, const std::string &ext,
               const std::string &ca_cert, const std::string &ca_key, std::string *cert, std::string *key) {
  *cert = dir + "/" + name + ".crt";
  *key = dir + "/" + name + ".key";
  const std::string csr = dir + "/" + name + ".csr";
  const std::string extfile = dir + "/" + name + ".ext";
  std::ofstream(extfile) << ext << "\n";
  return openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-keyout", *key, "-out", csr}) &&
         openssl({"x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
                  "-extfile", extfile, "-out", *cert});
}

}  // namespace

bool make_test_pki(const std::string &dir, TestPki *out) {
  std::string other_key;
  return make_ca(dir, "test-ca", &out->ca_cert, &out->ca_key) &&
         make_ca(dir, "other-ca", &out->other_ca_cert, &other_key) &&
         make_leaf(dir, "server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1", out->ca_cert,
                   out->ca_key, &out->server_cert, &out->server_key) &&
         make_leaf(dir, "client", "vantor-test-client", "extendedKeyUsage=clientAuth", out->ca_cert, out->ca_key,
                   &out->client_cert, &out->client_key);
}

}  // namespace vb::test
