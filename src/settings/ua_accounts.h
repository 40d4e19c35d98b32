// The OPC UA server's logins and rights, and its port: the file
// "/app/config/ua_accounts.json" (owner-only, mode 0600), read, never
// written, by the program:
//
//   {
//     "password": "...",        admin, host and smu; host's is the group's
//                               peer password, the same on every controller
//                               of a group
//     "admin_password": "...",  optional, admin's own
//     "smu_password": "...",    optional, smu's own
//     "ssh_password": "...",    optional, root's on the members over SSH: the
//                               group's SSH password, the same on every
//                               controller of a group (a master pulls member
//                               files with it); built-in: the factory password
//     "roles": {                optional, per login; a missing key keeps
//       "host": {"role": "operator", "peer": true}, ...   the login's default
//     },
//     "port": 4840              optional
//   }
//
// Logins: admin, host, smu and user; user's password is the board serial
// number, never this file's. Roles: viewer (browse, read, history, events,
// read-only methods), operator (also writes variables, operational methods),
// admin (everything); the peer right lets a login write the variables that
// only a master controller writes ("EmsHeartbeat"). Defaults: admin admin,
// host operator with the peer right, smu operator, user viewer.
//
// A file that others may read or write, or one that is not a JSON object,
// is ignored as a whole (logged as an error); a key with a wrong value keeps
// its built-in value (logged). Passwords are never logged.
//
// The members' SSH host keys are checked against a known-hosts file (the
// OpenSSH format): the environment variable VANTOR_SSH_KNOWN_HOSTS names it;
// unset or empty, it is the program user's own ~/.ssh/known_hosts. A member
// whose key is not there is refused; no key is ever added on first use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vb::settings {

inline constexpr const char *kUaAccountsFile = "/app/config/ua_accounts.json";
// The shared password of a controller fresh from the factory: nine lower-case
// letters and digits, public, to be changed on site.
inline constexpr const char *kUaDefaultPassword = "vb2026sms";
inline constexpr uint16_t kUaDefaultPort = 4840;

// Ordered: a role includes the rights of those below it.
enum class ua_role : int { viewer = 0, operator_ = 1, admin = 2 };

// "viewer", "operator", "admin".
const char *ua_role_name(ua_role r);

// The four logins, in this order.
inline constexpr std::array<const char *, 4> kUaLogins = {"admin", "host", "smu", "user"};

struct ua_login_rights {
  ua_role role = ua_role::viewer;
  bool peer = false;
};

struct ua_accounts_t {
  std::string password = kUaDefaultPassword;  // admin, host and smu
  std::string admin_password;                 // "" = password
  std::string smu_password;                   // "" = password
  std::string ssh_password = kUaDefaultPassword;  // root's on the members (SSH)
  std::array<ua_login_rights, 4> rights{{{ua_role::admin, false},
                                          {ua_role::operator_, true},
                                          {ua_role::operator_, false},
                                          {ua_role::viewer, false}}};
  uint16_t port = kUaDefaultPort;
};

// Index of a login in kUaLogins, -1 for any other name.
int ua_login_index(std::string_view user);
// The rights of a login; viewer without the peer right for any other name.
ua_login_rights ua_rights_of(const ua_accounts_t &a, std::string_view user);
// The password of admin, host or smu; "" for any other name (user's is the
// serial number, which this file does not hold).
const std::string &ua_password_of(const ua_accounts_t &a, std::string_view user);
// The logins among admin, host and smu whose password is the built-in one,
// joined by ", " ("" when none).
std::string ua_logins_on_default_password(const ua_accounts_t &a);
// Whether admin's password (admin_password when set, else password) is the
// built-in one: a controller fresh from the factory, whose admin anyone may
// log in as.
bool ua_admin_on_default_password(const ua_accounts_t &a);

// Reads the file at path (as given). A missing file gives the built-ins.
ua_accounts_t load_ua_accounts(const std::string &path);
// The accounts of vb_path(kUaAccountsFile), read at the first call.
ua_accounts_t ua_accounts();
// Reads the file again and keeps what it gives for ua_accounts().
ua_accounts_t reload_ua_accounts();
// The group's peer password: host's, for the OPC UA clients that log in
// to peer controllers.
std::string ua_peer_password();

// The group's SSH password: root's on the members, for the master's file
// synchronisation.
std::string ua_ssh_password();
// The known-hosts file the members' SSH host keys are checked against:
// VANTOR_SSH_KNOWN_HOSTS, else "<home>/.ssh/known_hosts" of the program's
// user (HOME, else the password database; "" when neither gives a home).
std::string ssh_known_hosts_file();

// Compares two secrets in a time that tells nothing of where they differ
// or how long the expected one is.
bool ua_secret_equal(std::string_view given, std::string_view expected);

}  // namespace vb::settings
