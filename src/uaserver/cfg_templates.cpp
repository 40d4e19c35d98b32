// "template_get" and "template_set": the translated device templates under
// "/app/global/template/<language>/<name>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/json.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "uaserver/cfg_methods.h"
#include "uaserver/cfg_shared.h"
#include "uaserver/method_text.h"

namespace {

// Counted without the end mark and before vb_path adds the root.
constexpr std::size_t kPathMax = 511;

// {"result": result[, "message": message]} as the one result.
int answer(function_data *output, int *output_num, const char *result, const char *message) {
  vb::JsonPtr o(cJSON_CreateObject());
  if (o) {
    cJSON_AddStringToObject(o.get(), "result", result);
    if (message != nullptr) cJSON_AddStringToObject(o.get(), "message", message);
  }
  // o is null when the object could not be created; the call below then sends the fixed error text
  // instead.
  ua_fill_cjson_result(output, output_num, o.get());
  return 0;
}

// Returns 0 as a success does: the caller learns of the failure from the JSON alone.
int fail(function_data *output, int *output_num, const char *message) {
  return answer(output, output_num, "error", message);
}

// The template's path; "" when it would be too long.
std::string template_path(const char *language, const char *name) {
  char path[kPathMax + 1];
  // snprintf returns the length the whole path would need, so n = 600 shows that the text in path
  // was cut, and the result is empty instead of a wrong path.
  const int n = std::snprintf(path, sizeof path, "/app/global/template/%s/%s", language, name);
  return n > 0 && static_cast<std::size_t>(n) <= kPathMax ? vb_path(path) : std::string();
}

bool has(const char *s, const char *part) { return std::strstr(s, part) != nullptr; }

}  // namespace

// Both names must be a single path component: "en" with "a.json" gives 0, "en" with "../a" gives
// 1. Both methods call this before template_path, which relies on the null check.
int template_path_invalid(const char *language, const char *name) {
  for (const char *s : {language, name})
    if (s == nullptr || *s == '\0' || has(s, "..") || has(s, "/") || has(s, "\\")) return 1;
  return 0;
}

void ua_fill_cjson_result(function_data *output, int *output_num, const cJSON *result) {
  const vb::JsonText text(result != nullptr ? cJSON_PrintUnformatted(result) : nullptr);
  vb::uaserver::cfg::reply(output, output_num, text ? text.get() : vb::uaserver::kError);
}

int template_get(function_data *input, int input_num, function_data *output, int *output_num) {
  if (input == nullptr || input_num < 2) return fail(output, output_num, "input num error");
  if (template_path_invalid(input[0].data, input[1].data) != 0) return fail(output, output_num, "path error");
  const std::string path = template_path(input[0].data, input[1].data);
  // An empty path and an unreadable file end in the same reply.
  const std::unique_ptr<char, decltype(&std::free)> text(path.empty() ? nullptr : read_file_data(path.c_str()),
                                                         &std::free);
  if (!text) return fail(output, output_num, "template not exist");
  // The file is parsed and printed anew, so the caller gets compact JSON without the file's
  // comments.
  const vb::JsonPtr tree(json_parse_string_with_comments(text.get()));
  if (!tree) return fail(output, output_num, "template json parse error");
  ua_fill_cjson_result(output, output_num, tree.get());
  return 0;
}

int template_set(function_data *input, int input_num, function_data *output, int *output_num) {
  if (input == nullptr || input_num < 3) return fail(output, output_num, "input num error");
  if (template_path_invalid(input[0].data, input[1].data) != 0) return fail(output, output_num, "path error");
  // The parse is only a test and its tree is freed at once; what gets written below are the bytes
  // as sent, comments included.
  if (!vb::JsonPtr(json_parse_string_with_comments(input[2].data))) return fail(output, output_num, "json parse error");
  const std::string path = template_path(input[0].data, input[1].data);
  vb::WriteOptions opt;
  // A language without a folder is an error here, not a reason to create one.
  opt.create_dirs = false;
  if (path.empty() ||
      vb::atomic_write_file(path, input[2].data, static_cast<std::size_t>(input[2].data_len), opt) != 0) {
    EMS_LOG(LOG_ERR, "template_set %s/%s: write failed", input[0].data, input[1].data);
    return fail(output, output_num, "write file error");
  }
  EMS_LOG(LOG_NOTICE, "template_set %s/%s: %d bytes", input[0].data, input[1].data, input[2].data_len);
  return answer(output, output_num, "success", nullptr);
}
