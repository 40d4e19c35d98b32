// Remote-access sessions ("ProxyFrpc") through mosquitto and the fake
// platform, on an in-memory tag database, with the monitor on the manual
// clock: the request's decoding, "frpc.ini", the lease lines, the answers
// and reports, the checks of the platform's values, the channel claim, and
// a session end to end through the fake launcher of tests/peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_rig.h"
#include "cloud/maintenance_seams.h"
#include "maintenance/frpc_proxy.h"
#include "maintenance/frpc_rig.h"
#include "maintenance/maintenance.h"
#include "platform/fsutil.h"
#include "settings/install_secrets.h"
#include "strategy/diagnosis_seams.h"
#include "tagdb/tagdb.h"

namespace vb::test::frpc {
namespace {

using vb::test::cloud::Platform;
using vb::test::cloud::PlatformSite;
using vb::test::cloud::SiteRig;

// Drives remote-access sessions from the platform's request to their end and checks what each step
// leaves behind. A request goes through the broker to the bridge, which claims the device's
// channel, opens a listener, writes the client's file and appends a lease line to the queue file.
// The launcher's side then reports through an "info" file in the session's folder, which a monitor
// pass turns into an answer. Time stands still unless a test runs a pass, so leases and ends can
// be compared to the second. SessionRig holds the globals for this, and the first two tests call
// the file writer and the hooks without a broker.
const std::string kLauncher = std::string(VB_SOURCE_DIR) + "/tests/peers/frpc_launcher.py";
constexpr const char *kSecrets =
    R"({"frpc_proxy_server_addr": "relay.example.net", "frpc_proxy_token": "tok-4711",)"
    R"( "frpc_proxy_admin_pwd": "adm-secret"})";

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  // A line end at the end of the text adds no empty entry, and an empty text gives an empty list,
  // so the size of queue() is the number of lease lines.
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

mode_t mode_of(const std::string &path) {
  struct stat st {};
  // lstat looks at the path itself and not at a link's target. A missing file gives 0, which fails
  // the comparisons with 0600 and 0700 instead of passing unnoticed.
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A snapshot of one session.
struct seen_t {
  std::string name, dev_no;
  int mode = 0, state = -1, port = 0;
  time_t start = 0, stop = 0, last = 0;
  std::string listen;  // the listener's bound address
};

// Every captured log line, one text.
std::string log_text(const LogCapture &log) {
  std::string out;
  for (const LogLine &l : log.lines()) out += l.text + "\n";
  return out;
}

// The address a TCP socket of this machine listens on at port ("" for
// none), from the kernel's table: the bridge thread owns its descriptor.
std::string listen_address(int port) {
  // This table lists IPv4 sockets only; a listener on an IPv6 address would give "".
  std::istringstream in(slurp("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    char local[64] = {}, remote[64] = {};
    unsigned st = 0;
    // State 0x0A is a listening socket. Connections accepted from the listener have the same local
    // port in other states and must not be taken for it.
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &st) != 3 || st != 0x0A) continue;
    unsigned addr = 0, p = 0;
    // Both parts are hexadecimal: on a little-endian machine "0100007F:1F90" gives port 8080 and,
    // stored unchanged below, the address 127.0.0.1.
    if (std::sscanf(local, "%x:%x", &addr, &p) != 2 || static_cast<int>(p) != port) continue;
    in_addr a{};
    a.s_addr = addr;  // the table holds it in the host's order of the network bytes
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    return ip;
  }
  return "";
}

std::vector<seen_t> sessions() {
  std::vector<seen_t> out;
  // The visitor copies plain values, so a test can go on comparing them after the session itself
  // has been stopped and removed.
  vb::maintenance::frpc_proxy_visit_for_test([&](frpc_server_t &s) {
    seen_t v;
    v.name = s.frpc_cfg.name;
    v.dev_no = s.dev_no;
    v.mode = s.mode;
    v.state = s.state.load();
    // This is the port of the bridge's own listener, which can differ from the local_port in the
    // client's file.
    v.port = s.trans->port;
    v.start = s.start;
    v.stop = s.stop;
    v.last = s.last;
    v.listen = listen_address(v.port);
    out.push_back(v);
  });
  return out;
}

// The globals a session test changes, restored at its end: the hook
// tables, the sessions and the admin counter, the installation settings
// (in the rig's root).
struct SessionRig : SiteRig {
  PlatformSite site;
  mqtt_ovra2_var_t *v = nullptr;
  // Both tables are copied while the members are initialised, before the constructor's body
  // installs the hooks under test; copied later, they would restore those hooks instead of the
  // earlier ones.
  vb::cloud::maintenance_seams_t saved_maint = vb::cloud::maintenance_seams();
  vb::strategy::diagnosis_seams_t saved_diag = vb::strategy::diagnosis_seams();
  channel_t *chan = nullptr;   // device "BMS1"
  channel_t *chan2 = nullptr;  // device "PCS7"

  SessionRig() {
    // The reset also sets the admin port counter back, so the first session of each test gets
    // 7401.
    vb::maintenance::frpc_proxy_reset_for_test();
    // The settings are in place before the bridge goes into operation, so the first request
    // already finds the relay's address, token and password.
    secrets(kSecrets);
    vb::maintenance::install_maintenance_seams();
    vantor_bridge_t *var = get_vantor_bridge_var();
    chan = vb::tagdb::add_channel(var, "rtu1", PROTOCOL_TYPE_MODBUS_RTU);
    vb::tagdb::add_device(chan, "BMS1", "BMS");
    chan2 = vb::tagdb::add_channel(var, "rtu2", PROTOCOL_TYPE_MODBUS_RTU);
    vb::tagdb::add_device(chan2, "PCS7", "PCS");
    // Without a platform v stays null, and each session test asserts on v before it does anything
    // else.
    if (!site.up()) return;
    site.platform->command("ack Heartbeat on");
    v = in_operation(site.broker);
  }
  ~SessionRig() {
    // The sessions go first, while the channels, the root and the hooks they were started with are
    // still there.
    vb::maintenance::frpc_proxy_reset_for_test();
    vb::cloud::maintenance_seams() = saved_maint;
    vb::strategy::diagnosis_seams() = saved_diag;
  }
  void secrets(const std::string &json) {
    const std::string p = root.path(vb::settings::kInstallSecretsFile);
    spit(p, json);
    chmod(p.c_str(), 0600);
  }
  Platform &platform() { return *site.platform; }
  bool send(const std::string &request) { return platform().command("set ProxyFrpc " + request); }
  // The next answer's text, or "" when none came within limit_ms.
  std::string answer(int limit_ms = 5000) {
    // Takes the next message of this kind only, so a report that arrives in between does not
    // disturb a wait for an answer.
    auto m = platform().next("ProxyFrpc", "SetResp", limit_ms);
    return m ? m->text : std::string();
  }
  std::string report(int limit_ms = 5000) {
    auto m = platform().next("ProxyFrpc", "LcPost", limit_ms);
    return m ? m->text : std::string();
  }
  std::string result_text(int seq, int result) {
    // The tests compare whole texts, so the blanks count too: there is one on each side of the
    // colon after "seq" and none after "result".
    return std::string(R"({"funcId":"ProxyFrpc", "lcSN":")") + vb::test::cloud::kSn + R"(", "seq" : )" +
           std::to_string(seq) + R"(, "result":)" + std::to_string(result) + "}";
  }
  bool has_sessions(std::size_t n) {
    // The request travels through the broker and is handled on another thread, so the list is
    // polled and not read once.
    return eventually([&] { return sessions().size() == n; }, std::chrono::seconds(10));
  }
  // Monitor passes: the client's cycle and the monitor sleep between them;
  // a pass that empties the list ends the monitor.
  void pass(int n = 1) {
    // Two sleepers mean that both the client's cycle and the monitor wait on the clock. Once the
    // list is empty the monitor's thread is gone, and one sleeper is enough.
    auto settled = [&] {
      return eventually([&] {
        return clk->sleepers() >= 2 || (clk->sleepers() >= 1 && threads_named("proxyServerMon") == 0);
      });
    };
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(settled());
      // One second is one monitor pass. Advancing before the monitor sleeps could lose the pass,
      // and returning before it sleeps again would let the caller look at a half-finished one. A
      // failed assertion leaves pass() only; the test itself goes on.
      clk->advance(1000);
      ASSERT_TRUE(settled());
    }
  }
  std::vector<std::string> queue() { return lines_of(slurp(root.path(FRPC_QUEUE_FILE))); }
  std::string dir(const std::string &name) { return root.path(std::string(FRPC_SESSION_DIR) + "/" + name); }
  std::string lease(const std::string &name, time_t stop) {
    // A lease names the session and the second at which its tunnel ends. A stop is the same line
    // with the current time in it.
    return R"({"name":")" + name + R"(", "stop":)" + std::to_string(stop) + "}";
  }
  void running(const std::string &name, int remote_port) {
    // Stands in for the launcher, which reports a tunnel through this file. The next pass reads it
    // and takes the host and port of the answer from remoteIp and remotePort.
    spit(dir(name) + "/info", R"({"status":"running","remoteIp":"127.0.0.1","remotePort":)" +
                                  std::to_string(remote_port) + R"(,"localIp":"127.0.0.1","localPort":1})");
  }
};

std::string start_req(int seq, const std::string &info) {
  return R"({"seq": )" + std::to_string(seq) + R"(, "cmd": "start", "info": )" + info + "}";
}

// The bridge must be able to listen for a session to start at all.
bool bridge_ready() {
  tcp_trans_t t;
  t.mode = PROXY_MODE_OTHERPORT;  // its peer refuses: the thread ends at once
  t.local_ip = "127.0.0.1";
  t.local_port = 1;
  // A start that fails returns false, and the callers poll for up to a second before they give up.
  if (tcp_server_task_start(&t) != 0) return false;
  // The bridge's thread works on t, which lives in this stack frame, so it has to be stopped and
  // cleared away before the function returns.
  tcp_server_task_stop(&t);
  tcp_server_task_destroy(&t);
  return true;
}

TEST(FrpcSessionFile, TheClientFileLineByLineAndTheAdminPortsWrapAfter30001) {
  FrpcRoot r;
  vb::maintenance::frpc_proxy_reset_for_test();
  frpc_cfg_t cfg;
  std::snprintf(cfg.server_addr, 32, "relay.example.net");
  cfg.server_port = 7000;
  std::snprintf(cfg.token, 32, "tok");
  std::snprintf(cfg.admin_user, 32, "brelox");
  std::snprintf(cfg.admin_pwd, 32, "pw");
  std::snprintf(cfg.user, 32, "SN1");
  cfg.tls_enable = 0;
  cfg.type = FRPC_TYPE_UDP;
  std::snprintf(cfg.name, 32, "S1");
  std::snprintf(cfg.local_ip, 32, "127.0.0.1");
  cfg.remote_port = 6001;
  cfg.use_compress = 0;
  const std::string path = r.path("/tmp/ems/frpc/S1/frpc.ini");
  // cfg.local_port is not set yet, so the listener's port 40123, passed as an argument, goes into
  // the file.
  ASSERT_EQ(frpc_set_cfg_file(&cfg, "BMS1", 40123, path.c_str()), 0);
  EXPECT_EQ(slurp(path),
            "[common]\nserver_addr = relay.example.net\nserver_port = 7000\nprivilege_token = tok\n"
            "admin_addr = 127.0.0.1\nadmin_port = 7401\nadmin_user = brelox\nadmin_pwd = pw\nuser = SN1\n"
            "tls_enable = false\n[S1]\ntype = udp\nlocal_ip = 127.0.0.1\nlocal_port = 40123\nremote_port = 6001\n"
            "use_compress = 0\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(r.path("/tmp/ems/frpc/S1")), 0700u);
  // A port in the configuration takes precedence over the listener's, so 8080 is written although
  // 40123 is passed again.
  cfg.local_port = 8080;
  ASSERT_EQ(frpc_set_cfg_file(&cfg, "BMS1", 40123, path.c_str()), 0);
  // The call stores the port it chose in cfg. The counter moves on with every file written, also
  // when the same path is written twice.
  EXPECT_EQ(cfg.admin_port, 7402);
  EXPECT_NE(slurp(path).find("\nlocal_port = 8080\n"), std::string::npos);
  int last = 7402;
  // Runs from 7402 up to 30001, which is 22599 more files. 30001 itself is still given out, and
  // only the call after it goes back to 7401.
  while (last != 30001) {
    ASSERT_EQ(frpc_set_cfg_file(&cfg, "BMS1", 1, path.c_str()), 0);
    // This has to be an ASSERT: if the counter wrapped early, last would never reach 30001 and the
    // loop would not end.
    ASSERT_EQ(cfg.admin_port, last + 1);
    last = cfg.admin_port;
  }
  ASSERT_EQ(frpc_set_cfg_file(&cfg, "BMS1", 1, path.c_str()), 0);
  EXPECT_EQ(cfg.admin_port, 7401) << "after 30001 the ports start again";
  vb::maintenance::frpc_proxy_reset_for_test();
}

TEST(FrpcSessionFile, TheRelayHostIsTheDefaultServerAddress) {
  FrpcRoot r;
  // The copies come before the install call, which writes into these tables. The test uses
  // FrpcRoot and not SessionRig, so it has to restore them itself.
  vb::strategy::diagnosis_seams_t saved = vb::strategy::diagnosis_seams();
  vb::cloud::maintenance_seams_t saved_m = vb::cloud::maintenance_seams();
  vb::maintenance::install_maintenance_seams();
  r.secrets(kSecrets);
  EXPECT_EQ(vb::strategy::diagnosis_seams().relay_server_host(), "relay.example.net");
  EXPECT_EQ(vb::cloud::maintenance_seams().frpc_proxy_cmd, &frpc_proxy_cmd);
  // The hook was installed while the settings held an address. It has to follow the file as it is
  // now, not a value kept from the installation.
  r.secrets("{}");
  EXPECT_EQ(vb::strategy::diagnosis_seams().relay_server_host(), "");
  vb::strategy::diagnosis_seams() = saved;
  vb::cloud::maintenance_seams() = saved_m;
}

TEST(FrpcSession, RefusedRequestsAnswerMinusOneAndLeaveNothingBehind) {
  SessionRig rig;
  ASSERT_NE(rig.v, nullptr);
  // Each row breaks one rule. The name becomes a folder and also the section header of the
  // client's file, which rules out dots alone, slashes, brackets and blanks. The other values are
  // written one to a line, so a line end inside one would add a setting of the sender's choice, as
  // the token row tries with admin_addr.
  struct {
    const char *info;
    const char *why;
  } cases[] = {
      {R"({"protocol": "serial", "channel": {"dev_no": "BMS1"}, "frpc": {}})", "unknown protocol"},
      {R"({"channel": {"dev_no": "BMS1"}, "frpc": {}})", "no protocol"},
      {R"({"protocol": "stream", "frpc": {}})", "stream without a channel"},
      {R"({"protocol": "frame", "channel": {"dev_no": "NOPE"}, "frpc": {}})", "unknown device"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}})", "no frpc"},
      {R"({"protocol": "otherport", "frpc": {"local_port": 22}})", "no name at all"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {"name": ".."}})", "two dots"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {"name": "."}})", "one dot"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {"name": "a/b"}})", "a slash"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {"name": "x]"}})", "a bracket"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {"name": "a b"}})", "a blank"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {"name": "k=v"}})", "an equals sign"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {"name": "a;b"}})", "a semicolon"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {"privilege_token": "t\nadmin_addr = 0.0.0.0"}})",
       "a token with a newline"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {"server_addr": "h\r\n[x]"}})",
       "a server address with a line end"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {"server_addr": "a b.example"}})",
       "a server address that is no host name"},
      {R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {"local_ip": "localhost"}})",
       "a local address that is no IPv4"},
      {R"({"protocol": "otherport", "frpc": {"name": "op", "local_ip": "10.0.0"}})", "otherport, no IPv4"},
  };
  // The 18 rows use 101 to 118, which keeps their answers apart from the 201 to 205 further down.
  int seq = 100;
  for (const auto &c : cases) {
    ++seq;
    ASSERT_TRUE(rig.send(start_req(seq, c.info))) << c.why;
    EXPECT_EQ(rig.answer(), rig.result_text(seq, -1)) << c.why;
    EXPECT_TRUE(sessions().empty()) << c.why;
    // Most rows name BMS1, so a claim left behind would make the next row fail for the wrong
    // reason.
    EXPECT_EQ(rig.chan->proxy_state.load(), 0) << c.why << ": the claim is given back";
  }
  EXPECT_TRUE(rig.queue().empty()) << "no lease for a refused session";
  EXPECT_FALSE(exists(rig.root.path("/tmp/ems/x]"))) << "nothing outside the session folders";
  EXPECT_FALSE(exists(rig.root.path("/tmp/ems/frpc/a")));
  // A request without a name takes the device's, so the rows with a bad token or address would
  // have written their file here.
  EXPECT_FALSE(exists(rig.root.path("/tmp/ems/frpc/BMS1/frpc.ini")));
  const std::string all = log_text(rig.log);
  for (const char *secret : {"tok-4711", "adm-secret", "0.0.0.0"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " reached the log";
  // Commands the dispatcher answers with result 1, and "stop" without a device.
  ASSERT_TRUE(rig.send(R"({"seq": 201, "cmd": "start"})"));
  ASSERT_TRUE(rig.send(R"({"seq": 202, "cmd": "pause", "info": {}})"));
  // This request and the next one get no answer. The five are handled in order, so once 201 and
  // 202 are read, finding 205 as the next answer shows that 203 and 204 stayed silent.
  ASSERT_TRUE(rig.send(R"({"seq": 203, "cmd": "stop", "info": {}})"));
  ASSERT_TRUE(rig.send(R"({"seq": 204, "cmd": "relet", "info": {"dev_no": "BMS1"}})"));
  ASSERT_TRUE(rig.send(R"({"seq": 205, "cmd": "stop", "info": {"dev_no": "BMS1"}})"));
  for (int s : {201, 202}) {
    auto m = rig.platform().next("ProxyFrpc", "SetResp");
    ASSERT_TRUE(m);
    vb::JsonPtr j = m->json();
    ASSERT_TRUE(j);
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "seq")->valueint, s);
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "result")->valueint, 1);
  }
  EXPECT_EQ(rig.answer(), rig.result_text(205, -1)) << "stop without dev_no and relet without duration say nothing";
  // Waits a little longer, so that a late answer to the silent requests would still be counted.
  EXPECT_EQ(rig.platform().count("ProxyFrpc", 300, "SetResp"), 0);
}

TEST(FrpcSession, RequestsDecodeIntoTheSessionAndItsClientFile) {
  ASSERT_TRUE(eventually(bridge_ready, std::chrono::seconds(1))) << "the bridges are not built yet";
  SessionRig rig;
  ASSERT_NE(rig.v, nullptr);
  // Where the rows differ from the request: a duration of 0 or none gives 60 minutes, a missing
  // name is replaced by the device's, and only "udp" in small letters gives a UDP tunnel, while
  // "UDP" ends up as tcp.
  struct {
    const char *info;
    const char *name;
    int mode;
    time_t minutes;
    int local_port;  // 0: the listener's
    const char *type, *listen, *local_ip;
  } cases[] = {
      {R"({"protocol": "frames", "duration": 0, "channel": {"dev_no": "BMS1"}, "frpc": {}})", "BMS1",
       PROXY_MODE_FRAME, 60, 0, "tcp", "127.0.0.1", "127.0.0.1"},
      {R"({"protocol": "stream", "channel": {"dev_no": "BMS1"}, "frpc": {"name": "s-1", "local_ip": "127.0.0.2"}})",
       "s-1", PROXY_MODE_STREAM, 60, 0, "tcp", "127.0.0.2", "127.0.0.2"},
      {R"({"protocol": "tcp2rtu", "duration": 5, "channel": {"dev_no": "BMS1"}, "frpc": {"local_port": 8080}})",
       "BMS1", PROXY_MODE_TCP2RTU, 5, 8080, "tcp", "127.0.0.1", "127.0.0.1"},
      {R"({"protocol": "otherport", "frpc": {"name": "op", "frpc_type": "UDP", "local_ip": "127.0.0.3", "local_port": 9}})",
       "op", PROXY_MODE_OTHERPORT, 60, 9, "tcp", "127.0.0.1", "127.0.0.3"},
      {R"({"protocol": "otherport", "duration": 2, "frpc": {"name": "op2", "frpc_type": "udp", "local_ip": "127.0.0.3", "local_port": 9}})",
       "op2", PROXY_MODE_OTHERPORT, 2, 9, "udp", "127.0.0.1", "127.0.0.3"},
  };
  // The otherport rows' peer (port 9 here stands for its port).
  vb::UniqueFd peer(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in pa{};
  pa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.3", &pa.sin_addr);
  socklen_t plen = sizeof pa;
  // sin_port is still 0, so the kernel picks a free port, which getsockname reads back below.
  ASSERT_EQ(bind(peer.get(), reinterpret_cast<sockaddr *>(&pa), sizeof pa), 0);
  // Nothing accepts here. The kernel completes connections in the backlog, which is enough to keep
  // the bridge alive; a refused peer would end it.
  ASSERT_EQ(listen(peer.get(), 4), 0);
  getsockname(peer.get(), reinterpret_cast<sockaddr *>(&pa), &plen);
  const int peer_port = ntohs(pa.sin_port);
  // admin goes up before each row, so the five rows expect 7401 to 7405.
  int seq = 10, admin = 7400;
  for (const auto &row : cases) {
    auto c = row;
    std::string info = c.info;
    if (c.mode == PROXY_MODE_OTHERPORT) {
      // Puts the peer's real port into the request text; the expected local_port is changed to
      // match.
      info.replace(info.find("\"local_port\": 9"), std::string("\"local_port\": 9").size(), "\"local_port\": " + std::to_string(peer_port));
      c.local_port = peer_port;
    }
    SCOPED_TRACE(info);
    ++seq;
    ++admin;
    // The queue file grows over the rows, one line for the start and one for the stop, so each row
    // counts from its own beginning.
    const std::size_t leases = rig.queue().size();
    ASSERT_TRUE(rig.send(start_req(seq, info)));
    ASSERT_TRUE(rig.has_sessions(1));
    const seen_t s = sessions()[0];
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.mode, c.mode);
    // For example, the tcp2rtu row with a duration of 5 has to stop 300 seconds after its start.
    EXPECT_EQ(s.stop - s.start, c.minutes * 60);
    // In the stream row local_ip moves the listener to 127.0.0.2. In the otherport rows it is the
    // peer's address, and the listener stays on 127.0.0.1.
    EXPECT_EQ(s.listen, c.listen) << "the listener binds one address";
    const std::string ini = rig.dir(c.name) + "/frpc.ini";
    // The whole file is compared, so an extra, missing or moved line fails as well. A local_port
    // of 0 in the row stands for the listener's port, which is known only now.
    const std::vector<std::string> want = {
        "[common]", "server_addr = relay.example.net", "server_port = 9000", "privilege_token = tok-4711",
        "admin_addr = 127.0.0.1", "admin_port = " + std::to_string(admin), "admin_user = brelox",
        "admin_pwd = adm-secret", std::string("user = ") + vb::test::cloud::kSn, "tls_enable = true",
        std::string("[") + c.name + "]", std::string("type = ") + c.type,
        std::string("local_ip = ") + c.local_ip,
        "local_port = " + std::to_string(c.local_port != 0 ? c.local_port : s.port), "remote_port = 0",
        "use_compress = 1"};
    EXPECT_EQ(lines_of(slurp(ini)), want);
    EXPECT_EQ(mode_of(ini), 0600u);
    EXPECT_EQ(mode_of(rig.dir(c.name)), 0700u);
    EXPECT_EQ(mode_of(rig.root.path(FRPC_QUEUE_FILE)), 0600u);
    const std::vector<std::string> q = rig.queue();
    ASSERT_EQ(q.size(), leases + 1);
    EXPECT_EQ(q.back(), rig.lease(c.name, s.start + 600)) << "the first lease is 10 minutes whatever the duration";
    // An otherport session talks to a network peer and uses no device, so it leaves the channel
    // unclaimed.
    EXPECT_EQ(rig.chan->proxy_state.load(), c.mode == PROXY_MODE_OTHERPORT ? 0 : c.mode);
    // Ends the session without a monitor pass. The next row needs the channel free, and
    // has_sessions(1) needs an empty list to start from.
    vb::maintenance::frpc_proxy_stop_all();
    EXPECT_EQ(rig.chan->proxy_state.load(), 0);
    EXPECT_EQ(rig.queue().size(), leases + 2) << "a stop lease at the end";
  }
  EXPECT_EQ(log_text(rig.log).find("adm-secret"), std::string::npos);
  EXPECT_EQ(log_text(rig.log).find("tok-4711"), std::string::npos);
}

TEST(FrpcSession, AClaimedChannelStopAndRelet) {
  ASSERT_TRUE(eventually(bridge_ready, std::chrono::seconds(1))) << "the bridges are not built yet";
  SessionRig rig;
  ASSERT_NE(rig.v, nullptr);
  // Set by hand, since no update runs here. The refused request must neither take this claim over
  // nor clear it while cleaning up.
  rig.chan2->proxy_state = PROXY_MODE_OTA;  // a device update holds PCS7's channel
  ASSERT_TRUE(rig.send(start_req(1, R"({"protocol": "stream", "channel": {"dev_no": "PCS7"}, "frpc": {}})")));
  EXPECT_EQ(rig.answer(), rig.result_text(1, -1));
  EXPECT_EQ(rig.chan2->proxy_state.load(), PROXY_MODE_OTA) << "the update's claim stays";

  ASSERT_TRUE(rig.send(start_req(2, R"({"protocol": "frame", "duration": 10, "channel": {"dev_no": "BMS1"}, "frpc": {}})")));
  ASSERT_TRUE(rig.has_sessions(1));
  // The name is new but the device is the same, so it is the channel's claim that refuses this
  // one.
  ASSERT_TRUE(rig.send(start_req(3, R"({"protocol": "stream", "channel": {"dev_no": "BMS1"}, "frpc": {"name": "other"}})")));
  EXPECT_EQ(rig.answer(), rig.result_text(3, -1));
  EXPECT_EQ(rig.chan->proxy_state.load(), PROXY_MODE_FRAME) << "the first session's claim stays";
  ASSERT_EQ(sessions().size(), 1u);
  const seen_t first = sessions()[0];

  // Relet: shorter changes nothing, longer writes the whole new stop at once.
  std::size_t leases = rig.queue().size();
  // The session runs until its start + 600. Three minutes from now is only now + 180, so the
  // earlier stop is kept and no lease is written, yet the answer is still 0.
  ASSERT_TRUE(rig.send(R"({"seq": 4, "cmd": "relet", "info": {"dev_no": "BMS1", "duration": 3}})"));
  EXPECT_EQ(rig.answer(), rig.result_text(4, 0));
  EXPECT_EQ(sessions()[0].stop, first.stop);
  EXPECT_EQ(rig.queue().size(), leases);
  ASSERT_TRUE(rig.send(R"({"seq": 5, "cmd": "relet", "info": {"dev_no": "BMS1", "duration": 120}})"));
  EXPECT_EQ(rig.answer(), rig.result_text(5, 0));
  // No pass has run since the request, so the clock shows the same second that the relet used.
  const time_t now = static_cast<time_t>(vb::epoch_s());
  EXPECT_EQ(sessions()[0].stop, now + 7200);
  ASSERT_EQ(rig.queue().size(), leases + 1);
  // Unlike the first lease of a session, this one is not limited to 10 minutes.
  EXPECT_EQ(rig.queue().back(), rig.lease("BMS1", now + 7200));
  ASSERT_TRUE(rig.send(R"({"seq": 6, "cmd": "relet", "info": {"dev_no": "PCS7", "duration": 120}})"));
  EXPECT_EQ(rig.answer(), rig.result_text(6, -1));

  // Stop: an unknown device -1; the session's goes in the next pass, with no
  // result answer (the stop came first).
  ASSERT_TRUE(rig.send(R"({"seq": 7, "cmd": "stop", "info": {"dev_no": "PCS7"}})"));
  EXPECT_EQ(rig.answer(), rig.result_text(7, -1));
  // The answer comes at once, but the session stays in the list until the monitor's next pass,
  // which clears it away and writes the stop lease.
  ASSERT_TRUE(rig.send(R"({"seq": 8, "cmd": "stop", "info": {"dev_no": "BMS1"}})"));
  EXPECT_EQ(rig.answer(), rig.result_text(8, 0));
  leases = rig.queue().size();
  rig.pass();
  EXPECT_TRUE(sessions().empty());
  ASSERT_EQ(rig.queue().size(), leases + 1);
  // The time is read after the pass, so the lease carries the second to which the pass moved the
  // clock.
  EXPECT_EQ(rig.queue().back(), rig.lease("BMS1", static_cast<time_t>(vb::epoch_s())));
  EXPECT_EQ(rig.chan->proxy_state.load(), 0);
  EXPECT_EQ(rig.chan2->proxy_state.load(), PROXY_MODE_OTA);
  EXPECT_EQ(rig.platform().count("ProxyFrpc", 300, "SetResp"), 0);
  EXPECT_EQ(rig.platform().count("ProxyFrpc", 0, "LcPost"), 0);
  EXPECT_TRUE(eventually([] { return threads_named("proxyServerMon") == 0; })) << "the monitor ends with the list";
  // The test set this claim itself, so it also takes it back.
  rig.chan2->proxy_state = 0;
}

TEST(FrpcSession, WithoutRunningTheAnswerIsMinusOneInTheFirstPassAfter60Seconds) {
  ASSERT_TRUE(eventually(bridge_ready, std::chrono::seconds(1))) << "the bridges are not built yet";
  SessionRig rig;
  ASSERT_NE(rig.v, nullptr);
  ASSERT_TRUE(rig.send(start_req(9, R"({"protocol": "frame", "channel": {"dev_no": "BMS1"}, "frpc": {}})")));
  ASSERT_TRUE(rig.has_sessions(1));
  const time_t start = sessions()[0].start;
  // A file with another status than "running" must not count as an answer, however long it is
  // there.
  spit(rig.dir("BMS1") + "/info", R"({"status":"starting","remoteIp":"","remotePort":0,"localIp":"","localPort":0})");
  // The clock has not moved since the start, so this is 60 passes and ends exactly on the limit.
  rig.pass(static_cast<int>(start + 60 - vb::epoch_s()));
  ASSERT_EQ(vb::epoch_s(), start + 60);
  // At exactly 60 seconds the session still waits; the limit has to be passed, not just reached.
  EXPECT_EQ(rig.platform().count("ProxyFrpc", 200, "SetResp"), 0);
  ASSERT_EQ(sessions().size(), 1u);
  const std::size_t leases = rig.queue().size();
  // The 61st pass gives up on the session, which is why the stop lease below carries start + 61.
  rig.pass();
  EXPECT_EQ(rig.answer(), rig.result_text(9, -1));
  EXPECT_TRUE(sessions().empty()) << "stopped and removed in the same pass";
  ASSERT_EQ(rig.queue().size(), leases + 1);
  EXPECT_EQ(rig.queue().back(), rig.lease("BMS1", start + 61));
  EXPECT_EQ(rig.chan->proxy_state.load(), 0);
}

TEST(FrpcSession, RunningAnswersHostAndPortThenTheTimeOrTheListenerEndsIt) {
  ASSERT_TRUE(eventually(bridge_ready, std::chrono::seconds(1))) << "the bridges are not built yet";
  SessionRig rig;
  ASSERT_NE(rig.v, nullptr);
  // A one-minute session: the running answer, then code 2 at its end.
  ASSERT_TRUE(rig.send(start_req(21, R"({"protocol": "frame", "duration": 1, "channel": {"dev_no": "BMS1"}, "frpc": {}})")));
  ASSERT_TRUE(rig.has_sessions(1));
  const time_t start = sessions()[0].start;
  // The file is there before the first pass, so that pass, at start + 1, already sends the answer.
  rig.running("BMS1", 6100);
  rig.pass();
  EXPECT_EQ(rig.answer(), std::string(R"({"funcId":"ProxyFrpc", "lcSN":")") + vb::test::cloud::kSn +
                              R"(", "seq" : 21, "result":0, "info":{"host":"127.0.0.1","port":6100}})");
  EXPECT_EQ(sessions()[0].state, FRPC_SERVER_RUNNING);
  // One pass is done, so 59 more bring the clock to start + 60, the session's stop. It is still
  // alive in that second, and the pass after it ends the session.
  rig.pass(static_cast<int>(start + 60 - vb::epoch_s()));
  EXPECT_EQ(rig.platform().count("ProxyFrpc", 200), 0);
  rig.pass();
  EXPECT_EQ(rig.report(), std::string(R"({"funcId":"ProxyFrpc", "lcSN":")") + vb::test::cloud::kSn +
                              R"(", "seq" : 21, "time" : )" + std::to_string(start + 61) +
                              R"(, "info":{"code": 2}})");
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(rig.queue().back(), rig.lease("BMS1", start + 61));
  EXPECT_EQ(rig.platform().count("ProxyFrpc", 0, "SetResp"), 0) << "one result answer per session";

  // An otherport session whose peer refuses: its bridge ends, code 1 in the
  // pass that sees it running.
  int closed_port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding without listening gives a free port number. After close() nothing listens on it, so
    // the bridge's connection is refused.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    closed_port = ntohs(a.sin_port);
    close(fd);
  }
  ASSERT_TRUE(rig.send(start_req(22, R"({"protocol": "otherport", "frpc": {"name": "op", "local_port": )" +
                                         std::to_string(closed_port) + "}}")));
  ASSERT_TRUE(rig.has_sessions(1));
  // Waits for the bridge's own state, not the session's. If the pass ran before the bridge had
  // ended, it would send the answer but not the report.
  ASSERT_TRUE(eventually([] {
    bool ended = false;
    vb::maintenance::frpc_proxy_visit_for_test(
        [&](frpc_server_t &s) { ended = s.trans->state.load() == FRPC_SERVER_STOPED; });
    return ended;
  })) << "the refused peer ends the bridge";
  // The tunnel itself looks healthy. A single pass therefore has to send the answer for "running",
  // notice the ended bridge, report code 1 and remove the session.
  rig.running("op", 6200);
  rig.pass();
  auto m = rig.platform().next("ProxyFrpc", "SetResp");
  ASSERT_TRUE(m);
  EXPECT_NE(m->text.find(R"("seq" : 22, "result":0)"), std::string::npos) << m->text;
  const std::string r = rig.report();
  EXPECT_NE(r.find(R"("seq" : 22, )"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("info":{"code": 1}})"), std::string::npos) << r;
  EXPECT_TRUE(sessions().empty()) << "removed within the pass";
}

// A device on the channel's bus: answers every request with its bytes
// reversed.
struct EchoDevice {
  int fds[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::thread th;
  explicit EchoDevice(channel_t *chan) {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // The channel gets one end of the pair as its open port, and the thread plays the device on
    // the other end.
    chan->s = fds[0];
    th = std::thread([this] {
      while (!stop) {
        pollfd p{fds[1], POLLIN, 0};
        // The wait is limited to 50 ms so that the thread sees the stop flag even when no request
        // comes.
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[512];
        const ssize_t n = read(fds[1], buf, sizeof buf);
        if (n <= 0) return;
        std::string out(reinterpret_cast<char *>(buf), static_cast<std::size_t>(n));
        // Reversed bytes show that the reply was made by the device and is not the request sent
        // back along the way.
        out.assign(out.rbegin(), out.rend());
        if (write(fds[1], out.data(), out.size()) < 0) return;
      }
    });
  }
  ~EchoDevice() {
    // The thread is joined before the descriptors are closed, so it never polls or reads a closed
    // one.
    stop = true;
    th.join();
    close(fds[0]);
    close(fds[1]);
  }
};

TEST(FrpcSession, EndToEndThroughTheLaunchersTunnelInFrameMode) {
  ASSERT_TRUE(eventually(bridge_ready, std::chrono::seconds(1))) << "the bridges are not built yet";
  SessionRig rig;
  ASSERT_NE(rig.v, nullptr);
  EchoDevice dev(rig.chan);
  // The launcher does not see the manual clock. It is told the time at its start and again after
  // the stop, and judges the leases by that.
  vb::test::modbus::PeerProcess launcher(
      {"/usr/bin/python3", kLauncher, "--root", rig.root.dir(), "--now", std::to_string(vb::epoch_s())});
  ASSERT_EQ(launcher.wait_line("ready"), "ready");
  ASSERT_TRUE(rig.send(start_req(31, R"({"protocol": "frame", "channel": {"dev_no": "BMS1", "timeout": 500}, "frpc": {}})")));
  ASSERT_TRUE(rig.has_sessions(1));
  const std::string run = launcher.wait_line("run BMS1 ");
  ASSERT_FALSE(run.empty());
  // The rest of the line after the session's name is the port on which the launcher offers the
  // tunnel.
  const int port = std::stoi(run.substr(std::string("run BMS1 ").size()));
  // The pass must find the report, since no other pass follows that could send the answer.
  ASSERT_TRUE(eventually([&] { return exists(rig.dir("BMS1") + "/info"); }));
  rig.pass();
  EXPECT_EQ(rig.answer(), std::string(R"({"funcId":"ProxyFrpc", "lcSN":")") + vb::test::cloud::kSn +
                              R"(", "seq" : 31, "result":0, "info":{"host":"127.0.0.1","port":)" +
                              std::to_string(port) + "}}");

  // The engineer's side: a request through the tunnel reaches the device.
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  const std::string req = "\x01\x03\x00\x00\x00\x0a";
  ASSERT_EQ(write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  // TCP may deliver the reply in pieces, so they are collected. 50 rounds of 100 ms limit the wait
  // to about 5 seconds if nothing arrives.
  for (int i = 0; i < 50 && got.size() < req.size(); ++i) {
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(c);
  EXPECT_EQ(got, std::string(req.rbegin(), req.rend()));

  ASSERT_TRUE(rig.send(R"({"seq": 32, "cmd": "stop", "info": {"dev_no": "BMS1"}})"));
  EXPECT_EQ(rig.answer(), rig.result_text(32, 0));
  // This pass writes the lease that tells the launcher to stop; the answer above was sent before
  // it.
  rig.pass();
  EXPECT_TRUE(sessions().empty());
  // The lease's stop is the current second, so it counts as over only once the launcher knows the
  // new time.
  ASSERT_TRUE(launcher.send_line("now " + std::to_string(vb::epoch_s())));
  EXPECT_EQ(launcher.wait_line("stopped BMS1", 5000), "stopped BMS1") << "the stop lease ends the tunnel";
  // dev was declared after rig and so is destroyed first, closing its descriptors. The channel
  // must not keep the old number while the rig is taken down.
  rig.chan->s = -1;
}

}  // namespace
}  // namespace vb::test::frpc
