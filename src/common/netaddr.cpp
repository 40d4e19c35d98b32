/*
 * Turns address text from settings into usable values and looks up local endpoints. Text is
 * checked with inet_pton, so host names never count as addresses. get_cJSON_valid_ip_str builds on
 * that check and substitutes a constant, so its callers always receive a printable string. The
 * functions share no mutable state and can be called in any order; the serial port table is
 * constant.
 */
#include "common/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "platform/fsutil.h"
#include "platform/log.h"

namespace {

constexpr uint16_t kDefaultPort = 8080;

}  // namespace

// Each address here is 9 characters, 10 bytes with its NUL, which is all that callers of
// is_virtual_device_and_to_dup must provide; a longer one would overrun their buffers.
const uart_to_udp_t uart_to_udp[UART_TO_UDP_COUNT] = {
    {"RS485_1", "127.0.0.1", 12000}, {"RS485_2", "127.0.0.1", 12001}, {"RS485_3", "127.0.0.1", 12002},
    {"RS485_4", "127.0.0.1", 12003}, {"RS485_5", "127.0.0.1", 12004}, {"RS485_10", "127.0.0.1", 12100},
};

bool is_valid_ipv4_str(const char *ip_str) {
  if (ip_str == nullptr || *ip_str == '\0') return false;
  in_addr addr{};
  return inet_pton(AF_INET, ip_str, &addr) == 1;
}

const char *get_cJSON_valid_ip_str(cJSON *ip) {
  const char *s = cJSON_GetStringValue(ip);
  if (s == nullptr || *s == '\0') {
    EMS_LOG(LOG_ERR, "the cJSON ip addr is invalid (NULL or empty)");
    return "0.0.0.0";
  }
  if (!is_valid_ipv4_str(s)) {
    EMS_LOG(LOG_ERR, "the cJSON ip str is invalid: %s", s);
    return "0.0.0.0";
  }
  return s;
}

void parse_host_port(const char *URL, char **host, uint16_t *port) {
  if (URL == nullptr || host == nullptr || port == nullptr) return;
  const char *colon = std::strchr(URL, ':');
  if (colon == nullptr) {
    *host = strdup(URL);
    *port = kDefaultPort;
    return;
  }
  *host = strndup(URL, static_cast<size_t>(colon - URL));
  // strtol, unlike atoi, is defined for numbers that do not fit; both stop
  // at the first character that is not a digit and give 0 for none.
  *port = static_cast<uint16_t>(std::strtol(colon + 1, nullptr, 10));
}

int get_localip(const char *eth_name, char *local_ip_addr) {
  if (eth_name == nullptr || local_ip_addr == nullptr) return -1;
  ifreq ifr{};
  // A longer name would be cut and name another interface.
  if (std::strlen(eth_name) >= sizeof ifr.ifr_name) return -1;
  std::strcpy(ifr.ifr_name, eth_name);
  ifr.ifr_addr.sa_family = AF_INET;
  // The socket carries no traffic; the ioctl only needs a descriptor of the address family.
  vb::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return -1;
  if (ioctl(s.get(), SIOCGIFADDR, &ifr) != 0) return -1;
  if (ifr.ifr_addr.sa_family != AF_INET) return -1;
  sockaddr_in sin{};
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  if (inet_ntop(AF_INET, &sin.sin_addr, local_ip_addr, INET_ADDRSTRLEN) == nullptr) return -1;
  return 0;
}

int is_virtual_device_and_to_dup(const char *info, char *map_ip) {
  if (info == nullptr || map_ip == nullptr) return 0;
  for (const uart_to_udp_t &row : uart_to_udp) {
    if (std::strcmp(info, row.port_name) == 0) {
      std::strcpy(map_ip, row.ip);
      return row.udp_port;
    }
  }
  return 0;
}

std::vector<std::string> address_list(const char *text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string cur;
  for (const char *p = text;; ++p) {
    // The terminating NUL counts as a separator, so the last address is stored before the loop
    // ends. Empty pieces are dropped: "a, b" gives "a" and "b".
    if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return out;
}
