// Services of the OPC UA server and the System object that the start-up
// and the main loop call.
#pragma once

// Creates the event type "SimpleEventType" and the server's event instance;
// logs and does nothing when the server does not exist.
void UA_Event_Init(void *ua_server_param);
// Builds the "System" object with its methods and starts "get_cycle_info".
void add_systrm_info(void *ua_server_param);
// Starts the thread "netLedTask" that drives the network LED.
void net_led_check(void);
// Starts the thread "hw_monitor" (disk, processor, memory, network and
// supply values into "EMS" tags).
void init_update_ems_hardware_status_task(void);
