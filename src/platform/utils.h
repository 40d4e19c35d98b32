// Stand-in for the maker's utility library: keyed tables, whole files,
// clocks and timers, CRC-16, Base64, board identity, growable text, bit sets
// and port names. Every subsystem uses it; it calls nothing of ours but the
// root prefix, the clock and the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

// ---- string-keyed table of pointers -------------------------------------
// An empty table is a NULL head. Keys are copied (at most 127 bytes); the
// stored pointers belong to the caller. No locking.
inline constexpr int HASH_INTPTR_KEY_MAX = 127;

struct hash_intptr_entry_t {
  const char *key;  // copy of the key, NUL-terminated after keylen bytes
  int keylen;
  void *ptr;
};
struct hash_intptr_t;

// >= 0 stored; -1 bad argument or key too long; -2 key already present; -3 out of memory.
int hash_intptr_addptr(hash_intptr_t **head, const void *key, int keylen, void *ptr);
// 0 and *out set when present; -1 when not.
int hash_intptr_findptr(hash_intptr_t *head, const void *key, int keylen, void **out);
// 0 when an entry was unlinked, -1 when none; the head becomes NULL with the last entry.
int hash_intptr_remove(hash_intptr_t **head, const void *key, int keylen);
// Calls cb(entry, index, arg) for every entry in insertion order, index from
// 0; a negative return stops the walk. Returns the number of calls made.
typedef int (*hash_intptr_iter_cb)(hash_intptr_entry_t *entry, int index, void *arg);
int hash_intptr_iter(hash_intptr_t **head, hash_intptr_iter_cb cb, void *arg);
// Drops every entry (not the stored pointers); the head becomes NULL.
int hash_intptr_removeall(hash_intptr_t **head);
int hash_intptr_count(hash_intptr_t *head);

// A new NUL-terminated copy of exactly the bytes of text (malloc'd, the
// caller frees it with free()), or NULL when memory runs out.
namespace vb {
char *malloc_text(std::string_view text);
}  // namespace vb

// ---- whole files ----------------------------------------------------------
// A new NUL-terminated copy of the whole file (malloc'd; the caller frees
// it), or NULL when it cannot be read.
char *read_file_data(const char *path);
// Replaces the file with exactly these bytes, atomically (see fsutil.h): 0
// on success, non-zero on failure.
int write_file_data(const char *path, const char *data, int len);
// MD5 as 32 lower-case hexadecimal digits and a terminator (out has at least
// 33 bytes). Of len bytes: true on success. Of a file's bytes: 0, -1 when the
// file cannot be opened (errno set), -2 when it cannot be read.
namespace vb {
bool md5_hex_bytes(const void *data, size_t len, char out[33]);
int md5_hex_file(const char *path, char out[33]);
}  // namespace vb
// 0 when the file's MD5 equals the hexadecimal digest (either case), else non-zero.
int check_md5sum_file(const char *path, const char *md5);

// ---- clocks, timeouts, timers --------------------------------------------
// Monotonic milliseconds; callers only subtract readings.
uint64_t clock_get_ms(void);
// Milliseconds since the Unix epoch.
int64_t get_time_stamp_ms(void);
// Non-zero when now - *last >= period (seconds), and then *last = now. A
// *last of 0 fires at once.
int check_timeout_second(int64_t now, int64_t *last, int64_t period);
// A timer descriptor for epoll (> 0), or a value below 1 on failure.
int my_timer_create(void);
// Arms it: first expiry after first_s seconds, then every period_ms
// milliseconds (0: once). 0 or -1.
int my_timer_set(int fd, int first_s, int period_ms);
// Consumes the pending expirations: their number, or negative when none.
int64_t my_timer_read(int fd);

// ---- CRC and Base64 --------------------------------------------------------
// The Modbus RTU CRC-16 with the byte sent first in the upper 8 bits (a
// frame appends the upper byte, then the lower).
uint16_t crc16(const uint8_t *buf, int len);
// Standard Base64 with padding. Encode: the text length written (with a
// terminator, which must fit in size), or -1. Decode: the number of bytes,
// or -1 for text that is not Base64 or does not fit.
int b64_encode(const unsigned char *in, size_t len, char *out, size_t size);
int b64_decode(const char *text, unsigned char *out, size_t size);

// ---- board and process identity ----------------------------------------------
// The board name (not to be freed): VANTOR_BOARD_NAME, else the file
// /etc/board_name under the root, else "TARQVEX_RK3568".
const char *get_board_name(void);
// Writes the serial number (at most 31 characters and a terminator) into a
// buffer of at least 32 bytes: VANTOR_BOARD_SN, else /etc/board_sn under the
// root, else "0000000000000000". 0 on success.
int get_board_sn(char *buf);
// Writes the running process name into a buffer of 32 bytes. 0 on success.
int get_process_name(char *buf);

// ---- growable text -----------------------------------------------------------
struct brelox_buff {
  char *bufptr;
  int curlen;
  int maxlen;
};
// 0 on success: an empty, terminated text in `size` bytes (at least 1).
int lbuff_init(brelox_buff *b, int size);
// Append bytes or formatted text, growing as needed; 0 or -1 (out of memory,
// text unchanged).
int lbuff_append(brelox_buff *b, const char *data, int len);
int lbuff_sprintf(brelox_buff *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Cuts the text to len bytes (0 empties it); a longer len changes nothing.
int lbuff_setlen(brelox_buff *b, int len);
// Frees the text; the record stays the caller's.
void lbuff_free(brelox_buff *b);

// ---- bit sets ------------------------------------------------------------------
struct bit_set_t;
// A set of nbits bits, all clear; NULL on failure.
bit_set_t *bit_new(int nbits);
// 1 or 0; 0 outside the set.
int bit_get(const bit_set_t *set, int pos);
// Sets (value != 0) or clears a bit; -1 outside the set.
int bit_set(bit_set_t *set, int pos, int value);
void bit_clean(bit_set_t *set);
void bit_free(bit_set_t *set);

// ---- port names ----------------------------------------------------------------
enum port_enum_t {
  PORT_ERROR = -1,
  PORT_RS485_1 = 0,
  PORT_RS485_2,
  PORT_RS485_3,
  PORT_RS485_4,
  PORT_RS485_5,
  PORT_RS485_6,
  PORT_RS485_7,
  PORT_RS485_8,
  PORT_RS485_9,
  PORT_RS485_10,
  PORT_RS485_11,
  PORT_RS485_12,
  PORT_RS232_1,
  PORT_MAX
};
// The port of a name "RS485_1" .. "RS485_12", "RS232_1" (exact); PORT_ERROR otherwise.
int port_char2enum(const char *name);
// The name of a port, or NULL outside the table.
const char *port_enum2char(int port);
