// What the management handlers of the System object share: their replies,
// their inputs within a limit, the number texts those inputs carry, and the
// error objects most of them answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/ua_types.h"

// One output holding a copy of json: 0, or -1 (the call ends Bad) when the
// copy cannot be made, logged "ua_fill_json_output strdup failed".
int ua_fill_json_output(function_data *output, int *output_num, const char *json);

namespace vb::uaserver {

// The reply of the paging and device-function methods to inputs they
// cannot use (translated).
inline constexpr const char *kPageNumberText = "Please enter the correct page number and page size.";
// The plain replies of success and of failure.
inline constexpr const char *kOk = R"({"result":"ok"})";
inline constexpr const char *kError = R"({"result":"error"})";

// A malloc'd text (a whole file, a peer's reply), freed with free().
struct MallocFree {
  void operator()(char *p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

// Sets result index of the call to text and makes *output_num count it; 0,
// or -1 when the copy cannot be allocated (logged; nothing counted).
int method_reply(function_data *output, int *output_num, const std::string &text, int index = 0);
// The same with the text through the message catalogue.
int method_reply_translated(function_data *output, int *output_num, const char *text, int index = 0);

// Input i of a call as text; nullptr when the call brought fewer inputs or
// when the text is longer than limit bytes (a negative limit: none), which
// the handlers answer like a missing input.
const char *ua_input(const function_data *input, int input_num, int i, int limit = -1);

// The length of the decimal number at the start of s: an optional sign,
// digits with at most one point (one digit at least) and an optional
// exponent ("e" or "E", an optional sign, digits); 0 when s does not start
// with one. Hexadecimal, "inf" and "nan" are no decimal numbers.
std::size_t decimal_number_length(const char *s);

// The text as a decimal number with blanks around it allowed, as a finite
// double: false when anything else is there ("50kW", "1,5", "0x20") or the
// number lies beyond the range of a double.
bool decimal_text(const char *s, double *out);
// The whole text as a decimal number: true only when nothing but the
// number is there (no blanks either) and it is finite. The integer form takes an
// optional sign and digits alone, within the range of int64_t.
bool whole_decimal_double(const char *s, double *out);
bool whole_decimal_integer(const char *s, int64_t *out);

// The decimal integer the text starts with, as atoi reads it (leading
// blanks, an optional sign, digits), held to the range of int; 0 when there
// is none or s is NULL.
int decimal_int(const char *s);

// The JSON-escaped text cut to at most budget bytes of escaped text: the
// cut falls between two characters (UTF-8) and never inside an escape.
std::string json_escape_within(const char *text, std::size_t budget);

// The compact print of {"result":"error","info":info}.
std::string ua_error_info(const std::string &info);

}  // namespace vb::uaserver
