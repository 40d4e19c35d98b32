// What the local web UI shows of the devices: the node list (every device's
// points grouped into alarms, status, settings and measured data, built from
// its template) and the device tree of a device configuration file. Two
// filters decide which points appear: the built-in hidden-point list (per
// device class and child type, see hidden_points.h) and the UI point
// configuration (ui_tags.h). Both answers are built anew on every request
// and never change the tag database.
#pragma once

#include <cjson/cJSON.h>

#include "tagdb/hidden_points.h"
#include "tagdb/tag.h"
#include "tagdb/template.h"

// 1 when the point is hidden: by "<child type>:<point>" when the child type
// is non-NULL and non-empty, else by "<class>:<point>". 0 otherwise, and
// always while the set is empty. A NULL class or point counts as "".
int is_nondisplay_tag(char *dev_type, const char *tag_name, const char *dev_child_type);
// Empties the hidden-point set.
void free_nondisplay_tags(void);

// The point object of one template point of the device:
//   {"NAME","DISP","TYPE","SCALE","PROPERTY","HAS_HISTORY","DESC"[,"MIN","MAX"]}
// ("MIN"/"MAX" only when the minimum is below the maximum), or NULL when the
// point is hidden, or when ui_check is not 0, the point is not an alarm point
// and the UI configuration hides it for the device. The caller owns it.
cJSON *tag_info_to_json(reg_info_t *info, device_t *dev, int ui_check);

// The node object of a device: {"TYPE","DEV_NO","DISP","CHILD_TYPE",
// "ALARM","STATUS","SETTING","DATA"}; the four fixed status points
// ("Online", "vendor", "model", "FaultWords", translated) follow the
// template's status points. NULL (ERR line) when the device has no template.
cJSON *dev_node_sort(device_t *dev);

// The compact JSON array of the node objects of every device of every
// channel of the tag database, channel by channel, device by device; a new
// malloc'd text (the caller frees it) whose length goes to *out_len (when
// out_len is not NULL). NULL only when the text cannot be made.
char *get_node_sort(int *out_len);

// The device tree of a device configuration file (comments allowed, as for
// every other reader of that file):
//   {"dev_tree": [{"type": class, "subtype": device "type" (when given),
//                  "no": number (<= 63 chars), "name": name (<= 127 chars)}]}
// in file order; devices without a text "no" and "name" are left out. A new
// tree (the caller frees it with cJSON_Delete), or NULL with an ERR line
// when the file cannot be read, does not parse or has no "dev_class" array.
cJSON *get_dev_tree_from_file(char *file_path);
