// Finding the address of a DL/T 645 meter configured without one: the
// meter on the bus is asked for its address by the broadcast read, the
// address goes into the device's record and into the "addr" of its entry
// in the device configuration.
//
// Only a device whose address record is all zero (its "addr" empty or not
// 12 digits) is probed. The probe is a broadcast, so with one meter on the
// bus every such device of the channel takes that meter's address; to find
// a replaced meter again, empty its "addr".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "meter/dlt645_codec.h"
#include "tagdb/tag.h"

// Probes every unsynced device of the channel (each address read under the
// bus lock, with the transport's current timing) and installs and records
// what it finds; 0.
int dlt645_try_auto_discover_addr(dlt645_hd_t *hd, channel_t *chan);
// 1 when some device of the channel is unsynced, else 0 (also for NULL).
int dlt645_channel_needs_auto_addr(const channel_t *chan);
// The 12 digits of six address bytes, the last byte first, and a NUL;
// nothing for NULL arguments or a size of 12 or less. A nibble above 9
// gives a character after '9'.
void dlt645_bcd_addr_to_string(const uint8_t addr[6], char *out, std::size_t size);
// 1 for exactly 12 decimal digits, else 0.
int dlt645_addr_string_is_valid(const char *text);
// The address record of a 12-character text, read as creat_dlt645_dev_attr
// reads it (the first two digits into the last byte); NULL for another
// length.
std::unique_ptr<dlt645_dev_attr> create_dlt645_dev_attr_local(const char *text);
// The configuration file of a device number and the number inside it: "no"
// in "/app/config/device_config.json", "member.no" in
// "/app/config/lc_devs/member/device_config.json". 0, or -1 (NULL
// arguments, a point at either end, a member part that is no safe folder
// name, buffers too small).
int dlt645_resolve_dev_cfg_path(const char *dev_no, char *path, std::size_t path_size, char *cfg_no,
                                std::size_t cfg_no_size);
// Sets the "addr" of the first device entry numbered cfg_no in the file
// ("dev_class" and "devs" matched exactly, "no" and "addr" in any case as
// the loader reads them, "no" a text) and replaces the file atomically,
// comments dropped: 0 (also when the entry held that address already or has
// no "addr": the file is not written), -1 unreadable or no such device, -2
// not JSON, -3 cannot be printed, -4 the file could not be replaced.
// Serialised within the process.
int update_dev_addr_in_cfg_file(const char *path, const char *cfg_no, const char *addr);

namespace vb::meter {

// The lock of the meter addresses of the channel's devices (their
// dlt645_dev_attr records and addr texts): the discovery changes them in
// place under it, the receiving thread copies them under it.
std::mutex &dlt645_addr_mutex(const channel_t *chan);
// A copy of the device's meter address, taken under that lock (all zero
// without a record).
void dlt645_addr_copy(const device_t *dev, uint8_t out[6]);

// At the start of a channel call: a device whose address record holds an
// address (configured or found before) is synced, one whose record is all
// zero (or missing) is not.
void dlt645_reset_synced(channel_t *chan);

}  // namespace vb::meter
