// Services of the Modbus and meter channels that the start-up calls.
#pragma once

// Loads "/app/config/rate_fig.json", the tariff-table descriptions of the
// meter models; 0, or -1 when the file cannot be read or is not JSON.
int get_rate_cfg(void);
