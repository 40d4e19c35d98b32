// IPv4 address text checks.
#pragma once

#include <cjson/cJSON.h>

// True when ip_str is non-NULL, non-empty and a dotted-decimal IPv4 address
// as inet_pton(AF_INET) accepts it.
bool is_valid_ipv4_str(const char *ip_str);

// The item's string when it holds a valid IPv4 address; otherwise logs the
// problem at ERR on the EMS log and returns the constant "0.0.0.0". The
// result lives as long as the item (or for ever, for the constant).
const char *get_cJSON_valid_ip_str(cJSON *ip);
