// The service's TOML and INI files and the profile file, judged by
// Python's tomllib and configparser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "maintenance/frpc_cut.h"
#include "maintenance/frpc_rig.h"
#include "uaserver/cfg_methods.h"

namespace vb::test::frpc {
namespace {

// Checks how the tunnel client's settings are read, rewritten and saved in TOML, INI and a JSON
// profile file. The tests write a starting text or call the writer, then look at the outcome from
// several sides: the raw text for layout, toml_dump or ini_dump for what an independent parser
// sees, and the reader under test for the round trip. Refusals are judged by return code and, for
// TOML, by the logged message as well.
const char kToml[] =
    "# tunnel client\n"
    "serverAddr = \"old.example.net\"\n"
    "  serverPort=7000\n"
    "serverPortX   =   \"keep me\"\n"
    "subdomain = \"site42\"\n"
    "auth.method = \"token\"\n"
    "auth.token = \"old-token\"\n"
    "\n"
    "loginFailExit=false\n"
    "[log]\n"
    "  # level of the client's log\n"
    "level = \"info\"\n"
    "maxDays=3\n"
    "[[proxies]]\n"
    "name = \"ssh\"\n"
    "localPort = 22\n";

// Starts from a zeroed struct, and snprintf bounded by sizeof cuts an overlong value to its array
// while still terminating it.
frpc_cfgi_t profile(const char *addr, int port, const char *method, const char *token) {
  frpc_cfgi_t c = {};
  std::snprintf(c.addr, sizeof(c.addr), "%s", addr);
  c.port = port;
  std::snprintf(c.method, sizeof(c.method), "%s", method);
  std::snprintf(c.token, sizeof(c.token), "%s", token);
  return c;
}

// Declaration order matters: r has to be built first, because the initialisers of both paths call
// it. googletest makes a new fixture object for each test, so the paths are set afresh every time.
struct FrpcFiles : ::testing::Test {
  FrpcRoot r;
  std::string toml = r.path(FRPC_TOML_FILE);
  std::string ini = r.path(FRPC_INI_FILE);
};

TEST_F(FrpcFiles, TomlRewriteSetsTheFourValuesAndKeepsTheRest) {
  spit(toml, kToml);
  // Set before the rewrite, so that the stat further down can show the update kept the file's
  // mode.
  chmod(toml.c_str(), 0640);
  const frpc_cfgi_t c = profile("new.example.org", 57001, "token", "t-1");
  ASSERT_EQ(update_frpc_cfg_toml(&c, toml.c_str()), 0);
  // The dump is sorted and flattened with dots, so the auth and log tables appear as auth.method
  // and log.level; False is Python's spelling.
  EXPECT_EQ(toml_dump(toml),
            "auth.method='token'\nauth.token='t-1'\nlog.level='info'\nlog.maxDays=3\nloginFailExit=False\n"
            "proxies=[{'name': 'ssh', 'localPort': 22}]\nserverAddr='new.example.org'\nserverPort=57001\n"
            "serverPortX='keep me'\nsubdomain='site42'\n");
  const std::string text = slurp(toml);
  for (const char *kept : {"# tunnel client\n", "\n\n", "[log]\n", "  # level of the client's log\n", "[[proxies]]\n"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  // The input line was indented and had no spaces around its equals sign; the rewritten one starts
  // at column one with the key padded. The next check guards against prefix matching: serverPortX
  // must keep its own value when serverPort is set.
  EXPECT_NE(text.find("\nserverPort                     = 57001\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nserverPortX                    = \"keep me\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nauth.token                     = \"t-1\"\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(toml.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Takes no path, yet its result joins subdomain from the file with the serverAddr just written.
  // The port in the URL is 50080, not the serverPort of 57001. The caller frees the string.
  char *whole = get_whole_subdomain();
  ASSERT_NE(whole, nullptr);
  EXPECT_STREQ(whole, "https://site42.new.example.org:50080");
  std::free(whole);

  frpc_cfgi_t back = {};
  ASSERT_EQ(read_frpc_cfg_toml(&back, toml.c_str(), 0), 0);
  EXPECT_TRUE(is_frpc_cfg_same(&back, &c));
}

TEST_F(FrpcFiles, TomlValuesAreEscapedSoNoKeyIsAdded) {
  // Written without escaping, the third token would close its string and open a [proxy] table, and
  // the fourth would add a localPort line and hide the leftover quote behind a # comment.
  const char *tokens[] = {"a\"b", "back\\slash", "q\"\n[proxy]\nname=\"x", "x\" \nlocalPort = 22 #"};
  for (const char *t : tokens) {
    SCOPED_TRACE(t);
    spit(toml, kToml);
    const frpc_cfgi_t c = profile("new.example.org", 1, "m\"x", t);
    ASSERT_EQ(update_frpc_cfg_toml(&c, toml.c_str()), 0);
    const std::string dump = toml_dump(toml);
    // rfind with position 0 can match only at the start, so this asks whether the dump begins with
    // ERR.
    EXPECT_EQ(dump.rfind("ERR", 0), std::string::npos) << dump;
    EXPECT_EQ(dump.find("proxy="), std::string::npos) << dump;
    frpc_cfgi_t back = {};
    ASSERT_EQ(read_frpc_cfg_toml(&back, toml.c_str(), 0), 0);
    EXPECT_STREQ(back.token, t);
    EXPECT_STREQ(back.method, "m\"x");
  }
}

TEST_F(FrpcFiles, TomlReadRefusesWhatLacksAValue) {
  struct Case {
    const char *text;
    const char *message;
  };
  // Each text has one defect, and the message must name it. The auth table may come from an [auth]
  // header or from dotted keys; a value of the wrong type is refused like an absent one.
  const Case cases[] = {
      {"serverPort = 1\n[auth]\nmethod = \"t\"\ntoken = \"x\"\n", "cannot read serverAddr"},
      {"serverAddr = \"a\"\nserverPort = \"1\"\n[auth]\nmethod = \"t\"\ntoken = \"x\"\n", "cannot read serverPort"},
      {"serverAddr = \"a\"\nserverPort = 1\n", "missing auth"},
      {"serverAddr = \"a\"\nserverPort = 1\nauth.method = 3\nauth.token = \"x\"\n", "cannot read auth.method"},
      {"serverAddr = \"a\"\nserverPort = 1\nauth.method = \"t\"\n", "cannot read auth.token"},
      {"serverAddr = = \"a\"\n", "cannot parse, reason: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    spit(toml, c.text);
    // Without this, messages from earlier cases would add to the count of exactly one.
    r.log.clear();
    frpc_cfgi_t back = {};
    EXPECT_EQ(read_frpc_cfg_toml(&back, toml.c_str(), 0), -1);
    EXPECT_EQ(r.log.count(LOG_STREAM_PROGRAM, c.message), 1);
  }
  std::remove(toml.c_str());
  frpc_cfgi_t back = {};
  EXPECT_EQ(read_frpc_cfg_toml(&back, toml.c_str(), 0), -1);
  // Counted before the update below runs on the same absent file, so the single message belongs to
  // the read.
  EXPECT_EQ(r.log.count(LOG_STREAM_PROGRAM, "cannot open file for r: "), 1);
  EXPECT_EQ(update_frpc_cfg_toml(&back, toml.c_str()), -1);
}

TEST_F(FrpcFiles, IniReadTakesDefaultsAndPortBases) {
  struct Case {
    const char *text;
    int origin;
    frpc_cfgi_t want;
  };
  // An empty [common] is enough: port, method and token fall back to defaults, and origin picks
  // the default address. Section and key names match in any letter case. The port follows C
  // prefixes: 0x1F90 is 4096 + 3840 + 144 = 8080, and 010 is octal 8.
  const Case cases[] = {
      {"[common]\n", 0, profile("in.example.net", 57000, "token", "deftoken")},
      {"[common]\n", 1, profile("out.example.net", 57000, "token", "deftoken")},
      {"[COMMON]\nServer_Addr = h.example\nserver_port = 0x1F90\nMETHOD = oidc\nprivilege_token = p\n", 0,
       profile("h.example", 8080, "oidc", "p")},
      {"[common]\nserver_port = 010\n", 1, profile("out.example.net", 8, "token", "deftoken")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    spit(ini, c.text);
    frpc_cfgi_t back = {};
    ASSERT_EQ(read_frpc_cfg_ini(&back, ini.c_str(), c.origin), 0);
    EXPECT_STREQ(back.addr, c.want.addr);
    EXPECT_EQ(back.port, c.want.port);
    EXPECT_STREQ(back.method, c.want.method);
    EXPECT_STREQ(back.token, c.want.token);
  }
  // Defaults stand in for absent keys, not for an absent file.
  std::remove(ini.c_str());
  frpc_cfgi_t back = {};
  EXPECT_EQ(read_frpc_cfg_ini(&back, ini.c_str(), 0), -1);
}

TEST_F(FrpcFiles, IniDumpQuotesByValue) {
  spit(ini,
       "; the tunnel client\n[common]\nserver_addr = old\nserver_port = 7000\nmethod = token\n"
       "Retries = 010\noffset = -5\ntls_enable = On\nratio = 1.5\nname = ab\"cd\n[ssh]\ntype = tcp\n"
       "local_port = 22\n");
  // The method given here must not reach the file, which keeps its own "token"; address, port and
  // token do.
  const frpc_cfgi_t c = profile("new.example.org", 57002, "ignored-method", "tok\"en\\x");
  ASSERT_EQ(update_frpc_cfg_ini(&c, ini.c_str()), 0);
  const std::string text = slurp(ini);
  // Integers and On stay bare, with 010 keeping its leading zero, while 1.5 and other text are
  // quoted, with quotes and backslashes escaped. Retries comes out in lower case.
  for (const char *line : {"\n[common]\n", "\nretries                        = 010\n",
                           "\noffset                         = -5\n", "\ntls_enable                     = On\n",
                           "\nratio                          = \"1.5\"\n", "\nname                           = \"ab\\\"cd\"\n",
                           "\nserver_port                    = 57002\n",
                           "\nprivilege_token                = \"tok\\\"en\\\\x\"\n", "\n[ssh]\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("ignored-method"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  // privilege_token was not in the input, so it is added at the end of [common], ahead of [ssh],
  // while existing keys hold their places.
  EXPECT_EQ(ini_dump(ini),
            "common.server_addr=\"new.example.org\"\ncommon.server_port=57002\ncommon.method=\"token\"\n"
            "common.retries=010\ncommon.offset=-5\ncommon.tls_enable=On\ncommon.ratio=\"1.5\"\n"
            "common.name=\"ab\\\"cd\"\ncommon.privilege_token=\"tok\\\"en\\\\x\"\nssh.type=\"tcp\"\nssh.local_port=22\n");
}

TEST_F(FrpcFiles, ProfileFileRoundTripAndRefusal) {
  const std::string path = r.path(FRPC_CFG_FILE);
  const frpc_cfgi_t cfg[2] = {profile("in.example", 1, "token", "ti"), profile("out.example", 2, "token", "to")};
  ASSERT_EQ(save_frpc_cfg(cfg, 2, path.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The profile file carries both tokens, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = slurp(path);
  const char *order[] = {"\"origin\"", "\"in\"", "\"serverAddr\"", "\"serverPort\"", "\"method\"", "\"token\"", "\"out\""};
  // Each search starts where the last key was found, so the keys must appear in this order, not
  // merely exist.
  std::size_t at = 0;
  for (const char *k : order) {
    const std::size_t p = text.find(k, at);
    ASSERT_NE(p, std::string::npos) << k;
    at = p;
  }
  EXPECT_NE(text.find("\n\t"), std::string::npos);  // formatted
  frpc_cut_t *cut = get_frpc_cut();
  ASSERT_EQ(load_frpc_cfg(cut, path.c_str()), 0);
  // origin counts from 1 here: the 2 passed to save comes back and makes now point at frpc_cfg[1],
  // the "out" profile.
  EXPECT_EQ(cut->origin, 2);
  EXPECT_EQ(cut->now, &cut->frpc_cfg[1]);
  EXPECT_TRUE(is_frpc_cfg_same(&cut->frpc_cfg[0], &cfg[0]));

  struct Case {
    const char *text;
    int rc;
  };
  // A profile lacking its token key fails the load, but wrongly typed serverAddr and serverPort
  // values are accepted, and so is a file with no "in" or origin at all.
  const Case cases[] = {
      {R"({"origin": 0, "in": {"serverAddr": "a", "serverPort": 1, "method": "token"}})", -1},
      {R"({"origin": 0, "in": {"serverAddr": 5, "serverPort": "x", "method": "token", "token": "t"}})", 0},
      {R"({"out": {"serverAddr": "o", "serverPort": 3, "method": "token", "token": "t"}})", 0},
      {"not json", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    spit(path, c.text);
    EXPECT_EQ(load_frpc_cfg(cut, path.c_str()), c.rc);
  }
  // The last good one: "in" empty, origin 0.
  EXPECT_EQ(cut->origin, 0);
  // The same cut is reused throughout, so these values also show that the failed "not json" load
  // left the third case's result in place.
  EXPECT_STREQ(cut->frpc_cfg[0].addr, "");
  EXPECT_STREQ(cut->frpc_cfg[1].addr, "o");
}

}  // namespace
}  // namespace vb::test::frpc
