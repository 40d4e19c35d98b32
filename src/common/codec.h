// Codecs and timing helpers shared by the field-protocol drivers and the tag
// database: hexadecimal text of the ASCII protocols, the CRC-16 of
// template-defined frames, address parsing, the scale-is-one test, the
// millisecond clock of every time-out, the inter-frame gap wait and a timed
// condition-variable wait.
#pragma once

#include <pthread.h>

#include <cstdint>

// ---- hexadecimal text (upper-case digits produced, either case read) ------
// Digit of the upper / lower four bits of a byte.
char toAsciiHigh(uint8_t data);
char toAsciiLow(uint8_t data);
// The byte high * 16 + low; 0xFF after an ERR line on the data-acquisition
// log when a character is not a hexadecimal digit (the high one is tested first).
uint8_t fromAscii(char high, char low);
// Whether c is a hexadecimal digit of either case (whatever the locale).
bool is_hex_digit(char c);
// out[0] = digit of the lower four bits, out[1] = digit of the upper four bits.
void GEN_Num2ASIC(uint8_t num, char *out);
// Two digits per byte, upper half first; when sep is not 0 each pair is
// followed by sep (three characters per byte). No terminator is written.
void GEN_ARRHEX2ASIC(const uint8_t *hex, char *asc, uint16_t count, char sep);
// The hexadecimal digits among the first length characters of asc, two per
// byte (first digit in the upper half); other characters are skipped.
// Returns the number of bytes written, or 0 (nothing written) when the number
// of digits is odd.
int GEN_ARRASIC2HEX(const char *asc, uint8_t *hex, uint8_t length);
// Drops every '.', reads the rest (at most 9 characters) as a hexadecimal
// number and returns its lowest 8 bits: "2.1" gives 0x21.
uint8_t stringToHex(const char *str);

// The frame traces of the drivers: n bytes as lines of up to 16 "%02x "
// groups, each line (NUL-terminated) handed to emit in order.
template <class Emit>
void hex_trace_lines(const uint8_t *p, int n, Emit &&emit) {
  static const char kDigits[] = "0123456789abcdef";
  for (int at = 0; at < n; at += 16) {
    char line[16 * 3 + 1];
    int w = 0;
    for (int i = at; i < n && i < at + 16; ++i) {
      line[w++] = kDigits[p[i] >> 4];
      line[w++] = kDigits[p[i] & 0x0F];
      line[w++] = ' ';
    }
    line[w] = '\0';
    emit(static_cast<const char *>(line));
  }
}

// ---- byte order ------------------------------------------------------------------
// The 16-bit value with its two bytes exchanged.
uint16_t Reverse16(uint16_t v);
// The 32-bit value with its four bytes in reverse order.
uint32_t Reverse32(uint32_t v);

// ---- CRC and scale -------------------------------------------------------------
// The Modbus CRC-16 with the byte sent first in the upper 8 bits (the
// "CRC16-M" variant of templates).
uint16_t crc16_M(uint8_t *buffer, uint16_t buffer_length);
// Whether the last two of len bytes are the Modbus CRC-16 of the others, in
// the order crc16_M gives (upper 8 bits first): 0 when they are, -1 when
// not or when there are fewer than 2 bytes (no room for a CRC).
int modbus_data_check_crc(const uint8_t *data, int len);
// True when 0.9999 < data_f < 1.00001: the scale counts as 1 and is skipped.
bool check_float_is_1(double data_f);

// ---- write values laid into fixed-width fields ----------------------------------
// One helper for every field codec (Modbus registers, CAN and serial frame
// bytes): a tag's pending write value, less its offset and divided by its
// scale, made into the number a field of a given width holds.

// A pending write value in the tag's own type.
struct write_number {
  bool is_double;  // true: d holds the value; false: i does
  int64_t i;
  double d;
};

// (value - offset) / divisor cut toward zero; a quotient that lies within
// the rounding error of its operands of an integer is that integer first
// (0.3 / 0.1 is 2.9999999999999996 in binary and means 3). NaN stays NaN,
// infinities stay.
double cut_quotient(double value, double offset, double divisor);

// The integer an integer field of bytes (1, 2, 4 or 8) bytes, signed or
// not, receives for the write: for an integer value whose scale counts as
// 1 (check_float_is_1) the value less the offset's integer part, in
// integers; otherwise cut_quotient of the value, the offset and the scale.
// A number beyond the field's range (8-byte unsigned fields reach the int64
// maximum) is held at the range's limit, never cut to its low bits, with an
// ERR line "write of <tag_key>: <value> does not fit its <field> (signed|
// unsigned, n bytes) after scale and offset: <limit> sent instead". A NaN
// gives 0 (callers refuse a NaN before).
int64_t write_field_integer(write_number w, double offset, double scale, bool is_signed, int bytes,
                            const char *tag_key, const char *field);

// The number a floating-point field of bytes (4 or 8) bytes receives: the
// integer difference for an integer value whose scale counts as 1, else
// (value - offset) / scale, not cut. Beyond the precision's range it is held
// at the largest finite value of that sign, with an ERR line "write of
// <tag_key>: <value> does not fit its <n>-byte float <field>: <limit> sent
// instead". The caller rounds it to single precision for a 4-byte field.
double write_field_real(write_number w, double offset, double scale, int bytes, const char *tag_key,
                        const char *field);

// ---- addresses -----------------------------------------------------------------
// The unsigned 32-bit number of the text: hexadecimal when it begins with
// "0x" or "0X", else decimal. Leading white space is skipped, parsing stops
// at the first character that does not fit, no digit gives 0 (as scanf "%x"
// / "%u" would read it). NULL gives 0.
uint32_t analysis_addr(char *addr);
// The same number in a new 4-byte buffer the caller frees with free();
// NULL when memory runs out.
uint32_t *analysis_addr_with_p(char *addr);

// ---- clock and waits -------------------------------------------------------------
// Monotonic milliseconds (unaffected by date changes), from the clock in
// force, so tests move it instead of sleeping.
uint64_t sysuptime(void);
// Blocks until gapms milliseconds have passed since lastread (a sysuptime()
// reading). A lastread in the future or a gapms of 0 or less returns at once.
void frame_wgap_delay(uint64_t lastread, int32_t gapms);
// Wakes every waiter of the condition variable, holding the mutex meanwhile.
// Returns the broadcast's result (0).
int cond_signal(pthread_cond_t *t_cond, pthread_mutex_t *t_mutex);
// Takes the mutex and waits on the condition variable until it is signalled
// or timeout_s seconds plus timeout_ms milliseconds have passed, then
// releases the mutex. Returns 0 when signalled (or woken spuriously), ETIMEDOUT
// when the time ran out, or another pthread error. The time-out runs on the
// monotonic clock, so setting the date neither shortens nor stretches it.
int cond_wait(pthread_cond_t *t_cond, pthread_mutex_t *t_mutex, int timeout_s, int timeout_ms);
