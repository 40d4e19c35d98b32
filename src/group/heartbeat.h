// The master heartbeat as a slave controller keeps it: the master writes
// "EmsHeartbeat" of this controller's "System" object every second (1 while
// it has the slave enabled, 255 while disabled); the counter, the master's
// presence and the disable flag live here as atomics (the write callback
// runs on the OPC UA server thread, the silence detector on the
// system-information thread, the reaction on the main thread). The
// callbacks and check_master_ems_offline are declared in group/group.h.
#pragma once

// -1 no master has ever written, 1 present, 0 lost.
int get_ems_online(void);
// 1 when the master's last write carried 255 (this controller disabled).
int get_ems_disable(void);

namespace vb::group {

// Back to a controller no master has written to (tests).
void heartbeat_reset_for_test();

}  // namespace vb::group
