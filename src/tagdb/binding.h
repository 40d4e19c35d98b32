// Gives the poll blocks of Modbus, BMS binary-flow, CAN, custom and YD/T
// 1363 channels the list of the tags each block carries (each tag already
// knows one block of its own); numbers the Modbus interval blocks, places
// every BMS value in its block, attaches the CAN frame adapters' handlers,
// and marks the tags the UI point configuration hides as not reported.
// Runs once at start-up, after every device is built and before the
// channel threads start.
#pragma once

#include "tagdb/tag.h"

inline constexpr std::size_t BLOCK_TAGS_MAX = 4096;

// Every channel in order: its protocol's binding, then the hidden tags.
// The sum of the bindings' results.
int vantor_bridge_later_handle(void);

// The bindings of one channel; 0.
int modbus_channel_late_handle(channel_t *chan);
int bmser_channel_late_handle(channel_t *chan);
int can_channel_late_handle(channel_t *chan);
int custom_channel_late_handle(channel_t *chan);
int ydt1363_channel_late_handle(channel_t *chan);

// Sets no_report on every read-only and read-write tag of the channel that
// the UI point configuration hides; 0.
int set_tag_no_show_no_report(channel_t *chan);
