// The OPC UA accounts file: built-ins without it, its own passwords, rights
// and port, the whole file ignored when others may read it or it is not
// JSON, a wrong key ignored alone, and no password ever in the log.
#include "settings/ua_accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/test_support.h"

namespace {

using vb::settings::ua_accounts_t;
using vb::settings::ua_role;
using vb::test::spit;
using vb::test::TempRoot;

// The defaults are the answers the built-ins give, so a case spells out only what its file
// changes. The three passwords have no default and must be listed first, because aggregate
// initialisation fills members in order and leaves the rest at their initialisers.
struct Expect {
  std::string admin, host, smu;
  uint16_t port = 4840;
  // admin, host, smu, user: role and peer right.
  std::vector<std::pair<ua_role, bool>> rights{
      {ua_role::admin, false}, {ua_role::operator_, true}, {ua_role::operator_, false}, {ua_role::viewer, false}};
  std::string ssh = vb::settings::kUaDefaultPassword;  // the members' root over SSH
};

struct Case {
  // Also becomes the test's name, so two cases must still differ once punctuation and spaces have
  // turned into underscores.
  const char *what;
  std::optional<std::string> file;  // none: no file
  mode_t mode;
  Expect expect;
  // An empty list is a check of its own: the load may then write no error line at all.
  std::vector<std::string> errors;  // texts each found in an error line
};

const std::string kDef = vb::settings::kUaDefaultPassword;
// Three cases share this text and differ only in file mode, so a change in the outcome can only
// come from the mode. Its // line also requires the parser to accept comments.
const std::string kOwnFile =
    R"({"password": "Site-Pw-77", "admin_password": "Adm1n-Pw-9", "port": 4850,
        // smu only reads on this site
        "roles": {"smu": {"role": "viewer"}, "admin": {"peer": true}}})";

// In the last case port 70000 exceeds 65535 and would wrap to 4464 in a uint16_t, so it has to be
// refused and not narrowed. The valid smu entry beside the wrong ones still applies: smu becomes
// admin with the peer right, while host and user keep their built-in rights.
const Case kCases[] = {
    {"no file", std::nullopt, 0600, {kDef, kDef, kDef}, {}},
    {"own passwords, rights and port", kOwnFile, 0600,
     {"Adm1n-Pw-9", "Site-Pw-77", "Site-Pw-77", 4850,
      {{ua_role::admin, true}, {ua_role::operator_, true}, {ua_role::viewer, false}, {ua_role::viewer, false}}},
     {}},
    {"the group's SSH password", R"({"password": "Site-Pw-77", "ssh_password": "Ssh-Pw-31"})", 0600,
     {"Site-Pw-77", "Site-Pw-77", "Site-Pw-77", 4840,
      {{ua_role::admin, false}, {ua_role::operator_, true}, {ua_role::operator_, false}, {ua_role::viewer, false}},
      "Ssh-Pw-31"},
     {}},
    {"smu's own password", R"({"password": "Site-Pw-77", "smu_password": "Smu-Pw-5"})", 0600,
     {"Site-Pw-77", "Site-Pw-77", "Smu-Pw-5"}, {}},
    {"readable by others", kOwnFile, 0644, {kDef, kDef, kDef}, {"must be 0600", "ignored"}},
    {"readable by the group", kOwnFile, 0640, {kDef, kDef, kDef}, {"must be 0600", "ignored"}},
    {"not JSON", R"({"password": "Site-Pw-77", )", 0600, {kDef, kDef, kDef}, {"not a JSON object", "ignored"}},
    {"not an object", R"(["Site-Pw-77"])", 0600, {kDef, kDef, kDef}, {"not a JSON object"}},
    {"wrong values keep their built-ins", R"({"password": "", "admin_password": 5, "port": 70000, "ssh_password": "",
        "roles": {"host": {"role": "root"}, "guest": {"role": "admin"}, "smu": {"role": "admin", "peer": true},
                  "user": {"peer": "yes"}}})",
     0600,
     {kDef, kDef, kDef, 4840,
      {{ua_role::admin, false}, {ua_role::operator_, true}, {ua_role::admin, true}, {ua_role::viewer, false}}},
     {"\"password\" must be", "\"admin_password\" must be", "\"port\" must be", "\"ssh_password\" must be",
      "rights of host",
      "unknown login \"guest\"", "rights of user"}},
};

class UaAccountsFile : public ::testing::TestWithParam<Case> {};

TEST_P(UaAccountsFile, Gives) {
  const Case &c = GetParam();
  TempRoot root;
  // Capturing starts before the reload, otherwise the lines written while the file is read would
  // be missed.
  vb::LogCapture log;
  const std::string path = root.path(vb::settings::kUaAccountsFile);
  if (c.file) {
    spit(path, *c.file);
    // An explicit chmod gives the exact mode whatever the umask is. If it failed, the permission
    // cases would prove nothing, so the test stops here.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
  }
  // The reload also sets what the calls without an account argument answer from, so
  // ua_peer_password and ua_ssh_password below check that state and not just the returned copy.
  const ua_accounts_t a = vb::settings::reload_ua_accounts();
  EXPECT_EQ(vb::settings::ua_password_of(a, "admin"), c.expect.admin);
  EXPECT_EQ(vb::settings::ua_password_of(a, "host"), c.expect.host);
  EXPECT_EQ(vb::settings::ua_password_of(a, "smu"), c.expect.smu);
  EXPECT_EQ(vb::settings::ua_password_of(a, "user"), "") << "user's password is the serial number";
  EXPECT_EQ(vb::settings::ua_peer_password(), c.expect.host) << "the clients' peer password is host's";
  EXPECT_EQ(a.port, c.expect.port);
  EXPECT_EQ(a.ssh_password, c.expect.ssh);
  EXPECT_EQ(vb::settings::ua_ssh_password(), c.expect.ssh);
  // The expected rights are matched by position, so they must follow the order of kUaLogins and
  // have an entry for each login.
  for (std::size_t i = 0; i < vb::settings::kUaLogins.size(); ++i) {
    const auto r = vb::settings::ua_rights_of(a, vb::settings::kUaLogins[i]);
    EXPECT_EQ(r.role, c.expect.rights[i].first) << vb::settings::kUaLogins[i];
    EXPECT_EQ(r.peer, c.expect.rights[i].second) << vb::settings::kUaLogins[i];
  }
  int errors = 0;
  for (const vb::LogLine &l : log.lines(vb::LOG_STREAM_PROGRAM)) {
    // The mask strips the facility bits, leaving the bare severity to compare.
    if ((l.priority & LOG_PRIMASK) == LOG_ERR) ++errors;
    // Each captured program line is searched, not just the errors, and for all the passwords,
    // whichever of them the case uses.
    for (const char *secret : {"Site-Pw-77", "Adm1n-Pw-9", "Smu-Pw-5", "Ssh-Pw-31", vb::settings::kUaDefaultPassword})
      EXPECT_EQ(l.text.find(secret), std::string::npos) << "a password in the log: " << l.text;
  }
  for (const std::string &e : c.errors) EXPECT_GE(log.count(vb::LOG_STREAM_PROGRAM, e), 1) << e;
  if (c.errors.empty()) {
    EXPECT_EQ(errors, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UaAccountsFile, ::testing::ValuesIn(kCases), [](const auto &info) {
  std::string n;
  // For example "not JSON" becomes "not_JSON". The cast matters because isalnum is undefined for
  // negative char values.
  for (const char *p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

// One record is taken through the states in turn, so each step builds on the assignments before
// it. user is not listed, as its password is not the shared one.
TEST(UaAccounts, DefaultPasswordLoginsAreNamed) {
  ua_accounts_t a;
  EXPECT_EQ(vb::settings::ua_logins_on_default_password(a), "admin, host, smu");
  EXPECT_TRUE(vb::settings::ua_admin_on_default_password(a));
  a.admin_password = "Adm1n-Pw-9";
  EXPECT_EQ(vb::settings::ua_logins_on_default_password(a), "host, smu");
  EXPECT_FALSE(vb::settings::ua_admin_on_default_password(a)) << "admin's own password, the group's the default";
  a.password = "Site-Pw-77";
  EXPECT_EQ(vb::settings::ua_logins_on_default_password(a), "");
  // An empty admin password means admin falls back to the shared one, which is no longer the
  // default at this point.
  a.admin_password.clear();
  EXPECT_FALSE(vb::settings::ua_admin_on_default_password(a)) << "admin on the shared password, not the default";
  a.admin_password = kDef;
  EXPECT_TRUE(vb::settings::ua_admin_on_default_password(a)) << "the default written as admin's own";
}

// The members' host keys: the file the environment names, else the user's own.
TEST(UaAccounts, KnownHostsFile) {
  struct Row {
    const char *setting, *home, *expect;
  } rows[] = {
      {"/etc/vantor/members_known_hosts", "/root", "/etc/vantor/members_known_hosts"},
      {nullptr, "/home/ems", "/home/ems/.ssh/known_hosts"},
      {"", "/home/ems/", "/home/ems/.ssh/known_hosts"},
      {nullptr, "/", "/.ssh/known_hosts"},
  };
  // An empty setting counts as unset, and a home that ends in a slash does not get a second one.
  for (const Row &r : rows) {
    vb::test::ScopedEnv setting("VANTOR_SSH_KNOWN_HOSTS", r.setting);
    vb::test::ScopedEnv home("HOME", r.home);
    EXPECT_EQ(vb::settings::ssh_known_hosts_file(), r.expect) << (r.setting ? r.setting : "(unset)") << " " << r.home;
  }
  // With both variables gone the answer depends on the account running the test, so only its form
  // can be checked.
  vb::test::ScopedEnv setting("VANTOR_SSH_KNOWN_HOSTS", nullptr);
  vb::test::ScopedEnv home("HOME", nullptr);
  const std::string from_passwd = vb::settings::ssh_known_hosts_file();
  EXPECT_TRUE(from_passwd.empty() || from_passwd.ends_with("/.ssh/known_hosts")) << from_passwd;
}

// An empty expected password matches nothing, not even an empty input, so a login without a
// password set cannot be entered by leaving the field blank.
TEST(UaAccounts, SecretComparison) {
  struct Row {
    const char *given, *expected;
    bool equal;
  } rows[] = {
      {"vb2026sms", "vb2026sms", true}, {"vb2026smt", "vb2026sms", false}, {"vb2026sm", "vb2026sms", false},
      {"vb2026sms ", "vb2026sms", false}, {"", "", false},                {"x", "", false},
  };
  for (const Row &r : rows)
    EXPECT_EQ(vb::settings::ua_secret_equal(r.given, r.expected), r.equal) << r.given << " / " << r.expected;
  // The explicit length keeps the bytes after the zero. A comparison that stopped at the zero
  // would see "ab" on both sides and call them equal.
  const std::string with_zero("ab\0c", 4);
  EXPECT_FALSE(vb::settings::ua_secret_equal(std::string("ab\0d", 4), with_zero));
}

}  // namespace
