/*
 * Loads the OPC UA logins, their rights and the server port from a private JSON file over built-in
 * values, and answers questions about them. Each take_ function checks one part and leaves the
 * built-in value in place when that part is absent or malformed, so one bad key does not discard
 * the others. The result is cached on first use under a mutex; ua_accounts hands out copies, and a
 * changed file is noticed only through reload_ua_accounts. The rest finds the SSH known-hosts path
 * and compares secrets in constant time.
 */
#include "settings/ua_accounts.h"

#include <pwd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/json.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/private_file.h"

namespace vb::settings {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxPasswordBytes = 256;

std::mutex &cache_mu() {
  static std::mutex m;
  return m;
}
// Empty until the first load. Callers must hold cache_mu() while they use the returned reference.
std::optional<ua_accounts_t> &cache() {
  static std::optional<ua_accounts_t> c;
  return c;
}

// The file's text (see read_private_file); messages name the accounts file.
std::optional<std::string> read_accounts_file(const std::string &path, bool &missing) {
  return read_private_file(path, "OPC UA accounts", "built-in accounts and port in use", kMaxFileBytes, missing);
}

// A password key: a non-empty string of printable characters, bounded.
void take_password(const cJSON *root, const char *key, const std::string &path, std::string &out) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, key);
  if (item == nullptr) return;
  const char *s = cJSON_GetStringValue(item);
  const std::size_t len = s != nullptr ? std::strlen(s) : 0;
  if (s == nullptr || len == 0 || len > kMaxPasswordBytes) {
    EMS_LOG(LOG_ERR, "OPC UA accounts %s: \"%s\" must be a text of 1 to %zu bytes; the built-in value is kept",
            path.c_str(), key, kMaxPasswordBytes);
    return;
  }
  out = s;
}

bool role_of_name(const char *name, ua_role &out) {
  for (ua_role r : {ua_role::viewer, ua_role::operator_, ua_role::admin}) {
    if (std::strcmp(name, ua_role_name(r)) == 0) {
      out = r;
      return true;
    }
  }
  return false;
}

// Changes only the logins the "roles" object names. Each entry is judged as a whole, and an
// unknown or malformed one is logged and skipped while the rest still apply.
void take_rights(const cJSON *root, const std::string &path, ua_accounts_t &a) {
  const cJSON *roles = cJSON_GetObjectItemCaseSensitive(root, "roles");
  if (roles == nullptr) return;
  if (!cJSON_IsObject(roles)) {
    EMS_LOG(LOG_ERR, "OPC UA accounts %s: \"roles\" is not an object; the built-in roles are kept", path.c_str());
    return;
  }
  for (const cJSON *entry = roles->child; entry != nullptr; entry = entry->next) {
    const int i = ua_login_index(entry->string != nullptr ? entry->string : "");
    if (i < 0) {
      EMS_LOG(LOG_ERR, "OPC UA accounts %s: \"roles\" names the unknown login \"%s\"; only admin, host, smu and user exist",
              path.c_str(), entry->string != nullptr ? entry->string : "");
      continue;
    }
    if (!cJSON_IsObject(entry)) {
      EMS_LOG(LOG_ERR, "OPC UA accounts %s: the rights of %s are not an object; its built-in rights are kept",
              path.c_str(), kUaLogins[i]);
      continue;
    }
    // Works on a copy that starts from the current rights, so an entry with only "peer" keeps its
    // role, and an entry with a valid role but a bad "peer" changes neither.
    ua_login_rights r = a.rights[i];
    bool ok = true;
    if (const cJSON *role = cJSON_GetObjectItemCaseSensitive(entry, "role"); role != nullptr) {
      const char *name = cJSON_GetStringValue(role);
      ok = name != nullptr && role_of_name(name, r.role);
    }
    // ok is tested first so that a good "peer" cannot hide a bad "role".
    if (const cJSON *peer = cJSON_GetObjectItemCaseSensitive(entry, "peer"); ok && peer != nullptr) {
      ok = cJSON_IsBool(peer);
      r.peer = cJSON_IsTrue(peer);
    }
    if (!ok) {
      EMS_LOG(LOG_ERR,
              "OPC UA accounts %s: the rights of %s need \"role\" viewer, operator or admin and \"peer\" true or "
              "false; its built-in rights are kept",
              path.c_str(), kUaLogins[i]);
      continue;
    }
    a.rights[i] = r;
  }
  // Checked after the loop, on the final rights, so it warns once however the entries were
  // ordered. The wider rights stay in force.
  const ua_login_rights &user = a.rights[3];
  if (user.role != ua_role::viewer || user.peer)
    EMS_LOG(LOG_WARNING,
            "OPC UA accounts %s: the login user, whose password is the board serial number, has more than the "
            "viewer's rights",
            path.c_str());
}

void take_port(const cJSON *root, const std::string &path, ua_accounts_t &a) {
  const cJSON *port = cJSON_GetObjectItemCaseSensitive(root, "port");
  if (port == nullptr) return;
  // A value that is not a number becomes -1 and fails the range test like any bad port.
  const double v = cJSON_IsNumber(port) ? port->valuedouble : -1;
  // The range tests come first, so the cast to int is only reached by values that fit. The cast
  // drops the fraction: 4840.5 becomes 4840, differs from v and is refused.
  if (v < 1 || v > 65535 || v != static_cast<double>(static_cast<int>(v))) {
    EMS_LOG(LOG_ERR, "OPC UA accounts %s: \"port\" must be a whole number from 1 to 65535; port %u is kept",
            path.c_str(), static_cast<unsigned>(a.port));
    return;
  }
  a.port = static_cast<uint16_t>(v);
}

}  // namespace

const char *ua_role_name(ua_role r) {
  switch (r) {
    case ua_role::viewer: return "viewer";
    case ua_role::operator_: return "operator";
    case ua_role::admin: return "admin";
  }
  return "viewer";
}

int ua_login_index(std::string_view user) {
  for (std::size_t i = 0; i < kUaLogins.size(); ++i)
    if (user == kUaLogins[i]) return static_cast<int>(i);
  return -1;
}

// An unknown login gets default-constructed rights rather than an error.
ua_login_rights ua_rights_of(const ua_accounts_t &a, std::string_view user) {
  const int i = ua_login_index(user);
  return i < 0 ? ua_login_rights{} : a.rights[static_cast<std::size_t>(i)];
}

// admin and smu fall back to the shared password while their own is empty; host uses the shared
// one directly. Other names, "user" included, give an empty text, which ua_secret_equal never
// accepts. The reference points into a or to the static empty string, so it must not outlive a.
const std::string &ua_password_of(const ua_accounts_t &a, std::string_view user) {
  static const std::string none;
  if (user == "admin") return a.admin_password.empty() ? a.password : a.admin_password;
  if (user == "smu") return a.smu_password.empty() ? a.password : a.smu_password;
  if (user == "host") return a.password;
  return none;
}

// Compares the password in effect, so an admin without a password of its own is listed whenever
// the shared one is still the default. The result looks like "admin, host", or is empty when no
// login matches.
std::string ua_logins_on_default_password(const ua_accounts_t &a) {
  std::string out;
  for (const char *login : {"admin", "host", "smu"}) {
    if (ua_password_of(a, login) != kUaDefaultPassword) continue;
    if (!out.empty()) out += ", ";
    out += login;
  }
  return out;
}

bool ua_admin_on_default_password(const ua_accounts_t &a) { return ua_password_of(a, "admin") == kUaDefaultPassword; }

ua_accounts_t load_ua_accounts(const std::string &path) {
  ua_accounts_t a;
  bool missing = false;
  const std::optional<std::string> text = read_accounts_file(path, missing);
  // An absent file and a refused one both end here with the built-in values; only the refused one
  // has been logged.
  if (!text || missing) return a;
  JsonPtr root(json_parse_string_with_comments(text->c_str()));
  if (!root || !cJSON_IsObject(root.get())) {
    EMS_LOG(LOG_ERR, "OPC UA accounts %s is not a JSON object: the file is ignored, built-in accounts and port in use",
            path.c_str());
    return a;
  }
  take_password(root.get(), "password", path, a.password);
  take_password(root.get(), "admin_password", path, a.admin_password);
  take_password(root.get(), "smu_password", path, a.smu_password);
  take_password(root.get(), "ssh_password", path, a.ssh_password);
  take_rights(root.get(), path, a);
  take_port(root.get(), path, a);
  return a;
}

// The first load runs with the lock held, so threads arriving together wait for one load instead
// of each reading the file.
ua_accounts_t ua_accounts() {
  std::lock_guard lk(cache_mu());
  if (!cache()) cache() = load_ua_accounts(vb_path(kUaAccountsFile));
  return *cache();
}

ua_accounts_t reload_ua_accounts() {
  // Reads the file before taking the lock, so other threads can go on using the old accounts until
  // the new ones are stored.
  ua_accounts_t a = load_ua_accounts(vb_path(kUaAccountsFile));
  std::lock_guard lk(cache_mu());
  cache() = a;
  return a;
}

// The reference from ua_password_of points into the temporary copy of the accounts; returning by
// value copies the text before that temporary is destroyed.
std::string ua_peer_password() { return ua_password_of(ua_accounts(), "host"); }

std::string ua_ssh_password() { return ua_accounts().ssh_password; }

// Tries the environment override, then HOME, then the home directory of the effective user's
// passwd entry. Gives an empty string when none of them names a directory.
std::string ssh_known_hosts_file() {
  if (const char *env = std::getenv("VANTOR_SSH_KNOWN_HOSTS"); env != nullptr && env[0] != '\0') return env;
  const char *home = std::getenv("HOME");
  std::string dir = home != nullptr ? home : "";
  if (dir.empty()) {
    struct passwd pw {};
    struct passwd *found = nullptr;
    char buf[4096];
    // pw_dir points into buf, so it is copied into dir before buf goes out of scope.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr)
      dir = found->pw_dir;
  }
  if (dir.empty()) return std::string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes are gone by now: "/home/op//" gives "/home/op/.ssh/known_hosts". A home of
  // "/" is replaced by an empty text to avoid a double slash at the start.
  return (dir == "/" ? std::string() : dir) + "/.ssh/known_hosts";
}

bool ua_secret_equal(std::string_view given, std::string_view expected) {
  // Digests of both: equal lengths, so the comparison takes the same time
  // whatever the texts are.
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  // A failed digest counts as a mismatch, so an error can never let a secret through.
  if (EVP_Digest(given.data(), given.size(), a, &na, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(expected.data(), expected.size(), b, &nb, EVP_sha256(), nullptr) != 1 || na != nb)
    return false;
  const bool same = CRYPTO_memcmp(a, b, na) == 0;
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(b, sizeof b);
  // An empty expected secret matches nothing, not even an empty input, so a login without a
  // password cannot be entered with a blank one.
  return same && !expected.empty();
}

}  // namespace vb::settings
