// IPv4 address text checks, host and port splitting, interface addresses and
// the serial ports that are relayed through local UDP endpoints.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <vector>

// True when ip_str is non-NULL, non-empty and a dotted-decimal IPv4 address
// as inet_pton(AF_INET) accepts it.
bool is_valid_ipv4_str(const char *ip_str);

// The addresses of a setting's text, separated by commas or blanks (an
// allow-list of peers); none for NULL or blank text.
std::vector<std::string> address_list(const char *text);

// The item's string when it holds a valid IPv4 address; otherwise logs the
// problem at ERR on the EMS log and returns the constant "0.0.0.0". The
// result lives as long as the item (or for ever, for the constant).
const char *get_cJSON_valid_ip_str(cJSON *ip);

// Splits "host:port" at its first ':'. *host becomes a new copy (malloc'd,
// the caller frees it with free()) of the text before the colon, *port the
// decimal number after it, converted like atoi (text that is not a number
// gives 0; the value is cut to 16 bits). Without a colon the whole text is
// the host and the port is 8080. A NULL URL (or output pointer) leaves the
// outputs untouched; when the copy cannot be allocated *host is NULL.
void parse_host_port(const char *URL, char **host, uint16_t *port);

// Writes the IPv4 address of the interface eth_name (at most 15 characters)
// as dotted text into local_ip_addr (at least 16 bytes). 0, or -1 when an
// argument is NULL, the name is too long, the interface has no IPv4 address
// or the query fails.
int get_localip(const char *eth_name, char *local_ip_addr);

// One serial port whose traffic goes to a local UDP endpoint instead.
struct uart_to_udp_t {
  const char *port_name;
  const char *ip;
  uint16_t udp_port;
};
inline constexpr int UART_TO_UDP_COUNT = 6;
extern const uart_to_udp_t uart_to_udp[UART_TO_UDP_COUNT];

// Looks the port name up in uart_to_udp (exact, case-sensitive). On a match
// copies the address into map_ip (at least 10 bytes) and returns the UDP
// port; 0 when the name is not in the table or an argument is NULL.
int is_virtual_device_and_to_dup(const char *info, char *map_ip);
