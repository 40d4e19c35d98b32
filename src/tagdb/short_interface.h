// The short tag interface of the control code: tags addressed by device
// number and tag name (or by key), reads that give the value itself (0 when
// the tag does not exist), writes that only queue, callbacks that get the
// tag key and a value record, and forwarders of the PCS calls to the
// power-equipment facade (short_seams.h).
//
// Everything goes through the tag interface, so its conversions, refusals
// and limits hold. Keys built here from a device number and a tag name hold
// at most 95 characters; a longer one is not found. The integer reads give
// 32 bits (the low 32 bits of the tag's value).
#pragma once

#include <cstddef>

#include "tagdb/tag.h"

struct pcs_ctrl_var_s;
typedef struct pcs_ctrl_var_s pcs_ctrl_var_t;

// Callbacks: name is the tag key; value holds the tag's type, its value and
// its previous value (read in the view its type names). Both live only for
// the call.
typedef void *(*ems_data_cb_t)(char *name, tag_value_t *value);
typedef void *(*ems_data_par_cb)(char *name, tag_value_t *value, void *par);
typedef struct ems_with_par_cb_s {
  void *par;
  ems_data_par_cb cb;
} ems_with_par_cb_s;

typedef enum {
  PCS_CONNSTA_DISCONNECT = 0,
  PCS_CONNSTA_CONNECT = 1,
  PCS_CONNSTA_UNKNOW = 2,
} PCS_CONNSTA_E;

// ---- reads -------------------------------------------------------------------
// 0; -1 key absent; -3 NULL key (or NULL resp_val). On 0 *resp_val is the
// value as an integer, cut to 32 bits; otherwise it is not written.
int collector_read_one_int_data(const char *key, int *resp_val);
// Same codes; *resp_val is the value as a double, 0.0 when the read failed.
int collector_read_one_float_data(const char *key, double *resp_val);
int dev_get_nodeid_int(const char *key);        // 0 when the read failed
double dev_get_nodeid_float(const char *key);   // 0.0 when the read failed
int dev_get_dev_tag_int(const char *dev_no, const char *tag_name);
double dev_get_dev_tag_float(const char *dev_no, const char *tag_name);
int dev_get_dev_tag_int_with_result(const char *dev_no, const char *tag_name, int *value);
int dev_get_dev_tag_float_with_result(const char *dev_no, const char *tag_name, double *value);
// Whether the tag exists (true for a NULL key).
bool check_nod_exist(const char *key);

// ---- writes (queued, no_change_no_set 0) --------------------------------------
// 0 queued; -1 key absent; -2 too many writes pending; -3 tag forced or NULL key.
int collector_write_one_int_data(const char *key, int write_val);
int collector_write_one_float_data(const char *key, double write_val);
// The code is dropped; refusals reach only the log.
void dev_set_dev_tag_int(const char *dev_no, const char *tag_name, int val);
void dev_set_dev_tag_float(const char *dev_no, const char *tag_name, double val);

// ---- device setting -------------------------------------------------------------
// 0; sets the device's sample_period.
int set_sample_period(const char *dev_no, int sample_period);

// ---- callbacks ------------------------------------------------------------------
// Change callback on one key: 0; -1 the tag holds 500 change callbacks; -2
// key absent; -3 NULL key.
int collector_variant_monitor_add_one(pcs_ctrl_var_t *var, const char *key, ems_data_cb_t cb);
// cb as a change (refresh) callback on every key in order; stops after the
// first -1; the last code, -1 for no keys. An absent key does not stop it.
int collector_variant_monitor_add(pcs_ctrl_var_t *var, const char *const *keys, size_t size, ems_data_cb_t cb);
int collector_flush_variant_monitor_add(pcs_ctrl_var_t *var, const char *const *keys, size_t size,
                                        ems_data_cb_t cb);
// cb with par: type 0 a change callback, any other a refresh callback. 0, or
// -1 on any failure.
int collector_variant_monitor_add_one_with_par(pcs_ctrl_var_t *var, const char *key, ems_data_par_cb cb, void *par,
                                               int type);

// ---- forwarders to the power-equipment facade --------------------------------------
void def_set_pcs_power(const char *dev_no, float val);    // kW, single precision
void def_set_pcs_repower(const char *dev_no, float val);  // kvar, single precision
void def_set_pcs_onoff(const char *dev_no, int val);
void def_set_pcs_mode(const char *dev_no, int val);
void dev_set_pcs_connect(const char *dev_no, PCS_CONNSTA_E val);
double def_get_pcs_power(const char *dev_no);    // 0.0 when the facade failed
double def_get_pcs_repower(const char *dev_no);  // 0.0 when the facade failed
int def_get_pcs_onoff(const char *dev_no);
int dev_get_pcs_connect(const char *dev_no);
int dev_get_pcs_mode(const char *dev_no);
int dev_get_function_int(const char *dev_no, const char *function, int *value);
int dev_get_function_double(const char *dev_no, const char *function, double *value);
int dev_set_function(const char *dev_no, const char *function, double value);

// Lets the settings read and set "EMS" tags through this interface.
void tagdb_connect_settings_tag_io();
