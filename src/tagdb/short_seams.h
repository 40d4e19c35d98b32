// How the short tag interface reaches the power-equipment facade, which
// lives above the tag database: a table of operations that the facade
// installs at start-up. Until then every operation answers -1 ("no
// power-equipment object") and the first use says so in the log.
#pragma once

struct short_pe_seams {
  int (*pe_set_power)(const char *dev_id, double val);
  int (*pe_set_repower)(const char *dev_id, double val);
  int (*pe_set_onoff)(const char *dev_id, int val);
  int (*pe_set_mode)(const char *dev_id, int val);
  int (*pe_set_connect)(const char *dev_id, int val);
  int (*pe_get_power)(const char *dev_id, double *val);
  int (*pe_get_repower)(const char *dev_id, double *val);
  int (*pe_get_onoff)(const char *dev_id);
  int (*pe_get_connect)(const char *dev_id);
  int (*pe_get_mode)(const char *dev_id);
  int (*pe_set_value)(const char *dev_id, const char *function, double val);
  int (*pe_get_int_value)(const char *dev_id, const char *function, int *val);
  int (*pe_get_double_value)(const char *dev_id, const char *function, double *val);
};

// Installs the operations (copied; a NULL member keeps its default); NULL
// restores every default.
void short_set_pe_seams(const short_pe_seams *seams);
// The operations in force (never NULL, no member NULL).
const short_pe_seams *short_get_pe_seams(void);
