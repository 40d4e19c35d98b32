// Finding a device and its channel by device number.
#pragma once

#include "tagdb/tag.h"

// The first device numbered name (channels and devices in creation order):
// 0 with both outputs set, or -1 with the outputs untouched.
int find_dev_channel_pr_by_dev_no(vantor_bridge_t *var, const char *name, channel_t **chan_pr, device_t **dev_pr);
// Sets that device's history sample period: 0, or -1 when there is none.
int set_sample_period_by_dev_no(vantor_bridge_t *var, const char *name, int sample_period);
