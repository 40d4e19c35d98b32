// Device functions, forcing and raw frames of the "System" object.
#include "uaserver/dev_methods.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "adapter/pe.h"
#include "common/codec.h"
#include "common/json.h"
#include "logs/event_log.h"
#include "platform/log.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "tagdb/virtual_channel.h"
#include "uaserver/method_text.h"
#include "uaserver/ua_methods.h"

using vb::uaserver::method_reply;
using vb::uaserver::method_reply_translated;

namespace {

constexpr const char *kParameterError = "Parameter error";
constexpr int kFunctionInputMax = 64;
constexpr int kNameMax = 255;
constexpr int kValueTextMax = 31;
// A uint8_t holds at most 255, so the length cast in ua_dev_message_GFP_T loses nothing as long as
// this limit stays.
constexpr int kHexTextMax = 255;
constexpr int kDefaultRawTimeoutMs = 5000;
constexpr int kRawAnswerMax = 256;

// Guards settings_value and raw_bus, which the setters may replace while a method runs.
std::mutex settings_mu;
vb::uaserver::dev_method_settings_t settings_value;
vb::uaserver::raw_frame_bus_t raw_bus = &send_data_and_get_return_by_dev_no;

// The value as the integer of an integer function: cut toward zero, held
// to the range of int.
int int_of(double v) {
  // The bounds are tested first because converting a double outside the range of int is undefined.
  // 2.9 gives 2, -2.9 gives -2, and 1e12 gives INT_MAX.
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// The state read by pe_get_onoff or pe_get_connect as adapter_analysis
// reports it.
int state_read(int state, double *value) {
  if (state < 0) return state;
  *value = state;
  return 0;
}

// The result of a function the template names: the adapter functions give
// -2 for a name the template does not define either, which is a function
// that does not exist (-1).
int named_code(int rc, const char *dev, const char *function) {
  // For a device that is found and a function the template lacks, -2 becomes -1 and method_code
  // then reports 2; for a device that is not found -2 stays and is reported as 3.
  if (rc == -2 && pe_get_obj_by_name(dev) != nullptr && pe_function_exist(dev, function) != 0) return -1;
  return rc;
}

// The adapter layer's codes as the methods report them.
int method_code(int rc) {
  if (rc == -1) return 2;
  if (rc == -2) return 3;
  return rc;
}

// Whether the device-function method has its count inputs, none longer than
// 64 bytes; otherwise the page-number text is its reply.
bool function_inputs(const function_data *input, int input_num, int count, function_data *output, int *output_num) {
  // Stops at the first input that does not fit. The reply is already filled when this is false, so
  // the callers just return -1.
  bool fit = true;
  for (int i = 0; fit && i < count; ++i)
    fit = vb::uaserver::ua_input(input, input_num, i, kFunctionInputMax) != nullptr;
  if (!fit) method_reply_translated(output, output_num, vb::uaserver::kPageNumberText);
  return fit;
}

// adapter_analysis, then, when that gives no 0, the template's adapter
// function (fallback); the method's code.
template <class Fallback>
int function_code(char *dev, char *function, double *value, Fallback fallback) {
  // The fallback runs on every nonzero code, a refusal of a known function included. named_code
  // has to see the raw code, so method_code comes last.
  int rc = adapter_analysis(dev, function, value);
  if (rc != 0) rc = fallback();
  return method_code(named_code(rc, dev, function));
}

// 49.96 with code 0 gives {"data":50.0,"info":0}. data must be finite, because inf and nan are not
// JSON; ua_get_function sees to that before the call.
std::string read_reply(double data, int code) {
  char text[512];  // the largest double prints 309 digits
  std::snprintf(text, sizeof text, "{\"data\":%.1f,\"info\":%d}", data, code);
  return text;
}

}  // namespace

// The set_ functions take *value as input, the get_ functions write to it. An unknown name gives
// -1, which sends function_code on to its fallback.
int adapter_analysis(char *dev, char *function, double *value) {
  if (dev == nullptr || function == nullptr || value == nullptr) return -1;
  const std::string_view f(function);
  if (f == "set_power") return pe_set_power(dev, *value);
  if (f == "set_repower") return pe_set_repower(dev, *value);
  if (f == "set_onoff") return pe_set_onoff(dev, int_of(*value));
  if (f == "set_mode") return pe_set_mode(dev, int_of(*value));
  if (f == "set_connect") return pe_set_connect(dev, int_of(*value));
  if (f == "get_power") return pe_get_power(dev, value);
  if (f == "get_repower") return pe_get_repower(dev, value);
  if (f == "get_onoff") {
    const int rc = state_read(pe_get_onoff(dev), value);
    // method_code has no case for -3 and would pass it on, so it is turned into -2 here and
    // reported as 3.
    return rc == -3 ? -2 : rc;
  }
  if (f == "get_connect") return state_read(pe_get_connect(dev), value);
  return -1;
}

int ua_set_function(function_data *input, int input_num, function_data *output, int *output_num) {
  if (!function_inputs(input, input_num, 3, output, output_num)) return -1;
  char *dev = input[0].data;
  char *function = input[1].data;
  double value = 0;
  // Stays 1 when the third input is no decimal number; nothing is set then, and the reply is
  // {"data":1,"info":1}.
  int code = 1;
  if (vb::uaserver::decimal_text(input[2].data, &value))
    code = function_code(dev, function, &value, [&] { return dev_set_function(dev, function, value); });
  EMS_LOG(LOG_NOTICE, "ua_set_function %s %s \"%s\" by %s: %d", dev, function, input[2].data,
          vb::uaserver::ua_caller_name().c_str(), code);
  const std::string c = std::to_string(code);
  return method_reply(output, output_num, "{\"data\":" + c + ",\"info\":" + c + "}");
}

int ua_get_function(function_data *input, int input_num, function_data *output, int *output_num) {
  if (!function_inputs(input, input_num, 2, output, output_num)) return -1;
  char *dev = input[0].data;
  char *function = input[1].data;
  double value = 0;
  // The code of an unknown function, kept for set_ names. adapter_analysis serves both directions,
  // so without the test below reading "set_power" would set the power to 0.
  int code = 2;
  // A read never sets: a setting name is no function to read.
  if (std::strncmp(function, "set_", 4) != 0)
    code = function_code(dev, function, &value, [&] { return dev_get_function_double(dev, function, &value); });
  // The reply must stay valid JSON, so such a value is sent as 0 with code 3, even when the read
  // itself gave 0.
  if (!std::isfinite(value)) {
    EMS_LOG(LOG_WARNING, "ua_get_function %s %s read %f: not a number", dev, function, value);
    value = 0;
    code = 3;
  }
  return method_reply(output, output_num, read_reply(value, code));
}

int force_set_value(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *name = vb::uaserver::ua_input(input, input_num, 0, kNameMax);
  const char *text = vb::uaserver::ua_input(input, input_num, 1, kValueTextMax);
  if (name == nullptr || text == nullptr) return method_reply_translated(output, output_num, kParameterError);
  tag_value_t v{};
  bool number = false;
  // The point alone picks the type: "5" is forced as an integer, "5.0" as a float.
  if (std::strchr(text, '.') != nullptr) {
    v.type = TYPE_TAG_FLOAT;
    number = vb::uaserver::whole_decimal_double(text, &v.value.to_float);
  } else {
    v.type = TYPE_TAG_INT;
    number = vb::uaserver::whole_decimal_integer(text, &v.value.to_int);
  }
  if (!number) {
    EMS_LOG(LOG_WARNING, "forceSetValue %s: \"%s\" is not a decimal number, nothing forced", name, text);
    return method_reply_translated(output, output_num, kParameterError);
  }
  const int rc = reflush_data_by_name_force(get_vantor_bridge_var(), name, &v);
  EMS_LOG(LOG_NOTICE, "forceSetValue %s = %s by %s: %d", name, text, vb::uaserver::ua_caller_name().c_str(), rc);
  return method_reply_translated(output, output_num, rc == 0 ? "Success" : "Failure");
}

int cancel_force_set(function_data *input, int input_num, function_data *output, int *output_num) {
  int rc = -1;
  // Read without a length limit, since a null name here means every tag. With the limit an
  // overlong name would come back as null and lift all forces; instead it leaves rc at -1 and
  // gives "Failure".
  const char *name = vb::uaserver::ua_input(input, input_num, 0);
  if (name == nullptr || std::strlen(name) <= kNameMax) rc = clean_force_tag(get_vantor_bridge_var(), name);
  EMS_LOG(LOG_NOTICE, "cancelForceSetValue %s by %s: %d", name != nullptr ? name : "(every tag)",
          vb::uaserver::ua_caller_name().c_str(), rc);
  return method_reply_translated(output, output_num, rc == 0 ? "Success" : "Failure");
}

int get_each_tag_force_info(struct tag_s *tag, void *context) {
  auto *list = static_cast<cJSON *>(context);
  if (tag == nullptr || list == nullptr) return -1;
  if (!tag->force_set_cache.valid) return 0;
  // force_set_cache only tells that the tag is forced; the number listed is the one in read_cache.
  const double value = tag->data_type == TYPE_TAG_INT ? static_cast<double>(tag->read_cache.to_int())
                                                      : tag->read_cache.to_float();
  return cJSON_AddNumberToObject(list, tag->dev_tag_name, value) != nullptr ? 0 : -1;
}

int get_force_set_value_list(function_data *, int, function_data *output, int *output_num) {
  // With no tag forced the reply is an empty object, not "Failure".
  vb::JsonPtr list(cJSON_CreateObject());
  if (!list || do_some_action_foreach_tag(get_vantor_bridge_var(), get_each_tag_force_info, list.get()) != 0)
    return method_reply_translated(output, output_num, "Failure");
  vb::JsonText text(cJSON_Print(list.get()));
  if (!text) return method_reply_translated(output, output_num, "Failure");
  return method_reply(output, output_num, text.get());
}

int ua_dev_message_GFP_T(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *dev = vb::uaserver::ua_input(input, input_num, 0, kNameMax);
  const char *timeout_text = vb::uaserver::ua_input(input, input_num, 1, kValueTextMax);
  const char *hex = vb::uaserver::ua_input(input, input_num, 2, kHexTextMax);
  if (dev == nullptr || timeout_text == nullptr || hex == nullptr)
    return method_reply_translated(output, output_num, kParameterError);
  const int limit = vb::uaserver::dev_method_settings().raw_frame_max_timeout_ms;
  int timeout = vb::uaserver::decimal_int(timeout_text);
  // The default is put in before the limit is applied: with a limit of 3000, "0" becomes 5000 and
  // then 3000. With a limit of 0, "200" exceeds it and becomes 5000.
  if (timeout <= 0) timeout = kDefaultRawTimeoutMs;
  if (timeout > limit) timeout = limit > 0 ? limit : kDefaultRawTimeoutMs;

  // Two hex digits make a byte: 255 characters hold at most 127 pairs, and the array has 128.
  uint8_t request[kHexTextMax / 2 + 1];
  const int n = GEN_ARRASIC2HEX(hex, request, static_cast<uint8_t>(std::strlen(hex)));
  if (n <= 0) {
    EMS_LOG(LOG_WARNING, "BinDataTransf %s: \"%s\" holds no whole bytes, nothing sent", dev, hex);
    return method_reply_translated(output, output_num, kParameterError);
  }
  vb::uaserver::raw_frame_bus_t bus;
  {
    // The pointer is copied under the lock and called after it is released, so a wait for the
    // device does not hold up the settings calls, which take the same mutex.
    std::lock_guard lk(settings_mu);
    bus = raw_bus;
  }
  uint8_t answer[kRawAnswerMax];
  const int got = bus(dev, timeout, request, n, answer, kRawAnswerMax);
  EMS_LOG(LOG_NOTICE, "BinDataTransf %s (%d bytes, %d ms) by %s: %d", dev, n, timeout,
          vb::uaserver::ua_caller_name().c_str(), got);
  if (got > 0) {
    // Three characters per byte, two digits and the separator: 4 bytes make 12.
    std::string text(static_cast<std::size_t>(got) * 3, '\0');
    GEN_ARRHEX2ASIC(answer, text.data(), static_cast<uint16_t>(got), ' ');
    server_add_new_log(LOG_CODE_OPC_GFP, dev, LOG_MODE_TRIG, 1, (std::string(hex) + "," + text).c_str());
    return method_reply(output, output_num, text);
  }
  server_add_new_log(LOG_CODE_OPC_GFP, dev, LOG_MODE_TRIG, 2, hex);
  // Only -1 is told apart; 0 and the other negative codes share the second text.
  return method_reply_translated(output, output_num,
                                 got == -1 ? "Device not found" : "Timeout or port not successfully opened");
}

namespace vb::uaserver {

dev_method_settings_t dev_method_settings() {
  std::lock_guard lk(settings_mu);
  return settings_value;
}

void set_dev_method_settings(const dev_method_settings_t &s) {
  std::lock_guard lk(settings_mu);
  settings_value = s;
}

void set_raw_frame_bus(raw_frame_bus_t bus) {
  std::lock_guard lk(settings_mu);
  // Null restores the default bus, so raw_bus can be called without a check.
  raw_bus = bus != nullptr ? bus : &send_data_and_get_return_by_dev_no;
}

}  // namespace vb::uaserver
