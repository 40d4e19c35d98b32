// The OPC UA accounts file of a test's scratch root: admin's own password,
// so that the methods refused on the factory password run, or none (the
// built-in password). The accounts are read again at both ends, and the
// memory of logged refusals is cleared.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "settings/ua_accounts.h"
#include "support/test_support.h"
#include "uaserver/ua_methods.h"

namespace vb::test {

inline constexpr const char *kAdminPassword = "Test-Admin-Pw-31";

class AccountsFile {
 public:
  explicit AccountsFile(const TempRoot &root, bool own_admin_password = true)
      : path_(root.path(vb::settings::kUaAccountsFile)), own_(own_admin_password) {
    if (own_) {
      spit(path_, std::string(R"({"admin_password": ")") + kAdminPassword + "\"}\n");
      EXPECT_EQ(::chmod(path_.c_str(), 0600), 0);
    }
    vb::settings::reload_ua_accounts();
    vb::uaserver::forget_factory_password_refusals();
  }
  ~AccountsFile() {
    if (own_) std::remove(path_.c_str());
    vb::settings::reload_ua_accounts();
    vb::uaserver::forget_factory_password_refusals();
  }
  AccountsFile(const AccountsFile &) = delete;
  AccountsFile &operator=(const AccountsFile &) = delete;

  // The password login user logs in with (serial: the board serial number
  // of the server's accounts).
  std::string password_of(const std::string &user, const std::string &serial) const {
    if (user == "user") return serial;
    if (user == "admin" && own_) return kAdminPassword;
    return vb::settings::kUaDefaultPassword;
  }

 private:
  std::string path_;
  bool own_;
};

}  // namespace vb::test
