// The device methods of the "System" object: a named device function read
// or written through the power-equipment adapters ("ua_get_function",
// "ua_set_function"), tags forced, released and listed ("forceSetValue",
// "cancelForceSetValue", "forceSetValueList"), and a raw frame sent on a
// device's bus with the raw answer returned ("BinDataTransf").
//
// Result codes of the device-function methods: 0 done, 1 the value text is
// not a number (write only), 2 no such device or function, 3 the adapter
// failed; any other code of the adapter layer as it came.
#pragma once

#include <cstdint>

#include "common/ua_types.h"

struct tag_s;

// Runs one facade function of device dev: a "set_" name passes *value (as a
// double for "set_power" and "set_repower", as an integer, cut toward zero
// and held to the range of int, for "set_onoff", "set_mode" and
// "set_connect"); "get_power" and "get_repower" store the value read in
// *value, "get_onoff" and "get_connect" the state. 0, the facade's negative
// code (-3 of "get_onoff" given as -2), or -1 for a name it does not know.
int adapter_analysis(char *dev, char *function, double *value);

// "ua_set_function" (inputs "dev_no", "function", "set_value"): the value
// text, a decimal number (blanks around it allowed; anything else is code
// 1, as is a number beyond a double), through adapter_analysis, then, when
// that gives no 0, through the template's adapter functions
// (dev_set_function); a function neither knows is code 2.
// Replies {"data":<code>,"info":<code>}. Fewer than three inputs or one
// longer than 64 bytes: the translated page-number text and Bad.
int ua_set_function(function_data *input, int input_num, function_data *output, int *output_num);
// "ua_get_function" (inputs "dev_no", "function"): never sets anything: a
// name that starts with "set_" gives code 2 without any call; any other
// through adapter_analysis, then dev_get_function_double. Replies
// {"data":<value, one decimal>,"info":<code>}; a value that is not a finite
// number is given as 0.0 with code 3. Input errors as for the write.
int ua_get_function(function_data *input, int input_num, function_data *output, int *output_num);

// "forceSetValue" (inputs "name", "value"): forces the tag to the value, a
// double when the text holds a ".", else an integer. The text must be
// wholly a decimal number (at most 31 characters; the name at most 255
// bytes), else the translated "Parameter error" and nothing forced.
// "Success" or "Failure" (no such tag), translated.
int force_set_value(function_data *input, int input_num, function_data *output, int *output_num);
// "cancelForceSetValue" (input "name"): releases that tag, or every tag
// when no name is given; "Success" or "Failure", translated.
int cancel_force_set(function_data *input, int input_num, function_data *output, int *output_num);
// "forceSetValueList": the forced tags as a formatted JSON object, full tag
// name -> the tag's read value; the translated "Failure" when the walk fails.
int get_force_set_value_list(function_data *input, int input_num, function_data *output, int *output_num);
// The walk's visitor: adds a forced tag to the cJSON object context; 0, or
// -1 when it cannot be added.
int get_each_tag_force_info(struct tag_s *tag, void *context);

// "BinDataTransf" (inputs "Device No", "Timeout period" in ms, "HEX string";
// result "HEX_string"): the bytes of the hex text (blanks and other
// non-digits skipped) sent on the device's bus, the answer given as
// upper-case hex with a blank after each byte, event 70210 (value 1 with
// "<request>,<answer>", value 2 with the request). A time-out of 0, below
// 0 or no number is 5000 ms; one above the setting's limit is the limit.
// Texts "Parameter error", "Device not found" and "Timeout or port not
// successfully opened", translated.
int ua_dev_message_GFP_T(function_data *input, int input_num, function_data *output, int *output_num);

namespace vb::uaserver {

struct dev_method_settings_t {
  // The longest time-out a raw frame may hold its channel's bus and the
  // server thread, in ms.
  int raw_frame_max_timeout_ms = 10000;
};
dev_method_settings_t dev_method_settings();
void set_dev_method_settings(const dev_method_settings_t &s);

// The bus call of "BinDataTransf" (send_data_and_get_return_by_dev_no of
// the tag database); tests put a double in its place, nullptr restores it.
using raw_frame_bus_t = int (*)(const char *dev_no, int timeout_ms, const uint8_t *send, int send_len,
                                uint8_t *recv, int recv_size);
void set_raw_frame_bus(raw_frame_bus_t bus);

}  // namespace vb::uaserver
