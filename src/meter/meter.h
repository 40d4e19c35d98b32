// Services of the Modbus and meter channels that the start-up calls.
#pragma once

// Loads "/app/config/rate_fig.json", the tariff-table descriptions of the
// meter models (meter/rate.h, which holds the tariff engine); 0, or -1 when
// the file cannot be read, is not JSON or not an array.
int get_rate_cfg(void);
