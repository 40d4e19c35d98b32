// Defaults until the OPC UA server and the hardware monitor are built.
#include "platform/log.h"
#include "uaserver/uaserver.h"

void UA_Event_Init(void *) { VB_NOT_BUILT_ONCE(EMS_LOG, "UA_Event_Init"); }
void add_systrm_info(void *) { VB_NOT_BUILT_ONCE(EMS_LOG, "add_systrm_info"); }
void net_led_check(void) { VB_NOT_BUILT_ONCE(EMS_LOG, "net_led_check"); }
void init_update_ems_hardware_status_task(void) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "init_update_ems_hardware_status_task");
}
