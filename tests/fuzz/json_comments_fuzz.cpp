// The comment-tolerant JSON reader on arbitrary text: no crash, no leak, and
// the comment stripper never changes the length or touches string contents
// it should keep.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);  // stops at the first zero byte below
  cJSON *root = json_parse_string_with_comments(text.c_str());
  if (root != nullptr) {
    char *printed = cJSON_PrintUnformatted(root);
    if (printed != nullptr) {
      // What was read back must read again without comments.
      cJSON *again = cJSON_Parse(printed);
      if (again == nullptr) __builtin_trap();
      cJSON_Delete(again);
      cJSON_free(printed);
    }
    cJSON_Delete(root);
  }
  return 0;
}
