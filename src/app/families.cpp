#include "app/families.h"

#include "meter/modbus_channel.h"

namespace vb::app {

void register_protocol_families() { meter_register_channel_functions(); }

}  // namespace vb::app
