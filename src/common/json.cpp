#include "common/json.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/utils.h"

namespace {

// Blanks (with spaces) every comment that starts with start_token and ends
// with end_token, outside double-quoted strings. Works in place and never
// changes the length. A comment without its end token keeps everything after
// the start token, and the scan ends there.
void remove_comments(char *string, const char *start_token, const char *end_token) {
  const std::size_t start_len = std::strlen(start_token);
  const std::size_t end_len = std::strlen(end_token);
  if (start_len == 0 || end_len == 0) return;

  bool in_string = false;
  bool escaped = false;
  char *p = string;
  while (*p != '\0') {
    if (*p == '\\' && !escaped) {
      escaped = true;
      ++p;
      continue;
    }
    if (*p == '"' && !escaped) {
      in_string = !in_string;
    } else if (!in_string && std::strncmp(p, start_token, start_len) == 0) {
      std::memset(p, ' ', start_len);
      char *body = p + start_len;
      char *end = std::strstr(body, end_token);
      if (end == nullptr) return;
      char *after = end + end_len;
      std::memset(body, ' ', static_cast<std::size_t>(after - body));
      p = after;
      escaped = false;
      continue;
    }
    escaped = false;
    ++p;
  }
}

}  // namespace

cJSON *json_parse_string_with_comments(const char *string) {
  if (string == nullptr) return nullptr;
  const std::size_t len = std::strlen(string);
  // The copy the comments are blanked in; cJSON wants a terminated text.
  std::unique_ptr<char, decltype(&std::free)> copy(static_cast<char *>(std::malloc(len + 1)), &std::free);
  if (!copy) return nullptr;
  std::memcpy(copy.get(), string, len + 1);
  remove_comments(copy.get(), "/*", "*/");
  remove_comments(copy.get(), "//", "\n");
  return cJSON_Parse(copy.get());
}

namespace vb {

JsonPtr json_load_file(const std::string &path) {
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) return JsonPtr{};
  return JsonPtr(json_parse_string_with_comments(text.get()));
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += u;
        } else {
          out += c;
        }
    }
  }
  return out;
}

const char *json_text(const cJSON *object, const char *key) {
  return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, key));
}

}  // namespace vb
