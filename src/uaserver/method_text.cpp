#include "uaserver/method_text.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "common/json.h"
#include "platform/log.h"
#include "uaserver/ua_methods.h"

int ua_fill_json_output(function_data *output, int *output_num, const char *json) {
  if (output == nullptr || output_num == nullptr) return -1;
  if (json == nullptr || !vb::uaserver::ua_set_result(output[0], json)) {
    EMS_LOG(LOG_ERR, "ua_fill_json_output strdup failed");
    *output_num = 0;
    return -1;
  }
  *output_num = 1;
  return 0;
}

namespace vb::uaserver {

const char *ua_input(const function_data *input, int input_num, int i, int limit) {
  if (input == nullptr || i < 0 || i >= input_num || input[i].data == nullptr) return nullptr;
  if (limit >= 0 && std::strlen(input[i].data) > static_cast<std::size_t>(limit)) return nullptr;
  return input[i].data;
}

int ua_decimal(const char *text) { return text != nullptr ? std::atoi(text) : 0; }

std::string ua_error_info(const std::string &info) {
  vb::JsonPtr o(cJSON_CreateObject());
  if (!o || cJSON_AddStringToObject(o.get(), "result", "error") == nullptr ||
      cJSON_AddStringToObject(o.get(), "info", info.c_str()) == nullptr)
    return R"({"result":"error"})";
  vb::JsonText text(cJSON_PrintUnformatted(o.get()));
  return text ? std::string(text.get()) : std::string(R"({"result":"error"})");
}

}  // namespace vb::uaserver
