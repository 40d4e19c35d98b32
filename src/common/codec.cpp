/*
 * Converts between bytes and hexadecimal text, checks frame checksums, parses addresses, times
 * waits and fits tag write values into fixed-width fields. The text functions all rest on one
 * digit table and one digit reader. Both write functions first try exact integer arithmetic for an
 * integer value with unit scale and fall back to floating-point division, then hold the result at
 * the field's limit and log it. The waits take their time from the clock in force, so an injected
 * clock drives them too.
 */
#include "common/codec.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"

namespace {

const char kDigits[] = "0123456789ABCDEF";

// Returns -1 for anything but a digit, so callers test the sign before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decides whether cond_wait may block for the whole time-out at once; with any other clock type,
// real time and injected time can differ.
bool system_clock_in_force() { return dynamic_cast<vb::SystemClock *>(&vb::clock()) != nullptr; }

timespec mono_deadline_after(int64_t ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (ms < 0) ms = 0;
  ts.tv_sec += static_cast<time_t>(ms / 1000);
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000L;
  // One carry is enough, since both parts are below a second: 10.7 s plus 1500 ms gives 11 s and
  // 1,200,000,000 ns, so 12.2 s. A nanosecond part of a full second would make the timed wait fail
  // with EINVAL.
  if (ts.tv_nsec >= 1'000'000'000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1'000'000'000L;
  }
  return ts;
}

}  // namespace

char toAsciiHigh(uint8_t data) { return kDigits[data >> 4]; }

char toAsciiLow(uint8_t data) { return kDigits[data & 0x0F]; }

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

uint8_t fromAscii(char high, char low) {
  const int h = hex_value(high);
  if (h < 0) {
    PROTO_LOG(LOG_ERR, "Invalid high ASCII character: %c ", high);
    return 0xFF;
  }
  const int l = hex_value(low);
  if (l < 0) {
    PROTO_LOG(LOG_ERR, "Invalid low ASCII character: %c ", low);
    return 0xFF;
  }
  return static_cast<uint8_t>(h * 16 + l);
}

// The order is the reverse of GEN_ARRHEX2ASIC: 0x3A gives 'A' and then '3'.
void GEN_Num2ASIC(uint8_t num, char *out) {
  if (out == nullptr) return;
  out[0] = toAsciiLow(num);
  out[1] = toAsciiHigh(num);
}

void GEN_ARRHEX2ASIC(const uint8_t *hex, char *asc, uint16_t count, char sep) {
  if (hex == nullptr || asc == nullptr) return;
  for (uint16_t i = 0; i < count; ++i) {
    *asc++ = toAsciiHigh(hex[i]);
    *asc++ = toAsciiLow(hex[i]);
    // The separator also follows the last pair, so asc needs room for 3 * count characters, or 2 *
    // count without one.
    if (sep != 0) *asc++ = sep;
  }
}

int GEN_ARRASIC2HEX(const char *asc, uint8_t *hex, uint8_t length) {
  if (asc == nullptr || hex == nullptr) return 0;
  // Sized for the largest uint8_t length. Collecting the digits first lets an odd count be refused
  // before hex is touched.
  uint8_t digits[255];
  int n = 0;
  for (int i = 0; i < length; ++i) {
    const int v = hex_value(asc[i]);
    if (v >= 0) digits[n++] = static_cast<uint8_t>(v);
  }
  if (n % 2 != 0) return 0;
  for (int i = 0; i < n / 2; ++i) hex[i] = static_cast<uint8_t>((digits[2 * i] << 4) | digits[2 * i + 1]);
  return n / 2;
}

uint8_t stringToHex(const char *str) {
  if (str == nullptr) return 0;
  // Zero-filled and one longer than the loop can fill, so the text stays terminated. "1.2.3" is
  // kept as "123", read as 0x123 and returned as 0x23.
  char kept[10] = {};
  std::size_t n = 0;
  for (const char *p = str; *p != '\0' && n < sizeof kept - 1; ++p)
    if (*p != '.') kept[n++] = *p;
  return static_cast<uint8_t>(std::strtoul(kept, nullptr, 16) & 0xFF);
}

uint16_t Reverse16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

uint32_t Reverse32(uint32_t v) {
  return (v << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

uint16_t crc16_M(uint8_t *buffer, uint16_t buffer_length) { return crc16(buffer, buffer_length); }

int modbus_data_check_crc(const uint8_t *data, int len) {
  if (data == nullptr || len < 2) return -1;
  const uint16_t crc = crc16(data, len - 2);
  return data[len - 2] == static_cast<uint8_t>(crc >> 8) && data[len - 1] == static_cast<uint8_t>(crc) ? 0 : -1;
}

bool check_float_is_1(double data_f) { return data_f > 0.9999 && data_f < 1.00001; }

uint32_t analysis_addr(char *addr) {
  if (addr == nullptr) return 0;
  // The base is chosen here because strtoul's automatic base would read a leading 0 as octal;
  // "010" must give 10. addr[1] is read only after a '0', so an empty text is not read past its
  // end.
  const int base = (addr[0] == '0' && (addr[1] == 'x' || addr[1] == 'X')) ? 16 : 10;
  const int saved = errno;
  // strtoul skips white space and stops at the first character that does not
  // fit, like scanf; the value is cut to 32 bits as scanf stores it.
  const auto v = static_cast<uint32_t>(std::strtoul(addr, nullptr, base));
  errno = saved;
  return v;
}

uint32_t *analysis_addr_with_p(char *addr) {
  auto *p = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t)));
  if (p != nullptr) *p = analysis_addr(addr);
  return p;
}

uint64_t sysuptime(void) {
  // The clock in force gives 0 only when the monotonic clock cannot be read.
  const uint64_t ms = vb::clock().mono_ms();
  if (ms == 0) PROTO_LOG(LOG_ERR, "Error, cannot get monotonic time\n");
  return ms;
}

// Measures again after each sleep, so waking early does not shorten the gap. With lastread 1000,
// gapms 50 and the clock at 1030, it sleeps 20 ms.
void frame_wgap_delay(uint64_t lastread, int32_t gapms) {
  if (gapms <= 0) return;
  for (;;) {
    const uint64_t now = sysuptime();
    if (now < lastread) return;  // a reading from the future counts as long ago
    const uint64_t elapsed = now - lastread;
    if (elapsed >= static_cast<uint64_t>(gapms)) return;
    vb::sleep_ms(static_cast<int64_t>(static_cast<uint64_t>(gapms) - elapsed));
  }
}

int cond_signal(pthread_cond_t *t_cond, pthread_mutex_t *t_mutex) {
  if (t_cond == nullptr || t_mutex == nullptr) return EINVAL;
  // Holding the mutex keeps the broadcast from falling between a waiter's lock and its wait, where
  // it would be lost.
  pthread_mutex_lock(t_mutex);
  const int rc = pthread_cond_broadcast(t_cond);
  pthread_mutex_unlock(t_mutex);
  return rc;
}

// No condition is tested here and a signal sent before the call is not remembered, so callers must
// check their own state after the return.
int cond_wait(pthread_cond_t *t_cond, pthread_mutex_t *t_mutex, int timeout_s, int timeout_ms) {
  if (t_cond == nullptr || t_mutex == nullptr) return EINVAL;
  const int64_t total_ms = static_cast<int64_t>(timeout_s) * 1000 + timeout_ms;
  int rc = pthread_mutex_lock(t_mutex);
  if (rc != 0) return rc;
  if (system_clock_in_force()) {
    const timespec deadline = mono_deadline_after(total_ms);
    rc = pthread_cond_clockwait(t_cond, t_mutex, CLOCK_MONOTONIC, &deadline);
  } else {
    // A test clock: wait in short real slices and look at the injected clock
    // between them. The mutex is held between slices, so a signal cannot
    // slip through unseen.
    vb::Clock &c = vb::clock();
    const uint64_t end = c.mono_ms() + static_cast<uint64_t>(total_ms < 0 ? 0 : total_ms);
    for (;;) {
      const uint64_t now = c.mono_ms();
      if (now >= end) {
        rc = ETIMEDOUT;
        break;
      }
      const auto slice = c.wait_slice(static_cast<int64_t>(end - now));
      // At least 1 ms, so that each pass blocks instead of spinning.
      const timespec deadline = mono_deadline_after(slice.count() < 1 ? 1 : slice.count());
      rc = pthread_cond_clockwait(t_cond, t_mutex, CLOCK_MONOTONIC, &deadline);
      // A slice running out only means looking at the injected clock again; a wake-up or another
      // error ends the wait.
      if (rc != ETIMEDOUT) break;
    }
  }
  pthread_mutex_unlock(t_mutex);
  return rc;
}

namespace {

// The double cut toward zero, held at the int64 limits; 0 for a NaN.
int64_t cut_to_int(double x) {
  if (std::isnan(x)) return 0;
  // The limit is 2^63, which a double holds exactly, unlike the int64 maximum. Casting a double
  // outside the range would be undefined.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

double ulp(double x) {
  const double a = std::fabs(x);
  return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

// Rounding errors of a few units in the last place of the operands, seen at
// the quotient, are taken for exact.
constexpr double kSnapUlps = 4.0;

// The tolerance adds the spacing of doubles at the quotient to that of the operands, scaled by the
// divisor. For 0.3 / 0.1 the quotient misses 3 by about 4.4e-16 and the tolerance is about 4e-15,
// so 3 is returned. Infinities and NaN, as from a zero divisor, skip the rounding.
double snapped_quotient(double value, double offset, double divisor) {
  const double q = (value - offset) / divisor;
  if (std::isfinite(q)) {
    const double r = std::round(q);
    const double tol = kSnapUlps * (ulp(q) + (ulp(value) + ulp(offset)) / std::fabs(divisor));
    if (std::fabs(q - r) <= tol) return r;
  }
  return q;
}

double write_as_double(write_number w) { return w.is_double ? w.d : static_cast<double>(w.i); }

// An integer value whose scale counts as 1: the value less the offset's
// integer part, in integers (held at the int64 limits, *overflow then set).
bool integer_unit_path(write_number w, double offset, double scale, int64_t *raw, bool *overflow = nullptr) {
  // On false neither *raw nor *overflow is written, so callers must not read raw and must preset
  // the flag.
  if (w.is_double || !check_float_is_1(scale)) return false;
  const int64_t o = cut_to_int(offset);
  const bool over = __builtin_sub_overflow(w.i, o, raw);
  // The offset's sign tells the side: taking away a positive number can only pass the minimum, a
  // negative one only the maximum.
  if (over) *raw = o > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (overflow != nullptr) *overflow = over;
  return true;
}

double write_divisor(double scale) { return check_float_is_1(scale) ? 1.0 : scale; }

struct int_range {
  int64_t lo, hi;
};
int_range range_of(bool is_signed, int bytes) {
  // Handled apart because shifting a 64-bit one by 63 or 64 bits would not give these limits.
  // Narrower widths are computed: 2 bytes give -32768 to 32767 signed and 0 to 65535 unsigned.
  if (bytes >= 8) return {is_signed ? std::numeric_limits<int64_t>::min() : 0, std::numeric_limits<int64_t>::max()};
  const int bits = 8 * (bytes < 1 ? 1 : bytes);
  if (is_signed) return {-(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1};
  return {0, (int64_t{1} << bits) - 1};
}

const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

}  // namespace

double cut_quotient(double value, double offset, double divisor) {
  return std::trunc(snapped_quotient(value, offset, divisor));
}

// Example: 400.0 with offset 0 and scale 0.01 becomes 40000, which fits an unsigned 2-byte field
// but is held at 32767 in a signed one.
int64_t write_field_integer(write_number w, double offset, double scale, bool is_signed, int bytes,
                            const char *tag_key, const char *field) {
  const int_range r = range_of(is_signed, bytes);
  int64_t raw;
  bool beyond;
  bool overflow = false;
  // Integers avoid the trip through double, which loses low digits beyond 2^53.
  if (integer_unit_path(w, offset, scale, &raw, &overflow)) {
    beyond = overflow || raw < r.lo || raw > r.hi;
    raw = std::clamp(raw, r.lo, r.hi);
  } else {
    const double q = cut_quotient(write_as_double(w), offset, write_divisor(scale));
    if (std::isnan(q)) return 0;
    // Compares with one past the upper limit because the int64 maximum becomes 2^63 as a double; a
    // plain "greater than" would let 2^63 itself through as fitting.
    beyond = q < static_cast<double>(r.lo) || q >= static_cast<double>(r.hi) + 1.0;
    raw = beyond ? (q < 0 ? r.lo : r.hi) : cut_to_int(q);
  }
  if (beyond)
    PROTO_LOG(LOG_ERR, "write of %s: %g does not fit its %s (%s, %d bytes) after scale and offset: %lld sent instead",
              or_empty(tag_key), write_as_double(w), or_empty(field), is_signed ? "signed" : "unsigned", bytes,
              static_cast<long long>(raw));
  return raw;
}

double write_field_real(write_number w, double offset, double scale, int bytes, const char *tag_key,
                        const char *field) {
  int64_t unit;
  const double d = integer_unit_path(w, offset, scale, &unit) ? static_cast<double>(unit)
                                                              : (write_as_double(w) - offset) / write_divisor(scale);
  const double max = bytes == 4 ? std::numeric_limits<float>::max() : std::numeric_limits<double>::max();
  // Written as a negation so that a NaN, for which every comparison is false, is returned
  // unchanged. An infinity exceeds max and is held at the finite limit.
  if (!(std::fabs(d) > max)) return d;
  const double held = d < 0 ? -max : max;
  PROTO_LOG(LOG_ERR, "write of %s: %g does not fit its %d-byte float %s: %g sent instead", or_empty(tag_key),
            write_as_double(w), bytes, or_empty(field), held);
  return held;
}
