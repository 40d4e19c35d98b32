// Services of the remote maintenance that the main loop calls.
#pragma once

// Starts the reverse-proxy profile switcher "frpc_cut_task" when
// "/app/config/frpc" exists; 0, or -1 when it is missing or the thread
// cannot start.
int frpc_cut_fun(void);
