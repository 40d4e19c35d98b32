// The PCS business handler: a cabinet whose setting en_pcs_bus is on hands
// the site-wide PCS on/off and grid-connect commands to a pluggable handler
// instead of sending them to each PCS. The handler is chosen once at
// start-up by name from "/app/config/custom_pcs_bus_cfg.json" (key "name",
// default "def"); the built-in "def" handler only records the command in
// the business log.
#pragma once

struct pcs_business_adapter {
  const char *name;
  int (*init)(pcs_business_adapter *handler, void *par);
  int (*set_onoff)(pcs_business_adapter *handler, int onoff);
  int (*set_connect)(pcs_business_adapter *handler, int connect);
};

// Selects the handler: 0 when one of the configured name exists, else -1
// (and no handler is selected for the run).
int pcs_business_init(void);
// The selected handler's set_onoff / set_connect result; -1 without one.
int pcs_business_initset_onoff(int onoff);
int pcs_business_init_set_connect(int connect);
// Forgets the selection, as before the first pcs_business_init. For tests
// only: the selection is process-wide.
void pcs_business_reset_for_test(void);
