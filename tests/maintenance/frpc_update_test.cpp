// "FrpcUpdate" end to end: the fake platform sends an encrypted profile
// through mosquitto, the switcher rewrites the service's file, asks the
// test command server for the restart, asks a fake systemctl whether the
// service came up and answers "FrpcResult".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>

#include "cloud/cloud_rig.h"
#include "cloud/maintenance_seams.h"
#include "maintenance/frpc_cut.h"
#include "maintenance/frpc_rig.h"
#include "maintenance/maintenance.h"
#include "support/cmd_server.h"
#include "uaserver/cfg_methods.h"

namespace vb::test::frpc {
namespace {

using vb::test::cloud::PlatformSite;
using vb::test::cloud::SiteRig;

// A directory with a fake systemctl first on PATH while it lives.
struct FakeSystemctl {
  // The path member is optional because the new PATH value contains the directory name, which
  // exists only once the constructor body has run mkdtemp.
  std::string dir;
  std::optional<ScopedEnv> path;
  FakeSystemctl() {
    char tmpl[] = "/tmp/vb-frpc-bin-XXXXXX";
    dir = mkdtemp(tmpl);
    // The script answers by printing two files in the same directory, so answers() can change the
    // service's state in the middle of a test without touching the script. Both branches end in
    // cat and so exit 0 even when the text is "failed": the state is carried by the text, not by
    // the exit code.
    spit(dir + "/systemctl", "#!/bin/sh\ncase \"$1\" in\nstatus) cat " + dir + "/status ;;\nis-active) cat " + dir +
                                 "/active ;;\nesac\n");
    // Without the execute bit the PATH search would pass over this file and find the host's own
    // systemctl.
    chmod((dir + "/systemctl").c_str(), 0755);
    // The status text names the configuration file on the service's command line. This default
    // names the toml file; the ini test replaces it before it starts the switcher.
    answers("  Loaded: loaded\n  CGroup: /system.slice/frpc.service\n   └─12 /usr/bin/frpc -c /etc/frpc.toml\n",
            "active\n");
    const char *old = std::getenv("PATH");
    // The old PATH stays behind the new directory because the script itself needs cat.
    path.emplace("PATH", (dir + ":" + (old != nullptr ? old : "/usr/bin:/bin")).c_str());
  }
  ~FakeSystemctl() { run_capture({"rm", "-rf", dir}); }
  void answers(const std::string &status, const std::string &active) {
    spit(dir + "/status", status);
    spit(dir + "/active", active);
  }
};

// Members are built in the order they are declared, and some depend on it: record is made from
// rec_dir, and cmd takes record. The fake systemctl comes first, so PATH already points to it
// while the others are built.
struct FrpcUpdate : ::testing::Test {
  FakeSystemctl systemctl;
  // mkdtemp writes the name into its argument, so the template must be a writable array; the
  // string copies it before the array goes out of scope.
  std::string rec_dir = [] {
    char tmpl[] = "/tmp/vb-frpc-rec-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  std::string record = rec_dir + "/cmds.jsonl";
  CommandClient cmd{CommandServerOptions{"", record, {}, ""}, "vantor_bridge"};
  PlatformSite site;
  SiteRig rig;
  // A copy of the seams taken before SetUp() installs the maintenance ones. The destructor assigns
  // it back through the returned reference, so the next test doesn't inherit them.
  vb::cloud::maintenance_seams_t saved = vb::cloud::maintenance_seams();
  mqtt_ovra2_var_t *v = nullptr;
  std::string pub;

  // This body runs while site and rig are still alive, so the switcher's state is reset before the
  // things it works on are destroyed.
  ~FrpcUpdate() override {
    vb::maintenance::frpc_cut_reset_for_test();
    vb::cloud::maintenance_seams() = saved;
    run_capture({"rm", "-rf", rec_dir});
  }
  void SetUp() override {
    ASSERT_TRUE(cmd.ready());
    ASSERT_TRUE(site.up());
    // send() and the tests count program log lines, which must not be held back by the level. It
    // also lets the token check at the end of the toml test cover debug lines.
    g_ems_log_level = LOG_DEBUG;
    vb::maintenance::frpc_cut_reset_for_test();
    vb::maintenance::install_maintenance_seams();
    // mkdir makes one level at a time, so each parent stands before its child in the list.
    for (const char *d : {"/app", "/app/config", "/app/config/frpc", "/etc"}) mkdir(rig.root.path(d).c_str(), 0755);
    pub = rig.root.path(FRPC_PUBKEY_FILE);
    // One key pair serves both directions: send() gives the platform this public key to encrypt
    // with, and outcome() opens the report with the private key.
    spit(pub, slurp(keys().pub));
    spit(rig.root.path(FRPC_PRIVKEY_FILE), slurp(keys().priv));
    const std::string sec = rig.root.path(vb::settings::kInstallSecretsFile);
    spit(sec, R"({"frpc_in_addr": "in.example.net", "frpc_out_addr": "out.example.net", "frpc_token": "deftoken"})");
    chmod(sec.c_str(), 0600);
    // Both profiles are complete and "in" is selected by origin 0. Its address, port, method and
    // token equal those in kTomlDotted, so a start finds the toml file already up to date.
    profiles(R"({"origin": 0, "in": {"serverAddr": "in.example.net", "serverPort": 57000, "method": "token",
      "token": "t0"}, "out": {"serverAddr": "out.example.net", "serverPort": 57000, "method": "token", "token": "t0"}})");
    v = rig.in_operation(site.broker);
    ASSERT_NE(v, nullptr);
  }
  void profiles(const std::string &text) { spit(rig.root.path(FRPC_CFG_FILE), text); }
  // frpc_cut_fun with its 3 s pause passed on the clock.
  int start_switcher() {
    int rc = 99;
    // frpc_cut_fun() sleeps on the rig's clock, so it needs a thread of its own while this one
    // moves the time. The clock may advance only once the sleepers are waiting: 3000 ms spent
    // before the sleep begins would leave join() hanging.
    std::thread t([&] { rc = frpc_cut_fun(); });
    EXPECT_TRUE(rig.clk->wait_for_sleepers(2));
    rig.clk->advance(3000);
    t.join();
    return rc;
  }
  // Sends the profile; the acceptance's result.
  int send(int seq, int origin, const std::string &profile) {
    // The log keeps growing over a test, so a later send must wait for the count to rise above
    // this value; waiting for one such line would be satisfied by an earlier profile.
    const int decrypted = rig.log.count(LOG_STREAM_PROGRAM, "Done. Decrypted text");
    EXPECT_TRUE(site.platform->command("frpc " + std::to_string(seq) + " " + std::to_string(origin) + " " + pub +
                                       " " + profile));
    auto m = site.platform->next("FrpcUpdate", "SetResp");
    if (!m) return -100;
    // The acceptance goes first: wait until the handler has decrypted and
    // checked the profile, so that the next tick of the task sees it.
    if (eventually([&] { return rig.log.count(LOG_STREAM_PROGRAM, "Done. Decrypted text") > decrypted; }))
      eventually([&] { return get_frpc_cut()->mark.load() == 1; }, std::chrono::milliseconds(200));
    // The waits above only give the handler time. If they run out, as the one for mark may with a
    // refused profile, the result of the acceptance is still returned.
    JsonPtr j = m->json();
    const cJSON *res = cJSON_GetObjectItem(j.get(), "result");
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "seq")->valueint, seq);
    return res != nullptr ? res->valueint : -100;
  }
  // Ticks the clock (cycle and task) and returns the outcome: result and
  // the decrypted info text; nullopt when none came.
  std::optional<std::pair<int, std::string>> outcome(int seq, int seconds = 4, int limit_ms = 5000) {
    rig.tick(seconds, 2);
    // A missing report is a valid answer here, not a failure: the refusal test expects nullopt and
    // passes a short limit because it has to sit the wait out.
    auto m = site.platform->next("FrpcResult", "LcPost", limit_ms);
    if (!m) return std::nullopt;
    JsonPtr j = m->json();
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "seq")->valueint, seq);
    const cJSON *info = cJSON_GetObjectItem(j.get(), "info");
    // A report without the text gives a null pointer, which must not reach a std::string; it is
    // decrypted as an empty text instead.
    const char *b64 = json_text(info, "frpc");
    return std::make_pair(cJSON_GetObjectItem(j.get(), "result")->valueint,
                          tool_decrypt(keys().priv, b64 != nullptr ? b64 : "", rec_dir));
  }
  // The record is not cleared between steps, so the number is a running total for the test: the
  // toml test sees 1, 1, 2 and 2.
  int restarts() {
    int n = 0;
    for (const auto &c : recorded_commands(record)) n += c == "systemctl restart frpc" ? 1 : 0;
    return n;
  }
};

// The text is laid out to catch a careless rewrite. serverPortX begins with the name of a key that
// changes, spacing and indentation vary, and [log] comes last, so a key appended at the end of the
// file would land in that table.
const char kTomlDotted[] =
    "# the tunnel client\nserverAddr = \"in.example.net\"\n  serverPort=57000\nserverPortX = 9\n"
    "subdomain = \"site42\"\nauth.method = \"token\"\nauth.token = \"t0\"\n[log]\nlevel = \"info\"\n";

TEST_F(FrpcUpdate, TomlProfileIsAppliedRestartedAndReported) {
  const std::string toml = rig.root.path(FRPC_TOML_FILE);
  spit(toml, kTomlDotted);
  ASSERT_EQ(start_switcher(), 0);
  EXPECT_EQ(slurp(toml), kTomlDotted);  // not touched at start
  EXPECT_EQ(rig.log.count(LOG_STREAM_PROGRAM, "frpc cfg is 1 (0 ini, 1 toml)"), 1);

  const std::string p1 = R"({"serverAddr":"new.example.org","serverPort":57001,"method":"token","token":"tk-1"})";
  EXPECT_EQ(send(5, 0, p1), 0);
  auto o = outcome(5);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first, 0);
  // The report repeats only the address and port, not the method or the token.
  EXPECT_EQ(o->second, R"({"serverAddr":"new.example.org","serverPort":57001})");
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(toml_dump(toml),
            "auth.method='token'\nauth.token='tk-1'\nlog.level='info'\nserverAddr='new.example.org'\n"
            "serverPort=57001\nserverPortX=9\nsubdomain='site42'\n");
  // The dump compares parsed keys and values and loses comments, so the raw text is searched for
  // this one.
  EXPECT_NE(slurp(toml).find("# the tunnel client\n"), std::string::npos);
  // The host is the toml's own subdomain joined to the address just applied, site42 and
  // new.example.org. The caller owns the string and must free it.
  char *whole = get_whole_subdomain();
  ASSERT_NE(whole, nullptr);
  EXPECT_STREQ(whole, "https://site42.new.example.org:50080");
  std::free(whole);

  // The same again: no restart, 0.
  EXPECT_EQ(send(6, 0, p1), 0);
  o = outcome(6);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first, 0);
  EXPECT_EQ(restarts(), 1);

  // The service does not come up: -1.
  systemctl.answers("frpc.toml\n", "failed\n");
  EXPECT_EQ(send(7, 0, R"({"serverAddr":"10.1.2.3","serverPort":7000,"method":"token","token":"tk-2"})"), 0);
  o = outcome(7);
  ASSERT_TRUE(o);
  // The restart is requested before the state is read, so the total rises to 2 although the result
  // is -1.
  EXPECT_EQ(o->first, -1);
  EXPECT_EQ(o->second, R"({"serverAddr":"10.1.2.3","serverPort":7000})");
  EXPECT_EQ(restarts(), 2);

  // The service's file is gone: -1, nothing restarted.
  std::remove(toml.c_str());
  // Set back to active so that the -1 below can come only from the missing file. p1 also differs
  // from the profile applied last, so this isn't the case where nothing needs to change.
  systemctl.answers("frpc.toml\n", "active\n");
  EXPECT_EQ(send(8, 0, p1), 0);
  o = outcome(8);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first, -1);
  EXPECT_EQ(restarts(), 2);
  for (const auto &l : rig.log.lines()) {
    EXPECT_EQ(l.text.find("tk-1"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("tk-2"), std::string::npos) << l.text;
  }
}

TEST_F(FrpcUpdate, UnsafeValuesAreRefusedWithNoOutcome) {
  const std::string toml = rig.root.path(FRPC_TOML_FILE);
  spit(toml, kTomlDotted);
  ASSERT_EQ(start_switcher(), 0);
  const char *bad[] = {
      R"({"serverAddr":"a.example","serverPort":1,"method":"token","token":"x\n[proxy]\nname = \"s\""})",
      R"({"serverAddr":"a.example\nlocalPort = 22","serverPort":1,"method":"token","token":"x"})",
      R"({"serverAddr":"a\"b","serverPort":1,"method":"token","token":"x"})",
      R"({"serverAddr":"a.example","serverPort":1,"method":"token"})",
      R"({"serverAddr":"a.example","serverPort":70000,"method":"token","token":"x"})",
  };
  int seq = 20;
  for (const char *p : bad) {
    SCOPED_TRACE(p);
    // The acceptance is sent before the profile is checked, so 0 is returned even for these. The
    // refusal shows only in the missing "FrpcResult", the untouched file and the absent restart.
    EXPECT_EQ(send(++seq, 0, p), 0);
    EXPECT_FALSE(outcome(seq, 2, 300));
  }
  EXPECT_EQ(slurp(toml), kTomlDotted);
  EXPECT_EQ(restarts(), 0);
  // A quote in the token is escaped: the file parses with no new key.
  EXPECT_EQ(send(30, 0, R"({"serverAddr":"a.example","serverPort":1,"method":"m\"","token":"q\" [proxy] x=\"1"})"),
            0);
  auto o = outcome(30);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first, 0);
  // The whole text q" [proxy] x="1 comes back as the value of auth.token, and no proxy table
  // appears.
  EXPECT_EQ(toml_dump(toml),
            "auth.method='m\"'\nauth.token='q\" [proxy] x=\"1'\nlog.level='info'\nserverAddr='a.example'\n"
            "serverPort=1\nserverPortX=9\nsubdomain='site42'\n");
}

TEST_F(FrpcUpdate, OriginTwoSelectsOutAndKeepsItAcrossARestart) {
  spit(rig.root.path(FRPC_TOML_FILE), kTomlDotted);
  ASSERT_EQ(start_switcher(), 0);
  // Origin 2 stores the profile under "out" and makes it the current one; "in" keeps what the
  // fixture wrote.
  EXPECT_EQ(send(9, 2, R"({"serverAddr":"o2.example","serverPort":57003,"method":"token","token":"t3"})"), 0);
  ASSERT_TRUE(outcome(9));
  JsonPtr saved(cJSON_Parse(slurp(rig.root.path(FRPC_CFG_FILE)).c_str()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(cJSON_GetObjectItem(saved.get(), "origin")->valueint, 2);
  EXPECT_STREQ(json_text(cJSON_GetObjectItem(saved.get(), "out"), "serverAddr"), "o2.example");
  EXPECT_STREQ(json_text(cJSON_GetObjectItem(saved.get(), "in"), "serverAddr"), "in.example.net");
  // Dropping the state in memory forces the second start to take the selection from the saved
  // file.
  vb::maintenance::frpc_cut_reset_for_test();
  ASSERT_EQ(start_switcher(), 0);
  // now points into the structure's own array, where element 1 is the "out" profile, so comparing
  // addresses proves which slot was selected.
  EXPECT_EQ(get_frpc_cut()->now, &get_frpc_cut()->frpc_cfg[1]);
  EXPECT_STREQ(get_frpc_cut()->now->addr, "o2.example");

  // A profile file whose "in" lacks its token: the switcher stays stopped.
  vb::maintenance::frpc_cut_reset_for_test();
  profiles(R"({"origin": 0, "in": {"serverAddr": "a", "serverPort": 1, "method": "token"}})");
  EXPECT_EQ(start_switcher(), -1);
  EXPECT_EQ(rig.log.count(LOG_STREAM_PROGRAM, "load frpc cfg fail!!!"), 1);
  // The command is still accepted while the switcher is stopped; only the outcome stays away.
  EXPECT_EQ(send(10, 0, R"({"serverAddr":"a.example","serverPort":1,"method":"token","token":"x"})"), 0);
  rig.tick(2, 1);
  EXPECT_EQ(site.platform->count("FrpcResult", 300), 0);
}

TEST_F(FrpcUpdate, IniServiceIgnoresTheMethod) {
  // This must come before start_switcher(), because the kind of service file is settled at start.
  systemctl.answers("  CGroup: /usr/bin/frpc -c /etc/frpc.ini\n", "active\n");
  const std::string ini = rig.root.path(FRPC_INI_FILE);
  // The extra keys cover the value forms a rewrite must carry over: a leading zero, a negative
  // number, a switch word and a fraction.
  spit(ini, "[common]\nserver_addr = in.example.net\nserver_port = 57000\nprivilege_token = t0\n"
            "retries = 010\noffset = -5\ntls_enable = On\nratio = 1.5\n");
  ASSERT_EQ(start_switcher(), 0);
  // Only the method differs: the file is up to date.
  EXPECT_EQ(send(11, 0, R"({"serverAddr":"in.example.net","serverPort":57000,"method":"oidc","token":"t0"})"), 0);
  auto o = outcome(11);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first, 0);
  EXPECT_EQ(restarts(), 0);
  EXPECT_EQ(send(12, 0, R"({"serverAddr":"n.example","serverPort":57009,"method":"oidc","token":"a\"b"})"), 0);
  o = outcome(12);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first, 0);
  EXPECT_EQ(restarts(), 1);
  // Integers and the switch word stay bare, and 010 keeps its zero instead of becoming 8. Texts
  // and the fraction are written in quotes, with the quote inside the token escaped. No method key
  // is added.
  EXPECT_EQ(ini_dump(ini),
            "common.server_addr=\"n.example\"\ncommon.server_port=57009\ncommon.privilege_token=\"a\\\"b\"\n"
            "common.retries=010\ncommon.offset=-5\ncommon.tls_enable=On\ncommon.ratio=\"1.5\"\n");
}

}  // namespace
}  // namespace vb::test::frpc
