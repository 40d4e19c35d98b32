// Services of the remote maintenance that the main loop and the start-up call.
#pragma once

// Starts the reverse-proxy profile switcher "frpc_cut_task" when
// "/app/config/frpc" exists (maintenance/frpc_cut.h); 0, or -1 when it is
// missing, the profile file cannot be loaded or the thread cannot start.
int frpc_cut_fun(void);

namespace vb::maintenance {

// Fills the remote-maintenance entries of the cloud dispatcher's hook table
// (cloud/maintenance_seams.h): "FrpcUpdate", "ProxyFrpc" and "OtaUpdate".
void install_maintenance_seams();

}  // namespace vb::maintenance
