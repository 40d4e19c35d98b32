// Installation settings that are secrets or name the maker's servers, in
// "/app/config/install_secrets.json" (a JSON object, comments allowed; owner
// only, mode 0600; read, never written, by the program):
//
//   {
//     "cloud_broker_host": "...",  the cloud platform's broker, used where a
//                                  cloud client's settings name no "host"
//     "cloud_password": "...",     the cloud login's password where they name
//                                  no "pass"
//     "frpc_in_addr": "...",       the domestic ("in") and overseas ("out")
//     "frpc_out_addr": "...",      reverse-proxy servers: defaults where the
//     "frpc_token": "...",         tunnel client's INI file names none, with
//                                  the servers' token
//     "frpc_key_passphrase": "..." pass phrase of the reverse-proxy private
//                                  key "/app/config/frpc/private_key.pem"
//     "frpc_proxy_server_addr": "...", the remote-access sessions' default
//     "frpc_proxy_token": "...",   reverse-proxy server and its privilege
//                                  token, where the platform names none
//     "frpc_proxy_admin_user": "...", the session client's admin account
//     "frpc_proxy_admin_pwd": "..."   (user "brelox" when none is set)
//   }
//
// Nothing is built in: a missing key is empty (a cloud client without a host
// of its own then does not connect, and says so). A file that others may
// read or write, or one that is not a JSON object, is ignored as a whole
// (logged as an error). Values are never logged.
#pragma once

#include <string>

namespace vb::settings {

inline constexpr const char *kInstallSecretsFile = "/app/config/install_secrets.json";
inline constexpr const char *kFrpcInAddrKey = "frpc_in_addr";
inline constexpr const char *kFrpcOutAddrKey = "frpc_out_addr";
inline constexpr const char *kFrpcTokenKey = "frpc_token";
inline constexpr const char *kFrpcKeyPassphraseKey = "frpc_key_passphrase";
inline constexpr const char *kFrpcProxyServerAddrKey = "frpc_proxy_server_addr";
inline constexpr const char *kFrpcProxyTokenKey = "frpc_proxy_token";
inline constexpr const char *kFrpcProxyAdminUserKey = "frpc_proxy_admin_user";
inline constexpr const char *kFrpcProxyAdminPwdKey = "frpc_proxy_admin_pwd";
inline constexpr const char *kFrpcProxyAdminUserDefault = "brelox";

// The text of a key of the file ("" when the file or the key is missing or
// the value is not a text). The file is read on every call.
std::string install_secret(const char *key);

}  // namespace vb::settings
