// The server made from the start parameters: identity and endpoints with and
// without encryption, a start refused for its certificate or key, the
// accounts file's port and the serial-number login, and the thread: an
// orderly stop, and the minute of error lines and the exit request after
// the server loop has failed.
#include "uaserver/ua_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "opcua/test_pki.h"
#include "opcua/ua_client.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/shutdown.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "settings/ua_accounts.h"
#include "support/broker.h"
#include "support/test_support.h"
#include "uaserver/log_lines.h"

namespace {

namespace ua = vb::ua;
using ua::status::Good;
using vb::test::spit;
using vb::test::TempRoot;

const std::string kNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
const std::string kBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

// The zeroed buffer and the size less one keep the name terminated even if gethostname fills the
// space without a NUL. The cut at 63 bytes mirrors the application URI that the server is expected
// to use.
std::string host_name() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  std::string h(buf);
  return h.size() > 63 ? h.substr(0, 63) : h;
}

// A socket listening on 127.0.0.1, holding its port.
struct PortHolder {
  // Kept open for the object's life, so a server told to use the same port cannot bind it.
  vb::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  PortHolder() {
    // sin_port stays 0, so the kernel picks a free port at bind; getsockname then tells which one
    // it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
};

uint16_t free_port() { return static_cast<uint16_t>(vb::test::free_port()); }

// A scratch root with the cabinet record, the accounts file and the start
// parameters as the process hands them over.
struct Start {
  // Raises the log level to debug so that lines of low priority are captured too. As the first
  // member it is destroyed last, so the old level returns after the other members are gone.
  struct Level {
    int saved = g_ems_log_level;
    Level() { g_ems_log_level = LOG_DEBUG; }
    ~Level() { g_ems_log_level = saved; }
  } level;
  TempRoot root;
  vb::LogCapture log;
  cabinet_info_tm cab{};
  // The start parameters hold pointers to these buffers, not copies, so the buffers live beside
  // base for as long as the server may use them.
  char ifname[32] = "lo";
  char serial[64] = "SN-START-0001";
  UA_BASE_DATA base;

  // The slots are positional: 0 is the cabinet record, 3 the interface name and 4 the serial
  // number. The others keep their defaults.
  Start() {
    std::snprintf(cab.cab_id, sizeof cab.cab_id, "000123");
    base.someExInfo[0] = &cab;
    base.someExInfo[3] = ifname;
    base.someExInfo[4] = serial;
  }
  // The exit request is state of the whole process. Without this reset, a refused start would
  // leave its request behind for the next test.
  ~Start() { vb::reset_shutdown_for_test(); }
  void port(uint16_t port) { accounts(R"({"port": )" + std::to_string(port) + "}"); }
  // Must run before init, which reads the file. The mode is set to owner read and write after
  // writing, so the result does not depend on the umask.
  void accounts(const std::string &json) {
    const std::string path = root.path(vb::settings::kUaAccountsFile);
    spit(path, json);
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
  }
  UA_SERVER_PARAM *init() { return static_cast<UA_SERVER_PARAM *>(ua_server_init(&base)); }
};

TEST(UaServerInit, WithoutEncryption) {
  Start s;
  s.base.en_encryption = false;
  s.accounts(R"({"password": "Site-Pw-77", "port": 4851})");
  UA_SERVER_PARAM *p = s.init();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(get_ua_server_param(), p);
  EXPECT_FALSE(p->isUAHasHistoryData);
  // Compares addresses: the server record carries the caller's own pointer on, so the serial
  // buffer has to outlive it.
  EXPECT_EQ(p->user_data.someExInfo[4], s.serial);
  const ua::ServerConfig &cfg = p->ua_server->config();
  EXPECT_EQ(cfg.port, 4851) << "the accounts file's port";
  EXPECT_EQ(cfg.application_uri, host_name());
  EXPECT_EQ(cfg.application_name.locale, "en");
  EXPECT_EQ(cfg.application_name.text, "000123(EMS)127.0.0.1");
  EXPECT_EQ(p->ua_server->history_max_values(), 60000u);
  const auto eps = p->ua_server->endpoints("opc.tcp://127.0.0.1:4851");
  ASSERT_EQ(eps.size(), 1u) << "None only";
  EXPECT_EQ(eps[0].security_policy_uri, kNone);
  EXPECT_EQ(eps[0].server.application_name.text, "000123(EMS)127.0.0.1");
  EXPECT_FALSE(vb::requested_exit_status());
  // The accounts file sets a password, so the warning about the built-in one must be absent, and
  // the configured password itself must not reach the log.
  EXPECT_EQ(s.log.count(vb::LOG_STREAM_PROGRAM, "built-in default password"), 0);
  EXPECT_EQ(s.log.count(vb::LOG_STREAM_PROGRAM, "Site-Pw-77"), 0);
}

// The name is the cabinet id, "(EMS)" and the interface's address. A null, empty or unknown
// interface drops just the address, and an empty cabinet id leaves the rest in place.
TEST(UaServerInit, ApplicationName) {
  struct Row {
    const char *cab_id;
    const char *ifname;  // nullptr: no interface named
    std::string name;
  } rows[] = {
      {"000000", "lo", "000000(EMS)127.0.0.1"},
      {"000000", nullptr, "000000(EMS)"},
      {"000000", "", "000000(EMS)"},
      {"CAB-7", "nosuchif0", "CAB-7(EMS)"},
      {"", "lo", "(EMS)127.0.0.1"},
  };
  for (const Row &r : rows) {
    Start s;
    s.base.en_encryption = false;
    std::snprintf(s.cab.cab_id, sizeof s.cab.cab_id, "%s", r.cab_id);
    // The slot takes a pointer to non-const, while the rows hold literals; a null pointer passes
    // through unchanged and means that no interface is named.
    s.base.someExInfo[3] = const_cast<char *>(r.ifname);
    UA_SERVER_PARAM *p = s.init();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ua_server->config().application_name.text, r.name) << r.cab_id << " " << (r.ifname ? r.ifname : "-");
  }
  // At most 255 bytes, a character never split.
  Start s;
  s.base.en_encryption = false;
  std::string id;
  while (id.size() < 250) id += "柜";  // three bytes each
  std::snprintf(s.cab.cab_id, sizeof s.cab.cab_id, "%s", id.c_str());
  UA_SERVER_PARAM *p = s.init();
  ASSERT_NE(p, nullptr);
  const std::string name = p->ua_server->config().application_name.text;
  EXPECT_LE(name.size(), 255u);
  EXPECT_GE(name.size(), 253u);
  // Together with the two bounds above, this leaves one possible length: 255 is the only multiple
  // of three from 253 to 255.
  EXPECT_EQ(name.size() % 3, 0u) << "cut between characters";
}

// A null pointer is accepted and stands for zeroed parameters: the port falls back to 4840, the
// history limit to 100, and the name has neither cabinet id nor address.
TEST(UaServerInit, WithoutParameters) {
  Start s;
  UA_SERVER_PARAM *p = static_cast<UA_SERVER_PARAM *>(ua_server_init(nullptr));
  ASSERT_NE(p, nullptr) << "all zero: no encryption, so no certificate needed";
  EXPECT_EQ(p->ua_server->config().application_name.text, "(EMS)");
  EXPECT_EQ(p->ua_server->config().port, 4840);
  EXPECT_EQ(p->ua_server->history_max_values(), 100u);
  EXPECT_EQ(s.log.count(vb::LOG_STREAM_PROGRAM, "OPC UA logins admin, host, smu use the built-in default password"), 1);
}

// The server's and a client's identity under the root's /app/cert.
struct Certs {
  // The server's URI here must equal the application URI checked in the encrypted start. The
  // "other" identity supplies a valid key that does not belong to the server's certificate.
  vb::ua::test::Pki pki{{{"server", 2048, "urn:open62541.server.application"},
                         {"other", 2048, "urn:test:other"},
                         {"client", 2048, "urn:test:client"}}};
  // The flags leave a file out, and key_of puts another identity's key in the server's place. The
  // client certificate is written in each case, so a refusal comes from the server's own pair.
  void install(const TempRoot &root, bool cert = true, bool key = true, const std::string &key_of = "server") const {
    if (cert) spit(root.path("/app/cert/server_cert.der"), vb::test::slurp(pki.path("server.der")));
    if (key) spit(root.path("/app/cert/server_key.pem"), vb::test::slurp(pki[key_of].key_path));
    spit(root.path("/app/cert/client_cert.der"), vb::test::slurp(pki.path("client.der")));
  }
};

// en_encryption is left at its default, which turns encryption on. The application URI is then the
// certificate's and no longer the host name.
TEST(UaServerInit, WithEncryption) {
  Certs certs;
  Start s;
  certs.install(s.root);
  UA_SERVER_PARAM *p = s.init();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ua_server->security_status(), Good);
  const ua::ServerConfig &cfg = p->ua_server->config();
  EXPECT_EQ(cfg.application_uri, "urn:open62541.server.application");
  ASSERT_EQ(cfg.trusted_client_certificates.size(), 1u);
  EXPECT_EQ(cfg.trusted_client_certificates[0].view(), vb::test::slurp(certs.pki.path("client.der")));
  bool none = false, secure = false;
  // Both kinds must be offered: encryption adds the secure endpoint without removing the one with
  // policy None. Flags gather the findings, so the order of the endpoints does not matter.
  for (const auto &e : p->ua_server->endpoints("opc.tcp://127.0.0.1:4840")) {
    none |= e.security_policy_uri == kNone;
    secure |= e.security_policy_uri == kBasic256Sha256 && e.security_mode == ua::MessageSecurityMode::sign_and_encrypt;
    EXPECT_EQ(e.server.application_uri, "urn:open62541.server.application");
    EXPECT_EQ(e.server.application_name.text, "000123(EMS)127.0.0.1");
  }
  EXPECT_TRUE(none);
  EXPECT_TRUE(secure);
  EXPECT_FALSE(vb::requested_exit_status());
}

// Each row breaks the pair in one way. The result is the same for all: init gives null, one error
// line names both paths, and a process exit with status 0 is requested.
TEST(UaServerInit, RefusedForItsCertificateOrKey) {
  Certs certs;
  struct Row {
    const char *what;
    bool cert, key;
    const char *key_of;
    bool empty_cert;
  } rows[] = {
      {"no key", true, false, "server", false},
      {"no certificate", false, true, "server", false},
      {"empty certificate", true, true, "server", true},
      {"another certificate's key", true, true, "other", false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Start s;
    certs.install(s.root, r.cert, r.key, r.key_of);
    // Overwrites the certificate after install, so the file exists but holds no bytes, a different
    // case from a missing file.
    if (r.empty_cert) spit(s.root.path("/app/cert/server_cert.der"), "");
    EXPECT_EQ(s.init(), nullptr);
    const std::string line = "load " + s.root.path("/app/cert/server_cert.der") + " or " +
                             s.root.path("/app/cert/server_key.pem") + " error";
    EXPECT_EQ(vb::test::program_lines(s.log, LOG_ERR, line), 1);
    ASSERT_TRUE(vb::requested_exit_status());
    EXPECT_EQ(*vb::requested_exit_status(), 0);
    EXPECT_TRUE(vb::shutdown_requested());
  }
}

TEST(UaServerThread, ServesTheLoginsAndStopsInOrder) {
  // Set before get_board_sn is called below, which takes the serial number from this variable.
  vb::test::ScopedEnv sn("VANTOR_BOARD_SN", "SN-UA-7731");
  Start s;
  // The serial must be in the buffer before init, since it becomes the password of the login
  // "user".
  ASSERT_EQ(get_board_sn(s.serial), 0);
  s.base.en_encryption = false;
  const uint16_t port = free_port();
  s.port(port);
  UA_SERVER_PARAM *p = s.init();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ua_server_thread_start(p), 0);
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(vb::test::threads_named("UAServerthread"), 1);
  // Starting the thread does not mean that the port is listening yet, so the login is retried.
  // Each try uses a fresh client, and nothing is left over from a failed connection.
  ASSERT_TRUE(vb::test::eventually([&] {
    ua::Client probe;
    return probe.connect(url, "host", vb::settings::kUaDefaultPassword) == Good;
  }));
  EXPECT_EQ(s.log.count(vb::LOG_STREAM_PROGRAM, "UA_Server Starting running"), 1);
  {
    ua::Client user;
    ASSERT_EQ(user.connect(url, "user", "SN-UA-7731"), Good) << "the board serial number";
    ua::Variant v;
    EXPECT_EQ(user.read_value(ua::ns0_id(ua::ns0::Server_ServerStatus_State), v), Good);
    ua::Client host;
    EXPECT_EQ(host.connect(url, "host", vb::settings::kUaDefaultPassword), Good);
    ua::Client wrong;
    // The serial number opens just the "user" login; with the name host it is a wrong password.
    EXPECT_EQ(wrong.connect(url, "host", "SN-UA-7731"), ua::status::BadUserAccessDenied);
    // Stopped with a session open.
    const auto t0 = std::chrono::steady_clock::now();
    // The three clients are still in scope, so the stop has to cope with open sessions and must
    // not wait for them to leave.
    ua_server_thread_stop(p);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  // A joined thread may linger in /proc for a moment after its join.
  EXPECT_TRUE(vb::test::eventually([] { return vb::test::threads_named("UAServerthread") == 0; }));
  EXPECT_EQ(s.log.count(vb::LOG_STREAM_PROGRAM, "UA_Server Stopping"), 0);
  EXPECT_FALSE(vb::requested_exit_status()) << "an orderly stop never ends the process";
  ua::Client late;
  EXPECT_NE(late.connect(url, "host", vb::settings::kUaDefaultPassword), Good) << "nothing listens any more";
  ua_server_thread_stop(p);  // a second stop does nothing
}

TEST(UaServerThread, StartNeedsAServer) {
  EXPECT_EQ(ua_server_thread_start(nullptr), -1);
  // A default record holds no server, which is refused like a null pointer. Stopping either one
  // must return without joining anything.
  UA_SERVER_PARAM empty;
  EXPECT_EQ(ua_server_thread_start(&empty), -1);
  ua_server_thread_stop(&empty);  // never started: nothing
  ua_server_thread_stop(nullptr);
}

// The server on a port another socket holds, its thread running on the
// manual clock: its loop fails at once.
class HeldPort : public ::testing::Test {
 protected:
  // Init succeeds although the port is taken, because the port is bound later, on the thread. The
  // failure is therefore seen in the thread's behaviour and not in a return value.
  void SetUp() override {
    s.base.en_encryption = false;
    s.port(taken.port);
    p = s.init();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ua_server_thread_start(p), 0);
  }
  // Joins the thread before the members it uses are destroyed. Tests that have already stopped it
  // are fine, since a second stop does nothing.
  void TearDown() override { ua_server_thread_stop(p); }

  // Declared before the Start so that the port is held before any server is told to use it, and
  // stays held until the server is gone.
  PortHolder taken;
  Start s;
  vb::ScopedManualClock clk;
  UA_SERVER_PARAM *p = nullptr;
};

TEST_F(HeldPort, EndsTheProcessAMinuteLater) {
  const std::string exit_line = "UA_Server EXIT" + std::string(93, '!') + "1";
  for (int second = 0; second < 60; ++second) {
    // Waits until the thread sleeps on the manual clock, when it has finished this second's batch
    // of 50 lines. Counting earlier would race with the writing. The total is 50 in second 0 and
    // 3000 in second 59.
    ASSERT_TRUE(clk->wait_for_sleepers(1)) << "second " << second;
    EXPECT_EQ(vb::test::program_lines(s.log, LOG_ERR, exit_line), 50 * (second + 1));
    EXPECT_FALSE(vb::requested_exit_status()) << "second " << second;
    clk->advance(1000);
  }
  // The last advance wakes the thread, which then asks for the exit on its own time, so the
  // request is polled for and not expected at once.
  ASSERT_TRUE(vb::test::eventually([] { return vb::requested_exit_status().has_value(); }));
  EXPECT_EQ(*vb::requested_exit_status(), -12345);
  EXPECT_EQ(vb::test::program_lines(s.log, LOG_ERR, "UA_Server Stopping BadResourceUnavailable"), 1);
  EXPECT_EQ(vb::test::program_lines(s.log, LOG_ERR, exit_line), 3000);
  // Matches the tail of each line, so anything after the final 1, or a different number of marks,
  // would lower the count.
  int exact = 0;
  for (const vb::LogLine &l : s.log.lines(vb::LOG_STREAM_PROGRAM))
    exact += l.text.size() >= exit_line.size() &&
             l.text.compare(l.text.size() - exit_line.size(), exit_line.size(), exit_line) == 0;
  EXPECT_EQ(exact, 3000) << "each line ends with the 93 marks and the 1";
  ua_server_thread_stop(p);
  // A joined thread may linger in /proc for a moment after its join.
  EXPECT_TRUE(vb::test::eventually([] { return vb::test::threads_named("UAServerthread") == 0; }));
}

TEST_F(HeldPort, AStopDuringTheMinuteEndsNothing) {
  // Makes sure the thread is inside its first sleep, so the stop is tried during the minute. The
  // clock is never advanced: the stop itself has to wake the thread.
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  ua_server_thread_stop(p);
  // A joined thread may linger in /proc for a moment after its join.
  EXPECT_TRUE(vb::test::eventually([] { return vb::test::threads_named("UAServerthread") == 0; }));
  EXPECT_FALSE(vb::requested_exit_status());
}

}  // namespace
