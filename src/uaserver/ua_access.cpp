#include "uaserver/ua_access.h"

#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/log.h"

namespace vb::uaserver {
namespace {

namespace ua = vb::ua;
using vb::settings::ua_login_rights;

struct MethodRule {
  Role role = Role::admin;
  bool peer = false;
};

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<ua::NodeId, MethodRule> methods;
  std::unordered_set<ua::NodeId> peer_variables;
};

Registry &registry() {
  static Registry r;
  return r;
}

bool is_peer_variable(const ua::NodeId &id) {
  Registry &r = registry();
  std::shared_lock lk(r.mu);
  return r.peer_variables.count(id) != 0;
}

MethodRule method_rule(const ua::NodeId &id) {
  Registry &r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.methods.find(id);
  return it == r.methods.end() ? MethodRule{} : it->second;
}

// Whether the login may write this variable.
bool may_write(const ua_login_rights &r, const ua::Node &node) {
  const bool op = r.role >= Role::operator_;
  if (op == r.peer) return op;  // the same answer for every variable
  return is_peer_variable(node.id) ? r.peer : op;
}

}  // namespace

void set_method_role(const ua::NodeId &method, Role role, bool peer) {
  Registry &r = registry();
  std::unique_lock lk(r.mu);
  r.methods[method] = MethodRule{role, peer};
}

void set_peer_variable(const ua::NodeId &variable) {
  Registry &r = registry();
  std::unique_lock lk(r.mu);
  r.peer_variables.insert(variable);
}

UaAccess::UaAccess(vb::settings::ua_accounts_t accounts, std::string serial)
    : accounts_(std::move(accounts)), serial_(std::move(serial)) {}

ua::StatusCode UaAccess::check_user(const std::string &user, const std::string &password) const {
  const int i = vb::settings::ua_login_index(user);
  // An unknown name is compared too, so that the answer takes as long.
  const std::string &expected = user == "user" ? serial_ : vb::settings::ua_password_of(accounts_, user);
  const bool match = vb::settings::ua_secret_equal(password, expected);
  if (i >= 0 && match) return ua::status::Good;
  // Only a known login is named: a password typed into the name field
  // must not reach the log.
  EMS_LOG(LOG_NOTICE, "OPC UA login refused: %s", i >= 0 ? vb::settings::kUaLogins[i] : "unknown user name");
  return ua::status::BadUserAccessDenied;
}

uint8_t UaAccess::user_access_level(const ua::SessionInfo &session, const ua::Node &node) const {
  uint8_t level = node.variable->access_level;
  if (session.internal || (level & (ua::access::current_write | ua::access::history_write)) == 0) return level;
  if (!may_write(vb::settings::ua_rights_of(accounts_, session.user_name), node))
    level &= static_cast<uint8_t>(~(ua::access::current_write | ua::access::history_write));
  return level;
}

bool UaAccess::user_executable(const ua::SessionInfo &session, const ua::Node &method) const {
  if (!method.executable) return false;
  if (session.internal) return true;
  const ua_login_rights r = vb::settings::ua_rights_of(accounts_, session.user_name);
  const MethodRule rule = method_rule(method.id);
  return r.role >= rule.role || (rule.peer && r.peer);
}

void UaAccess::denied(const ua::SessionInfo &session, const ua::Node &node, const char *what) const {
  const ua_login_rights r = vb::settings::ua_rights_of(accounts_, session.user_name);
  EMS_LOG(LOG_NOTICE, "OPC UA %s of %s refused to %s (role %s%s)", what != nullptr ? what : "operation",
          node.id.to_string().c_str(), session.user_name.empty() ? "-" : session.user_name.c_str(),
          vb::settings::ua_role_name(r.role), r.peer ? ", peer" : "");
}

}  // namespace vb::uaserver
