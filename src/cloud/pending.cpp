// Defaults until the cloud link is built: no client is made.
#include "cloud/cloud.h"

#include "platform/log.h"

void mqtt_dp_start(void) { VB_NOT_BUILT_ONCE(EMS_LOG, "mqtt_dp_start"); }

mqtt_ovra2_client_s *mqtt_ovra2_client_init(const char *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "mqtt_ovra2_client_init");
  return nullptr;
}

void mqtt_ovra2_start(mqtt_ovra2_client_s *) { VB_NOT_BUILT_ONCE(EMS_LOG, "mqtt_ovra2_start"); }
