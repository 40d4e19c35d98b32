// One call of a System method's handler through the method plumbing
// (MethodCallback), as a client's call reaches it, with the texts it gave;
// and the event log read back.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "logs/event_log.h"
#include "opcua/ua_server.h"
#include "uaserver/ua_methods.h"

namespace vb::test {

struct MethodCall {
  vb::ua::StatusCode status;
  std::vector<std::string> out;
  bool good() const { return status == vb::ua::status::Good; }
  // The first result, "" when there is none.
  std::string text() const { return out.empty() ? std::string() : out[0]; }
};

inline MethodCall call_method(ua_method_handler_t handler, const std::vector<std::string> &inputs,
                              const std::string &user = "admin") {
  vb::ua::SessionInfo session;
  session.user_name = user;
  std::vector<vb::ua::Variant> in;
  for (const std::string &s : inputs) in.push_back(vb::ua::Variant::scalar<std::string>(s));
  std::vector<vb::ua::Variant> out;
  MethodCall c{MethodCallback(handler, "test")(session, {}, {}, nullptr, in, out), {}};
  for (const vb::ua::Variant &v : out) {
    const auto *s = v.values<std::string>();
    c.out.push_back(s != nullptr && s->size() == 1 ? (*s)[0] : "<not a String>");
  }
  return c;
}

// One entry of the event log as a reader sees it.
struct EventEntry {
  int code;
  std::string source;
  int value;
  std::string text;
  bool operator==(const EventEntry &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const EventEntry &e) {
  return os << "{" << e.code << " \"" << e.source << "\" " << e.value << " \"" << e.text << "\"}";
}

// Every entry of the event log, oldest first.
inline std::vector<EventEntry> event_entries() {
  std::vector<EventEntry> all;
  client_get_log_with_offset(
      -1, 1, LOG_MODULE_MAX_NUM,
      [](ONE_LOG_INFO *info, void *context) {
        static_cast<std::vector<EventEntry> *>(context)->push_back(
            {static_cast<int>(info->log_code), info->no != nullptr ? info->no : "", info->value,
             info->add != nullptr ? info->add : ""});
        return 0;
      },
      &all);
  return all;
}

// The entries of one code.
inline std::vector<EventEntry> event_entries(int code) {
  std::vector<EventEntry> of;
  for (const EventEntry &e : event_entries())
    if (e.code == code) of.push_back(e);
  return of;
}

}  // namespace vb::test
