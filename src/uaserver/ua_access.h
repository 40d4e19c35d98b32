// Logins and rights of the controller's OPC UA server: no anonymous
// sessions; the four logins admin, host, smu and user with the roles and
// the peer right of settings/ua_accounts.h.
//
// What a role may do:
//   - every login browses, reads, reads history and receives events;
//   - writing a variable needs the operator role, except the variables set
//     with set_peer_variable ("EmsHeartbeat": one write makes this
//     controller a slave for good), which need the peer right whatever the
//     role;
//   - calling a method needs the role set with set_method_role (admin for a
//     method never set), or the peer right where the method allows it.
//
// The node builders register their methods and peer variables while the
// address space is built; the server thread reads the registry.
#pragma once

#include <memory>
#include <string>

#include "opcua/ua_server.h"
#include "settings/ua_accounts.h"

namespace vb::uaserver {

using Role = vb::settings::ua_role;

// The role a method needs; peer: a login with the peer right may call it
// too. A method never set needs admin.
void set_method_role(const vb::ua::NodeId &method, Role role, bool peer = false);
// A variable only logins with the peer right may write.
void set_peer_variable(const vb::ua::NodeId &variable);

class UaAccess final : public vb::ua::AccessControl {
 public:
  // serial: the board serial number, the password of "user" ("" refuses it).
  UaAccess(vb::settings::ua_accounts_t accounts, std::string serial);

  bool allow_anonymous() const override { return false; }
  vb::ua::StatusCode check_user(const std::string &user, const std::string &password) const override;
  uint8_t user_access_level(const vb::ua::SessionInfo &session, const vb::ua::Node &node) const override;
  bool user_executable(const vb::ua::SessionInfo &session, const vb::ua::Node &method) const override;
  void denied(const vb::ua::SessionInfo &session, const vb::ua::Node &node, const char *what) const override;

 private:
  vb::settings::ua_accounts_t accounts_;
  std::string serial_;
};

}  // namespace vb::uaserver
