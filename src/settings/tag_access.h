// How the settings reach "EMS" tags (the plan checks read "SOCmax" and
// "SOCmin" and set "SocParameterAlarm") while staying below the tag
// database: a small table of operations that the tag database fills at
// start-up. Until then reads give 0 (as a missing tag does) and writes do
// nothing; the first use says so in the log.
#pragma once

struct settings_tag_io {
  int (*get_int)(const char *dev, const char *tag);
  double (*get_float)(const char *dev, const char *tag);
  // Queues a write; 0 or a negative code of the tag interface.
  int (*set_int)(const char *dev, const char *tag, int value);
};

// Installs the operations (copied); NULL restores the defaults.
void settings_set_tag_io(const settings_tag_io *io);

int settings_tag_get_int(const char *dev, const char *tag);
double settings_tag_get_float(const char *dev, const char *tag);
int settings_tag_set_int(const char *dev, const char *tag, int value);
