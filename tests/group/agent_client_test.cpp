// The agent client against node-opcua fake agents on loopback: one with a
// secure endpoint only (Basic256Sha256, its certificate the trusted one of
// "/app/cert"), one with None only. Commands to members found through the
// discovery table, the password that never goes in the clear, the
// keep-alive of a connection and the closed-connection test, with a TCP
// relay between client and agent that can half close and reset the link.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "group/agent_client.h"
#include "group/fake_agent.h"
#include "group/group.h"
#include "group/lc_discovery.h"
#include "group/member_entry.h"
#include "group/peer_fixture.h"
#include "meter/raw_transport.h"
#include "opcua/test_pki.h"
#include "opcua/ua_status.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using vb::test::group::FakeAgent;
using namespace std::chrono_literals;

namespace {

constexpr const char *kSelfSn = "SN-SELF";

// A malloc'd reply, freed when it goes.
struct FreeText {
  void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// Waits (real time, at most 5 s) until fd reports one of events.
bool wait_events(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 5000) == 1 && (p.revents & events) != 0;
}

// A TCP relay on a free loopback port to 127.0.0.1:target: every connection
// it accepts is passed on both ways by its thread until take_last().
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop();
    for (const Pair &p : pairs_) close_pair(p);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  int port() const { return port_; }
  // Ends the passing on; the relay's end of the last accepted connection
  // (the client's peer), which the caller now owns. -1 when none came.
  int take_last() {
    stop();
    if (pairs_.empty()) return -1;
    const Pair last = pairs_.back();
    pairs_.pop_back();
    ::close(last.agent);
    return last.client;
  }

 private:
  struct Pair {
    int client, agent;
  };
  static void close_pair(const Pair &p) {
    if (p.client >= 0) ::close(p.client);
    if (p.agent >= 0) ::close(p.agent);
  }
  void stop() {
    if (!thread_.joinable()) return;
    const char c = 'x';
    EXPECT_EQ(::write(wake_[1], &c, 1), 1);
    thread_.join();
  }
  void run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair &p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.agent, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      const std::size_t polled = pairs_.size();
      std::vector<Pair> live;
      for (std::size_t i = 0; i < polled; ++i) {
        const Pair &p = pairs_[i];
        const bool ok = pass(fds[2 + 2 * i].revents, p.client, p.agent) && pass(fds[3 + 2 * i].revents, p.agent, p.client);
        if (ok)
          live.push_back(p);
        else
          close_pair(p);
      }
      pairs_ = std::move(live);
      if (fds[1].revents & POLLIN) accept_one();
    }
  }
  void accept_one() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(a, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
      close_pair({c, a});
      return;
    }
    pairs_.push_back({c, a});
  }
  // Passes what from has; false once from is at its end.
  static bool pass(short revents, int from, int to) {
    if (revents == 0) return true;
    char buf[65536];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<Pair> pairs_;  // the thread's until it ends
  std::thread thread_;
};

// The agents of the suite (starting node-opcua costs seconds): the
// certificates, an agent with Sign and SignAndEncrypt only and an agent
// with None only, both with the login host and the group's peer password.
struct Agents {
  Agents()
      : pki({{"server", 2048, "urn:test:agent"},
             {"client", 2048, "urn:vantor.bridge.client", true},
             {"stranger", 2048, "urn:test:stranger"}}),
        secure(pki.path("secure.json"), spec(),
               {"--cert", pki["server"].cert_path, "--key", pki["server"].key_path, "--secure-only"}),
        plain(pki.path("plain.json"), spec()) {}
  static std::string spec() {
    return std::string(R"({"users": {"host": ")") + vb::settings::ua_peer_password() + R"("}})";
  }
  vb::ua::test::Pki pki;
  FakeAgent secure;
  FakeAgent plain;
};

class AgentClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vb::settings::reload_ua_accounts();
    agents_ = new Agents;
  }
  static void TearDownTestSuite() {
    delete agents_;
    agents_ = nullptr;
  }

  AgentClient() {
    vb::group::member_call_seams() = vb::group::default_member_call_seams();
    vb::settings::reload_ua_accounts();
    vb::test::group::install_peer_certs(agents_->pki);
    vb::test::spit(root_.path("/app/config/ems_lc_list.json"), R"({"devices":[
        {"no":"L0","name":"Self","sn":"SN-SELF","type":"lc","disabled":0,"ipaddr":"127.0.0.1"},
        {"no":"L1","name":"Cab1","sn":"SN-L1","type":"lc","disabled":0,"ipaddr":"127.0.0.1"},
        {"no":"L2","name":"Cab2","sn":"SN-L2","type":"lc","disabled":0,"ipaddr":"127.0.0.1"},
        {"no":"L3","name":"Cab3","sn":"SN-L3","type":"lc","disabled":0,"ipaddr":"127.0.0.1"},
        {"no":"L4","name":"Cab4","sn":"SN-L4","type":"lc","disabled":0,"ipaddr":"127.0.0.1"},
        {"no":"L5","name":"Cab5","sn":"SN-L5","type":"lc","disabled":0,"ipaddr":"127.0.0.1"}]})");
    // The own serial number; the channel never opens, so the discovery
    // hears nothing but the rows put here.
    vb::group::lc_discovery_reset_for_test();
    vb::meter::set_raw_opener([](const char *, uint8_t *) { return -1; });
    EXPECT_EQ(lc_discover_init(kSelfSn, DISC_GW_TYPE_EMS, 0), 0);
    discovered(kSelfSn, "127.0.0.1");
    discovered("SN-L1", "127.0.0.1");
    discovered("SN-L3", "");                   // announced without an address
    discovered("SN-L4", "127.0.0.1:1");        // no IPv4 address
    discovered("SN-L5", "0.0.0.0");            // nobody's address
  }
  ~AgentClient() override {
    vb::group::lc_discovery_reset_for_test();
    vb::meter::set_raw_opener(nullptr);
    vb::settings::reload_ua_accounts();
    vb::group::member_call_seams() = saved_calls_;
    if (HasFailure())
      for (const vb::LogLine &l : log_.lines()) std::fprintf(stderr, "log: %s\n", l.text.c_str());
  }

  static void discovered(const char *sn, const char *ip) {
    disc_devinfo_t row{};
    row.devtype = DISC_GW_TYPE_LC;
    std::snprintf(row.sn, sizeof row.sn, "%s", sn);
    std::snprintf(row.ipaddr, sizeof row.ipaddr, "%s", ip);
    vb::group::lc_discovery_put_row_for_test(row);
  }
  static std::string url(int port) { return "opc.tcp://127.0.0.1:" + std::to_string(port); }
  int logged(const std::string &needle) const { return log_.count(vb::LOG_STREAM_PROGRAM, needle); }
  // The agent's requests so far, by type (its "counts" answer).
  static std::string counts(FakeAgent &agent) { return agent.ask("counts", "COUNTS "); }
  // How many requests of type ("CreateSessionRequest", ...) the agent served.
  static int served(FakeAgent &agent, const char *type) {
    const std::string line = counts(agent);
    vb::JsonPtr j(cJSON_Parse(line.size() > 7 ? line.c_str() + 7 : "{}"));
    const cJSON *n = cJSON_GetObjectItem(j.get(), type);
    return cJSON_IsNumber(n) ? n->valueint : 0;
  }

  UA_Client *connect_to(int port) {
    const std::string u = url(port);
    cli_opcua_option loo{};
    lc_opcua_option_default(&loo);
    lc_opcua_option_setname(&loo, u.c_str());
    return lc_connect_opcua(&loo);
  }

  static Agents *agents_;
  const vb::group::member_call_seams_t saved_calls_ = vb::group::member_call_seams();
  vb::test::TempRoot root_;
  vb::LogCapture log_;
  // 127.0.0.1 is a configured member's address: that alone never lets the
  // password go in the clear.
  vb::ScopedLcList members_{{vb::test::group::member_entry("L1", "Cab1", eLC_TYPE_LC, "127.0.0.1")}};
};

Agents *AgentClient::agents_ = nullptr;

}  // namespace

TEST_F(AgentClient, TheDefaultsAreTheLocalAgentAsHost) {
  const std::string pw = vb::settings::ua_peer_password();
  cli_opcua_option loo{};
  lc_opcua_option_default(&loo);
  EXPECT_STREQ(loo.uaurl, "opc.tcp://127.0.0.1:4841");
  EXPECT_STREQ(loo.username, "host");
  EXPECT_EQ(std::string(loo.passwd), pw);
  {
    vb::test::ScopedEnv port("VANTOR_LC_AGENT_PORT", "4999");
    lc_opcua_option_default(&loo);
    EXPECT_STREQ(loo.uaurl, "opc.tcp://127.0.0.1:4999");
  }
  lc_opcua_option_setname(&loo, nullptr);
  EXPECT_STREQ(loo.uaurl, "opc.tcp://127.0.0.1:4999") << "no URL keeps the old one";
  lc_opcua_option_setname(&loo, "opc.tcp://10.1.2.3:4841");
  EXPECT_STREQ(loo.uaurl, "opc.tcp://10.1.2.3:4841");
  lc_opcua_option_default(nullptr);
  lc_opcua_option_setname(nullptr, "x");
  EXPECT_EQ(lc_connect_opcua(nullptr), nullptr);
  EXPECT_EQ(logged("Failed to create new UA client."), 1);
  lc_client_free(nullptr);
}

// Every way a command can end, on the secure agent at the agent port.
TEST_F(AgentClient, ACommandReachesOnlyADiscoveredMemberThatIsNotThisController) {
  FakeAgent &agent = agents_->secure;
  vb::test::ScopedEnv port("VANTOR_LC_AGENT_PORT", std::to_string(agent.port()).c_str());
  struct Case {
    const char *devno;
    const char *agent_reply;  // nullptr: the agent is not reached
    int result;
    const char *reply;  // nullptr: untouched
    const char *log;  // nullptr: no reply logged
  };
  const Case cases[] = {
      {"L2", nullptr, -1, nullptr, "Device with 编号 IP not found: L2"},  // configured, not discovered
      {"L9", nullptr, -1, nullptr, "Device with 编号 IP not found: L9"},  // not configured
      {"L3", nullptr, -1, nullptr, "Device with 编号 IP not found: L3"},  // discovered without address
      {"L0", nullptr, -1, nullptr, "Cannot send command to LC self-device: SN-SELF"},
      {"L4", nullptr, -1, nullptr, "announced no valid IP address: 127.0.0.1:1"},
      {"L5", nullptr, -1, nullptr, "announced no valid IP address: 0.0.0.0"},
      {"L1", "", 0, nullptr, nullptr},
      {"L1", "upgrading now", 0, "upgrading now", "lcAgentSet has replied: upgrading now"},
      {"L1", " two  spaces ", 0, " two  spaces ", "lcAgentSet has replied:  two  spaces "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.devno + std::string(" ") + (c.agent_reply != nullptr ? c.agent_reply : "(not reached)"));
    if (c.agent_reply != nullptr) {
      ASSERT_EQ(agent.ask(std::string("agent ") + c.agent_reply, "AGENT"), "AGENT");
    }
    const std::string before = counts(agent);
    const int logins = served(agent, "ActivateSessionRequest");
    const std::size_t calls = agent.count("CALL lcAgentSet");
    log_.clear();
    char *reply = nullptr;
    EXPECT_EQ(discovery_device_cmd(c.devno, "upgrade", &reply), c.result);
    Text owned(reply);
    if (c.reply == nullptr) {
      EXPECT_EQ(reply, nullptr);
    } else {
      EXPECT_STREQ(reply, c.reply);
    }
    if (c.agent_reply == nullptr) {
      EXPECT_EQ(logged(c.log), 1);
      EXPECT_EQ(counts(agent), before) << "nothing is tried before the member is known";
      continue;
    }
    EXPECT_EQ(logged(c.log != nullptr ? c.log : "lcAgentSet has replied"), c.log != nullptr ? 1 : 0);
    EXPECT_GT(served(agent, "ActivateSessionRequest"), logins) << "(what the refusals count)";
    ASSERT_TRUE(agent.wait_count("CALL lcAgentSet", calls + 1, 5s));
    // The member's serial number, the command and this controller's own
    // address. The discovery has none here (its channel never opened), and
    // the stack sends an empty String as a null one.
    const std::string own = vb::group::disc_self_ipaddr();
    EXPECT_EQ(agent.lines("CALL lcAgentSet")[calls].text,
              R"(CALL lcAgentSet ["SN-L1","upgrade",)" + (own.empty() ? "null" : "\"" + own + "\"") + "]");
  }
  // A caller that wants no text.
  ASSERT_EQ(agent.ask("agent ignored", "AGENT"), "AGENT");
  EXPECT_EQ(vb::group::agent_device_cmd("L1", "upgrade", nullptr), 0);
  EXPECT_EQ(vb::group::agent_device_cmd(nullptr, "upgrade", nullptr), -1);
}

// The password goes over a secure channel to the trusted server only: not
// to a peer without a secure endpoint (even at a member's address), not to
// one whose certificate is not the trusted one, not when nothing is trusted.
TEST_F(AgentClient, ThePasswordNeverGoesInTheClearNorToAnUntrustedServer) {
  struct Case {
    const char *name;
    bool secure_agent;
    const char *trusted;  // the certificate of /app/cert/server_cert.der; nullptr: none
    const char *log;
  };
  const Case cases[] = {
      {"None only", false, "server", "no secure endpoint for the password"},
      {"a stranger's certificate trusted", true, "stranger", "BadCertificateUntrusted"},
      {"nothing trusted", true, nullptr, "no trusted server certificate for the password"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent &agent = c.secure_agent ? agents_->secure : agents_->plain;
    vb::test::ScopedEnv port("VANTOR_LC_AGENT_PORT", std::to_string(agent.port()).c_str());
    vb::test::group::install_peer_certs(agents_->pki, "client", c.trusted != nullptr ? c.trusted : "server");
    if (c.trusted == nullptr) fs::remove(vb_path("/app/cert/server_cert.der"));
    const std::size_t calls = agent.count("CALL");
    const int sessions = served(agent, "CreateSessionRequest"), logins = served(agent, "ActivateSessionRequest");
    log_.clear();
    char *reply = nullptr;
    EXPECT_EQ(discovery_device_cmd("L1", "upgrade", &reply), -1);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(logged("Failed to connect to " + url(agent.port()) + ": " + c.log), 1);
    EXPECT_EQ(logged("Error, failed to connect " + url(agent.port())), 1);
    EXPECT_EQ(logged("unencrypted"), 0);
    EXPECT_EQ(served(agent, "CreateSessionRequest"), sessions);
    EXPECT_EQ(served(agent, "ActivateSessionRequest"), logins) << "no login arrived";
    EXPECT_EQ(agent.count("CALL"), calls);
  }
}

TEST_F(AgentClient, AWrongPasswordOrNoAgentIsAFailedConnection) {
  FakeAgent &agent = agents_->secure;
  vb::test::spit(root_.path(vb::settings::kUaAccountsFile), R"({"password": "not-the-groups"})");
  fs::permissions(root_.path(vb::settings::kUaAccountsFile), fs::perms::owner_read | fs::perms::owner_write);
  vb::settings::reload_ua_accounts();
  {
    vb::test::ScopedEnv port("VANTOR_LC_AGENT_PORT", std::to_string(agent.port()).c_str());
    EXPECT_EQ(discovery_device_cmd("L1", "upgrade", nullptr), -1);
    EXPECT_EQ(logged("Failed to connect to " + url(agent.port()) + ": BadUserAccessDenied"), 1);
    EXPECT_EQ(logged("not-the-groups"), 0) << "a password is never logged";
  }
  vb::test::ScopedEnv port("VANTOR_LC_AGENT_PORT", "1");
  EXPECT_EQ(discovery_device_cmd("L1", "upgrade", nullptr), -1);
  EXPECT_EQ(logged("Error, failed to connect opc.tcp://127.0.0.1:1"), 1);
}

// Anonymous without a password; the agents take no anonymous session.
TEST_F(AgentClient, WithoutAPasswordTheLoginIsAnonymous) {
  const std::string u = url(agents_->secure.port());
  cli_opcua_option loo{u.c_str(), "host", nullptr};
  EXPECT_EQ(lc_connect_opcua(&loo), nullptr);
  EXPECT_EQ(logged("Failed to connect to " + u + ": BadIdentityTokenInvalid"), 1);
}

TEST_F(AgentClient, AConnectionKeepsItsLinkAlive) {
  UA_Client *c = connect_to(agents_->secure.port());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->security_mode(), vb::ua::MessageSecurityMode::sign_and_encrypt);
  const struct {
    int level, name, value;
    const char *what;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, 10, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, 15, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, 4, "TCP_KEEPCNT"},
  };
  for (const auto &o : options) {
    int v = -1;
    socklen_t len = sizeof v;
    ASSERT_EQ(::getsockopt(c->socket(), o.level, o.name, &v, &len), 0) << o.what;
    EXPECT_EQ(v, o.value) << o.what;
  }
  EXPECT_EQ(logged("failed to enable keepalive"), 0);
  lc_client_free(c);
}

// The closed test on a live connection, one whose link this side shut down
// and one that the peer's socket is no more.
TEST_F(AgentClient, AConnectionIsClosedWhenItsLinkIsGone) {
  int err = -1;
  EXPECT_EQ(lc_client_closed(nullptr, &err), 1);
  EXPECT_EQ(err, 0);
  {
    UA_Client never;
    EXPECT_EQ(lc_client_closed(&never, &err), 1);
    EXPECT_EQ(logged("Error, invalid TCP socket for OPC-UA Client: -1"), 1);
  }

  UA_Client *c = connect_to(agents_->secure.port());
  ASSERT_NE(c, nullptr);
  err = -1;
  EXPECT_EQ(lc_client_closed(c, &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(lc_client_closed(c, nullptr), 0);
  ::shutdown(c->socket(), SHUT_RDWR);
  c->run_iterate(100);  // the client learns of it at its next traffic
  EXPECT_EQ(lc_client_closed(c, &err), 1);
  lc_client_free(c);

  // The socket replaced by something that is no socket: the pending error
  // cannot be read.
  c = connect_to(agents_->secure.port());
  ASSERT_NE(c, nullptr);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_EQ(::dup2(null, c->socket()), c->socket());
  ::close(null);
  EXPECT_EQ(lc_client_closed(c, &err), 1);
  EXPECT_EQ(logged("Error, failed to get socket " + std::to_string(c->socket()) + " error: "), 1);
  lc_client_free(c);
}

// A reset by the peer: EPIPE pending (the peer had closed its side first)
// means closed; another pending error (a reset of an open link) is logged
// and handed on, and the connection counts as usable until its status says
// otherwise.
TEST_F(AgentClient, OnlyAResetAfterTheHalfCloseIsAClosedSocket) {
  struct Case {
    bool half_close_first;
    int error;
    int closed;
  };
  const Case cases[] = {{true, EPIPE, 1}, {false, ECONNRESET, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.half_close_first ? "half closed, then reset" : "reset");
    Relay relay(agents_->secure.port());
    UA_Client *c = connect_to(relay.port());
    ASSERT_NE(c, nullptr);
    const int peer = relay.take_last();
    ASSERT_GE(peer, 0);
    if (k.half_close_first) {
      ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
      ASSERT_TRUE(wait_events(c->socket(), POLLRDHUP));
    }
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(peer);
    ASSERT_TRUE(wait_events(c->socket(), POLLERR));
    log_.clear();
    int err = -1;
    EXPECT_EQ(lc_client_closed(c, &err), k.closed);
    EXPECT_EQ(err, k.error);
    EXPECT_EQ(logged("Error, OPC-UA client socket " + std::to_string(c->socket()) + " has error: " +
                     std::to_string(k.error)),
              k.closed == 1 ? 0 : 1);
    if (k.closed == 0) {
      EXPECT_EQ(lc_client_closed(c, &err), 0) << "the error was read";
      EXPECT_EQ(err, 0);
      c->run_iterate(100);
      EXPECT_EQ(lc_client_closed(c, &err), 1) << "the status tells at the next traffic";
    }
    lc_client_free(c);
  }
}
