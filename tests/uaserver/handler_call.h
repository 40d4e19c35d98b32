// Calls of a System handler as the method plumbing makes them, without a
// server: text inputs, all or none (one empty input gives none), and the
// one reply it sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "uaserver/ua_methods.h"

namespace vb::test {

struct HandlerReply {
  int rc = 0;
  int outputs = 0;
  std::string text;  // the first output's text
};

inline HandlerReply call_text_handler(ua_method_handler_t handler, const std::vector<std::string> &inputs) {
  std::vector<std::string> copies = inputs;
  std::vector<function_data> in;
  bool all = true;
  for (std::string &s : copies) {
    all = all && !s.empty();
    in.push_back({s.data(), static_cast<int>(s.size())});
  }
  function_data out[MAX_ARGS_NUM] = {};
  HandlerReply r;
  r.rc = handler(all && !in.empty() ? in.data() : nullptr, all ? static_cast<int>(in.size()) : 0, out, &r.outputs);
  if (r.outputs > 0 && out[0].data != nullptr) r.text.assign(out[0].data, static_cast<std::size_t>(out[0].data_len));
  for (function_data &d : out) std::free(d.data);
  return r;
}

// The row of the method table named name (the test fails without one).
inline const vb::uaserver::ua_method_def &method_row(const std::string &name) {
  for (const vb::uaserver::ua_method_def &d : vb::uaserver::system_method_table())
    if (name == d.name) return d;
  ADD_FAILURE() << "no method " << name;
  return vb::uaserver::system_method_table().front();
}

}  // namespace vb::test
