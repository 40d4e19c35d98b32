#include "common/netaddr.h"

#include <arpa/inet.h>

#include "platform/log.h"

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
