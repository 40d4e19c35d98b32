#include "app/families.h"

#include "fieldbus/fieldbus.h"
#include "group/group.h"
#include "meter/modbus_channel.h"

namespace vb::app {

void register_protocol_families() {
  meter_register_channel_functions();
  fieldbus_register_channel_functions();
  group_register_channel_functions();
}

}  // namespace vb::app
