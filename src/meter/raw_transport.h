// The raw-Ethernet group transport: a named channel over a packet socket of
// EtherType 0x8110 on the controller's interface. A frame is broadcast to
// ff:ff:ff:ff:ff:ff and carries the channel's name, a payload and an 8-bit
// sum; a receiver keeps the intact frames of its own name only. No
// connection, no acknowledgement, no retransmission.
//
// Frame: the Ethernet header (14 bytes), then the body: a length byte
// ((N + 41 + P) mod 256), the name (N bytes), 40 fill bytes 0xFF, the
// payload length (P mod 256), the payload, the sum of all body bytes
// before it. A receiver accepts bodies of at most 257 bytes (N + P <= 214).
//
// One thread reads a handle; sends may come from other threads as long as
// their owner serializes them (the send buffer is shared).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "meter/meter_sharing.h"

inline constexpr uint16_t RAW_ETHER_TYPE = 0x8110;
inline constexpr int RAW_FRAME_MAX = 1514;
inline constexpr int RAW_PAYLOAD_MAX = 1400;
inline constexpr int RAW_NAME_MAX = 63;

struct RAW_SOCK {
  std::string ifname;
  int sock = -1;
  std::atomic<int> len{0};  // of the last frame sent or received
  std::string channel_name;
  uint8_t smac_hex[6] = {};
  uint8_t dmac_hex[6] = {};
  uint8_t send_buffer[RAW_FRAME_MAX] = {};
  uint8_t rcv_buffer[RAW_FRAME_MAX] = {};
};

// Opens the channel named channel_name on the interface; nullptr (logged)
// when a name is missing or too long, or the socket cannot be had.
RAW_SOCK *protocol_Init(const char *ifname, const char *channel_name);
// Frames and broadcasts one payload (cut to what a frame holds); 0, or -1
// for a missing handle or a failed send.
int send_protocol_data(RAW_SOCK *raw, const uint8_t *data, int len);
// Waits (at most 1 s) for one frame; 0 with its payload in out (room for
// RAW_PAYLOAD_MAX bytes) and its length in *len when it is an intact frame
// of this channel from another interface, else -1.
int read_protocol_data(RAW_SOCK *raw, uint8_t *out, int *len);

// "%02x-%02x-%02x-%02x-%02x-%02x" into out (18 bytes at least).
void mac_hex2mac_string(const uint8_t mac[6], char *out);
// Text with ':' or '-' between the bytes, or 12 plain hex digits; 0, or -1.
int mac_string2mac_hex(const char *text, uint8_t mac[6]);
// The interface's MAC as text (18 bytes at least); 0, or -1.
int get_local_macaddr(const char *ifname, char *out);
// The 8-bit sum of len bytes; 0 for nullptr.
uint8_t csum(const uint8_t *p, int len);
// SO_RCVTIMEO or SO_SNDTIMEO; 0, or -1 (logged).
int set_socket_timeout_val(int sock, int option, int sec, int usec);
int set_socket_nonblocking(int fd);

namespace vb::meter {

// What opens the packet socket: the descriptor (or -1, logged) and the
// interface's MAC. The system's opens AF_PACKET raw frames of 0x8110 bound
// to the interface with a 1 s receive timeout and drops the first frame;
// tests install one on a datagram socketpair.
using raw_opener = std::function<int(const char *ifname, uint8_t mac[6])>;
void set_raw_opener(raw_opener opener);  // empty: the system's

// The body of a frame of channel name carrying payload; its length, or 0
// when the name is longer than RAW_NAME_MAX. The payload is cut to
// RAW_PAYLOAD_MAX and to what keeps the body within 1500 bytes.
std::size_t raw_build_body(const std::string &name, const uint8_t *payload, std::size_t len, uint8_t *body);
// Whether a received frame (header included) is an intact frame of channel
// name not sent from own_mac; then its payload's offset and length.
bool raw_accept_frame(const uint8_t *frame, std::size_t len, const std::string &name, const uint8_t own_mac[6],
                      std::size_t *payload_at, std::size_t *payload_len);

}  // namespace vb::meter
