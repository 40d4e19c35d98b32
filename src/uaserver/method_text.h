// The texts of the System object's management handlers: an input within its
// limit, the one reply, and the error objects most of them answer.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "common/ua_types.h"

// One output holding a copy of json: 0, or -1 (the call ends Bad) when the
// copy cannot be made, logged "ua_fill_json_output strdup failed".
int ua_fill_json_output(function_data *output, int *output_num, const char *json);

namespace vb::uaserver {

// A malloc'd text (a whole file, a peer's reply), freed with free().
struct MallocFree {
  void operator()(char *p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

// Input i of a call as text; nullptr when the call brought fewer inputs or
// when the text is longer than limit bytes (a negative limit: none), which
// the handlers answer like a missing input.
const char *ua_input(const function_data *input, int input_num, int i, int limit = -1);
// The decimal value of a text as atoi reads it (0 when nothing parses).
int ua_decimal(const char *text);
// The compact print of {"result":"error","info":info}.
std::string ua_error_info(const std::string &info);

}  // namespace vb::uaserver
