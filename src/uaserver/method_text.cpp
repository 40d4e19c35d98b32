#include "uaserver/method_text.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/json.h"
#include "platform/log.h"
#include "settings/language.h"
#include "uaserver/ua_methods.h"

int ua_fill_json_output(function_data *output, int *output_num, const char *json) {
  if (output_num != nullptr) *output_num = 0;
  if (json == nullptr || vb::uaserver::method_reply(output, output_num, json) != 0) {
    EMS_LOG(LOG_ERR, "ua_fill_json_output strdup failed");
    return -1;
  }
  return 0;
}

namespace vb::uaserver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digits_at(const char *s, std::size_t i) {
  std::size_t n = 0;
  while (is_digit(s[i + n])) ++n;
  return n;
}

// Bytes of the UTF-8 character at text (1 for a byte that starts none).
std::size_t utf8_char_length(const unsigned char *text, std::size_t left) {
  const unsigned char c = text[0];
  std::size_t n = 1;
  if (c >= 0xC0 && c < 0xE0) n = 2;
  else if (c >= 0xE0 && c < 0xF0) n = 3;
  else if (c >= 0xF0 && c < 0xF8) n = 4;
  if (n > left) return 1;
  for (std::size_t i = 1; i < n; ++i)
    if ((text[i] & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

int method_reply(function_data *output, int *output_num, const std::string &text, int index) {
  if (output == nullptr || output_num == nullptr || index < 0 || index >= MAX_ARGS_NUM) return -1;
  if (!ua_set_result(output[index], text)) {
    EMS_LOG(LOG_ERR, "method reply of %zu bytes: out of memory", text.size());
    return -1;
  }
  if (*output_num < index + 1) *output_num = index + 1;
  return 0;
}

int method_reply_translated(function_data *output, int *output_num, const char *text, int index) {
  return method_reply(output, output_num, language_translate(text), index);
}

std::size_t decimal_number_length(const char *s) {
  if (s == nullptr) return 0;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  const std::size_t whole = digits_at(s, i);
  i += whole;
  std::size_t fraction = 0;
  if (s[i] == '.') {
    fraction = digits_at(s, i + 1);
    i += 1 + fraction;
  }
  if (whole == 0 && fraction == 0) return 0;
  if (s[i] == 'e' || s[i] == 'E') {
    std::size_t j = i + 1;
    if (s[j] == '+' || s[j] == '-') ++j;
    const std::size_t exponent = digits_at(s, j);
    if (exponent > 0) i = j + exponent;
  }
  return i;
}

bool decimal_text(const char *s, double *out) {
  if (s == nullptr || out == nullptr) return false;
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  const std::size_t n = decimal_number_length(s);
  if (n == 0) return false;
  for (const char *rest = s + n; *rest != '\0'; ++rest)
    if (!std::isspace(static_cast<unsigned char>(*rest))) return false;
  const double v = std::strtod(std::string(s, n).c_str(), nullptr);
  // An underflow comes back as (nearly) 0, which is a number; an overflow
  // as infinity, which is not.
  if (!std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool whole_decimal_double(const char *s, double *out) {
  if (s == nullptr || out == nullptr || *s == '\0' || decimal_number_length(s) != std::strlen(s)) return false;
  const double v = std::strtod(s, nullptr);
  if (!std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool whole_decimal_integer(const char *s, int64_t *out) {
  if (s == nullptr || out == nullptr) return false;
  const std::size_t sign = (*s == '+' || *s == '-') ? 1 : 0;
  const std::size_t n = digits_at(s, sign);
  if (n == 0 || s[sign + n] != '\0') return false;
  errno = 0;
  const long long v = std::strtoll(s, nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

int decimal_int(const char *s) {
  if (s == nullptr) return 0;
  errno = 0;
  const long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::string json_escape_within(const char *text, std::size_t budget) {
  std::string out;
  if (text == nullptr) return out;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const std::size_t n = utf8_char_length(p, left);
    const std::string piece = vb::json_escape(std::string_view(reinterpret_cast<const char *>(p), n));
    if (out.size() + piece.size() > budget) break;
    out += piece;
    p += n;
    left -= n;
  }
  return out;
}

const char *ua_input(const function_data *input, int input_num, int i, int limit) {
  if (input == nullptr || i < 0 || i >= input_num || input[i].data == nullptr) return nullptr;
  if (limit >= 0 && std::strlen(input[i].data) > static_cast<std::size_t>(limit)) return nullptr;
  return input[i].data;
}

std::string ua_error_info(const std::string &info) {
  vb::JsonPtr o(cJSON_CreateObject());
  if (!o || cJSON_AddStringToObject(o.get(), "result", "error") == nullptr ||
      cJSON_AddStringToObject(o.get(), "info", info.c_str()) == nullptr)
    return kError;
  vb::JsonText text(cJSON_PrintUnformatted(o.get()));
  return text ? std::string(text.get()) : std::string(kError);
}

}  // namespace vb::uaserver
