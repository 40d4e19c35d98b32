/*
 * Carries one operator command to another controller's agent over OPC UA and brings back its text
 * answer. agent_device_cmd drives the path: it looks the member up in the discovery, refuses this
 * controller itself, builds the URL, connects, calls the method once and frees the client whatever
 * the outcome. The lc_ functions below are its steps and work on a cli_opcua_option that only
 * borrows its texts, so these must outlive the connect. The client is created per command and no
 * connection is kept between calls.
 */
#include "group/agent_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ua_types.h"
#include "group/group.h"
#include "group/lc_discovery.h"
#include "group/member_devices.h"
#include "group/wire_fields.h"
#include "opcua/ua_status.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "settings/ua_accounts.h"

namespace ua = vb::ua;

namespace {

using vb::group::wire::shown;

// A fixed-size field's text up to its first NUL.
std::string field_text(const char *field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// The first option that fails ends the loop, so the later ones keep the system's values. With all
// four set, a silent peer is given up after about 10 + 4 x 15 = 70 s.
void enable_keepalive(int fd) {
  struct opt {
    int level, name, value;
  };
  static constexpr opt kOptions[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPCNT, 4},
      {IPPROTO_TCP, TCP_KEEPIDLE, 10},
      {IPPROTO_TCP, TCP_KEEPINTVL, 15},
  };
  for (const opt &o : kOptions) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
      EMS_LOG(LOG_ERR, "Error, failed to enable keepalive option for %d: %s", fd, std::strerror(errno));
      return;
    }
  }
}

// "lcAgentSet" of the agent's "Advance": 0, *reply as agent_device_cmd
// describes it; -1 on a Bad call.
int call_agent(UA_Client *client, const std::string &sn, const char *command, char **reply) {
  // The order is the method's argument order. A null command is sent as an empty string, since
  // std::string cannot be built from nullptr.
  const std::vector<ua::Variant> input{ua::Variant::scalar(sn),
                                       ua::Variant::scalar(std::string(command != nullptr ? command : "")),
                                       ua::Variant::scalar(vb::group::disc_self_ipaddr())};
  std::vector<ua::Variant> output;
  const ua::StatusCode s =
      client->call(ua_user_string_2_node_id("Advance"), ua_user_string_2_node_id("lcAgentSet"), input, output);
  if (s != ua::status::Good) {
    EMS_LOG(LOG_ERR, "Error, failed to call LC OPC-UA method: %s", std::string(ua::status_name(s)).c_str());
    return -1;
  }
  const std::string *text = vb::group::first_string_output(output);
  if (text == nullptr || text->empty()) return 0;
  // The text belongs to output, which ends with this function, so the caller needs its own copy.
  // If the allocation fails the result is still 0: the agent has already taken the call, and -1
  // would report it as failed.
  char *copy = vb::malloc_text(*text);
  if (copy == nullptr) return 0;
  EMS_LOG(LOG_ERR, "lcAgentSet has replied: %s", copy);
  if (reply != nullptr)
    *reply = copy;
  else
    std::free(copy);
  return 0;
}

}  // namespace

void lc_opcua_option_default(cli_opcua_option *loo) {
  if (loo == nullptr) return;
  // Per thread: a caller on another thread never sees these change under it.
  thread_local std::string url, password;
  url = "opc.tcp://127.0.0.1:" + std::to_string(vb::group::member_port(eLC_TYPE_LC));
  password = vb::settings::ua_peer_password();
  loo->uaurl = url.c_str();
  loo->username = "host";
  loo->passwd = password.c_str();
}

void lc_opcua_option_setname(cli_opcua_option *loo, const char *uaurl) {
  if (loo != nullptr && uaurl != nullptr) loo->uaurl = uaurl;
}

UA_Client *lc_connect_opcua(cli_opcua_option *loo) {
  if (loo == nullptr || loo->uaurl == nullptr) {
    EMS_LOG(LOG_ERR, "Failed to create new UA client.");
    return nullptr;
  }
  const bool login = loo->username != nullptr && loo->username[0] != '\0' && loo->passwd != nullptr &&
                     loo->passwd[0] != '\0';
  UA_Client *client = login ? ua_connect_opcua_secure(loo->uaurl, loo->username, loo->passwd)
                            : ua_connect_opcua_ps(loo->uaurl, nullptr, nullptr);
  if (client != nullptr) enable_keepalive(client->socket());
  return client;
}

void lc_client_free(void *uacli) { ua_client_delete(static_cast<UA_Client *>(uacli)); }

int lc_client_closed(void *uacli, int *errorp) {
  // Set before the early returns, so a result of 1 can come with *errorp 0.
  if (errorp != nullptr) *errorp = 0;
  if (uacli == nullptr) return 1;
  const auto *client = static_cast<const UA_Client *>(uacli);
  const int fd = client->socket();
  if (fd < 0) {
    EMS_LOG(LOG_ERR, "Error, invalid TCP socket for OPC-UA Client: %d", fd);
    return 1;
  }
  // Tested before SO_ERROR is read: on this return a pending error stays in the socket, uncleared.
  if (client->connection_status() != ua::status::Good) return 1;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    EMS_LOG(LOG_ERR, "Error, failed to get socket %d error: %s", fd, std::strerror(errno));
    return 1;
  }
  if (errorp != nullptr) *errorp = err;
  // Other errors show up once. With ECONNRESET pending, this call returns 0 and puts it in
  // *errorp; the next one reads 0 unless a new error has arrived or the connection status has
  // changed.
  if (err == EPIPE) return 1;
  if (err != 0) EMS_LOG(LOG_ERR, "Error, OPC-UA client socket %d has error: %d", fd, err);
  return 0;
}

namespace vb::group {

int agent_device_cmd(const char *devno, const char *command, char **reply) {
  disc_devinfo_t row{};
  if (devno == nullptr || disc_member_row(devno, &row) != 0 || row.ipaddr[0] == '\0') {
    EMS_LOG(LOG_ERR, "Device with 编号 IP not found: %s", shown(devno).c_str());
    return -1;
  }
  const std::string sn = field_text(row.sn, sizeof row.sn);
  // Compared by serial number, not address, and before any connection is made.
  if (sn == disc_self_sn()) {
    EMS_LOG(LOG_ERR, "Cannot send command to LC self-device: %s", shown(sn.c_str()).c_str());
    return -1;
  }
  // The address is what an announcement said: only a dotted IPv4 address
  // other than 0.0.0.0 goes into the URL.
  const std::string ip = field_text(row.ipaddr, sizeof row.ipaddr);
  if (!member_has_address(ip.c_str())) {
    EMS_LOG(LOG_ERR, "Error, LC device %s announced no valid IP address: %s", shown(devno).c_str(),
            shown(ip.c_str()).c_str());
    return -1;
  }
  char url[128];
  std::snprintf(url, sizeof url, "opc.tcp://%s:%u", ip.c_str(), static_cast<unsigned>(member_port(eLC_TYPE_LC)));
  cli_opcua_option loo{};
  // Defaults first: called after lc_opcua_option_setname, this would put the loopback URL back.
  lc_opcua_option_default(&loo);
  lc_opcua_option_setname(&loo, url);
  UA_Client *client = lc_connect_opcua(&loo);
  if (client == nullptr) {
    EMS_LOG(LOG_ERR, "Error, failed to connect %s", url);
    return -1;
  }
  // A reply is a separate heap copy, so it stays valid after the client is freed.
  const int result = call_agent(client, sn, command, reply);
  lc_client_free(client);
  return result;
}

}  // namespace vb::group
