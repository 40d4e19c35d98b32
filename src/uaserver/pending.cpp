// Defaults until the OPC UA server and the hardware monitor are built.
#include "platform/log.h"
#include "uaserver/uaserver.h"

void add_systrm_info(void *) { VB_NOT_BUILT_ONCE(EMS_LOG, "add_systrm_info"); }
void net_led_check(void) { VB_NOT_BUILT_ONCE(EMS_LOG, "net_led_check"); }
