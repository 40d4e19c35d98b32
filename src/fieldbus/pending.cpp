// Defaults until the BMS binary flow is built: no client is made.
#include "fieldbus/fieldbus.h"

#include "platform/log.h"

north_mqtt_client_s *north_mqtt_client_init(north_mqtt_param *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "north_mqtt_client_init");
  return nullptr;
}

void mqtt_north_start(north_mqtt_client_s *) { VB_NOT_BUILT_ONCE(EMS_LOG, "mqtt_north_start"); }
