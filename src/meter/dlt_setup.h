// Opening the transports of the meter channels (DL/T 645, DL/T 698.45) and
// of the serial channels of the fieldbus library (UPS, custom protocol,
// YD/T 1363) from a channel's transport record, with the port table and
// serial settings of modbus_transport.h, and closing them again.
//
// Every opener returns a connected handle or nullptr after tracing why; the
// channel function then ends and its thread tries again later. Reentrant:
// each call reads the port settings and the board name afresh.
#pragma once

#include <concepts>
#include <cstdint>

#include "meter/dlt645_codec.h"
#include "meter/dlt698_codec.h"
#include "meter/dlt_transport.h"
#include "meter/proto_dlt645.h"
#include "meter/proto_dlt698.h"

// DLT645_UART: on the "TARQVEX_BAU-K52-118" board a port that the local
// bridge relays goes over UDP to the bridge, any other port is serial with
// the port's settings; DLT645_TCP: a connection to dev_or_ip and port. The
// handle has version ver and is named dev_or_ip. nullptr when p is null, the
// handle cannot be made ("new_dlt645_uart error !!!", "new_dlt645_tcp error
// !!!") or does not connect ("dlt645_connect error !!!").
dlt645_hd_t *dlt645_proto_init(const dlt645_proto_t *p, dlt645_protocal_t ver);
// Frees the handle (nullptr is ignored); 0.
int dlt645_proto_deinit(dlt645_hd_t *hd);
// One read transaction of item from the meter at bcd_addr: dlt645_read_data's
// result.
int dlt645_proto_read(dlt645_hd_t *hd, const uint8_t bcd_addr[6], dlt645_raw_cb_t cb, void *ctx,
                      const dlt645_poll_info_t *item, void *values, int size, uint8_t *invalid = nullptr);

// A serial DL/T 698.45 handle on the port dev_or_ip, named after it; nullptr
// when p is null, the port has no settings, or the handle cannot be made
// ("new_dlt698_uart error !!!") or does not connect ("dlt698_connect error
// !!!").
dlt698_hd_t *dlt698_proto_init(const dlt698_proto_t *p);
// dlt698_free's result (-1 for nullptr).
int dlt698_proto_deinit(dlt698_hd_t *hd);
// One read transaction of item from the meter at addr: dlt698_read_data's
// result (*dar set when the meter answered with a DAR).
int dlt698_proto_read(dlt698_hd_t *hd, const dlt698_addr_t *addr, dlt698_raw_cb_t cb, void *ctx,
                      const dlt698_poll_info_t *item, void *values, int size, int *dar = nullptr);

namespace vb::meter {

enum class serial_proto { ups, custom, ydt1363 };

// The serial handle of a fieldbus protocol through serial_seams(): type 0 a
// serial port dev_or_ip with its settings, named after it; any other type
// nullptr without a trace. nullptr as well when the protocol is not built
// (said once), the port has no settings, the handle cannot be made or does
// not connect ("ups connect error !!!", "custom connect error !!!",
// "ydt1363 connect error !!!").
void *serial_proto_open(serial_proto which, int type, const char *dev_or_ip);
// Frees the handle through serial_seams(): 0; -1 when the protocol is not
// built. nullptr is ignored (0).
int serial_proto_close(serial_proto which, void *hd);

// A transport record of the fieldbus library (ups_proto_t, custom_proto_t,
// ydt1363_proto_t), which this library cannot name.
template <class Rec>
concept serial_transport_record = requires(const Rec &r) {
  static_cast<int>(r.type);
  { r.dev_or_ip.c_str() } -> std::convertible_to<const char *>;
};

template <serial_transport_record Rec>
void *serial_proto_open(serial_proto which, const Rec *p) {
  return p != nullptr ? serial_proto_open(which, static_cast<int>(p->type), p->dev_or_ip.c_str()) : nullptr;
}

}  // namespace vb::meter

// The UPS, custom-protocol and YD/T 1363 set-ups: a connected serial handle
// of the protocol (Rec its transport record), or nullptr, as
// vb::meter::serial_proto_open. The UPS channel frees its handle itself; the
// other two free theirs with their deinit (0).
template <vb::meter::serial_transport_record Rec>
void *ups_proto_init(const Rec *p) {
  return vb::meter::serial_proto_open(vb::meter::serial_proto::ups, p);
}
template <vb::meter::serial_transport_record Rec>
void *custom_proto_init(const Rec *p) {
  return vb::meter::serial_proto_open(vb::meter::serial_proto::custom, p);
}
template <vb::meter::serial_transport_record Rec>
void *ydt1363_proto_init(const Rec *p) {
  return vb::meter::serial_proto_open(vb::meter::serial_proto::ydt1363, p);
}
inline int custom_proto_deinit(void *hd) { return vb::meter::serial_proto_close(vb::meter::serial_proto::custom, hd); }
inline int ydt1363_proto_deinit(void *hd) {
  return vb::meter::serial_proto_close(vb::meter::serial_proto::ydt1363, hd);
}
