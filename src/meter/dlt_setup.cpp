/*
 * Turns a channel's transport record into a connected, named handle and gives it back on close.
 * The DL/T 645 path chooses between TCP, UDP to a local bridge and serial, while the DL/T 698.45
 * path is serial only. The fieldbus protocols take their functions from the process-wide table
 * behind serial_seams(), which must be filled before they are opened. Every opener ends in
 * connect_named, so a caller gets either a usable handle or nullptr, never one that is allocated
 * but closed. The read functions pass straight through to the codecs.
 */
#include "meter/dlt_setup.h"

#include <string>

#include "common/netaddr.h"
#include "meter/modbus_transport.h"
#include "meter/serial_seams.h"
#include "platform/log.h"

namespace {

dlt645_hd_t *new_dlt645_handle(const dlt645_proto_t &p, dlt645_protocal_t ver) {
  const char *name = p.dev_or_ip.c_str();
  if (p.type == dlt645_proto_t::DLT645_TCP) {
    dlt645_hd_t *hd = new_dlt645_tcp(name, p.port, ver);
    if (hd == nullptr) PROTO_LOG(LOG_ERR, "new_dlt645_tcp error !!!");
    return hd;
  }
  char ip[32] = {};
  const int udp_port = vb::meter::bridged_udp_port(name, ip);
  // Only a positive port selects the bridge, and ip is used only then. Zero or a negative result
  // falls through to the serial set-up below.
  if (udp_port > 0) {
    dlt645_hd_t *hd = new_dlt645_udp(ip, static_cast<uint16_t>(udp_port), ver);
    if (hd == nullptr) PROTO_LOG(LOG_ERR, "new_dlt645_tcp error !!!");
    return hd;
  }
  uart_par_t par{};
  std::string device;
  if (vb::meter::serial_port_setup(name, &par, &device) != 0) return nullptr;
  dlt645_hd_t *hd = new_dlt645_uart(device.c_str(), par.baud, par.data_bit, par.stop_bit, par.parity, ver);
  if (hd == nullptr) PROTO_LOG(LOG_ERR, "new_dlt645_uart error !!!");
  return hd;
}

// The new handle connected and named; one that does not connect is freed
// after the trace failure. nullptr for no handle.
template <class Hd, class Connect, class Release, class Name>
Hd *connect_named(Hd *hd, Connect connect, Release release, Name set_name, const char *failure, const char *name) {
  // Accepting nullptr here lets the callers nest the constructor call directly, without a test of
  // their own.
  if (hd == nullptr) return nullptr;
  // Any nonzero result counts as failure, since connect functions use more than one code: the UDP
  // one returns -1 without a socket and -2 for a bad address.
  if (connect(hd) != 0) {
    PROTO_LOG(LOG_ERR, "%s", failure);
    release(hd);
    return nullptr;
  }
  // Replaces the name the constructor gave (address and port, or device path) with the channel's
  // own dev_or_ip, which later traces then show.
  set_name(hd, name);
  return hd;
}

const vb::meter::serial_handle_ops &ops_of(vb::meter::serial_proto which) {
  const vb::meter::serial_seams_t &s = vb::meter::serial_seams();
  switch (which) {
    case vb::meter::serial_proto::ups: return s.ups;
    case vb::meter::serial_proto::custom: return s.custom;
    case vb::meter::serial_proto::ydt1363: break;
  }
  // Reached for ydt1363 by its break, so the function returns a valid reference on every path. A
  // new enumerator needs its own case, or it would silently get this table.
  return s.ydt1363;
}

const char *proto_name(vb::meter::serial_proto which) {
  switch (which) {
    case vb::meter::serial_proto::ups: return "ups";
    case vb::meter::serial_proto::custom: return "custom";
    case vb::meter::serial_proto::ydt1363: break;
  }
  return "ydt1363";
}

// Says once per protocol that its serial handle is not built yet.
void say_not_built(vb::meter::serial_proto which) {
  switch (which) {
    case vb::meter::serial_proto::ups: VB_NOT_BUILT_ONCE(PROTO_LOG, "ups serial handle"); return;
    case vb::meter::serial_proto::custom: VB_NOT_BUILT_ONCE(PROTO_LOG, "custom serial handle"); return;
    case vb::meter::serial_proto::ydt1363: VB_NOT_BUILT_ONCE(PROTO_LOG, "ydt1363 serial handle"); return;
  }
}

}  // namespace

vb::meter::serial_seams_t &vb::meter::serial_seams() {
  // Built on the first call and shared by all later ones. No lock is taken here, so the table
  // should be filled before channel threads start opening handles.
  static serial_seams_t seams;
  return seams;
}

dlt645_hd_t *dlt645_proto_init(const dlt645_proto_t *p, dlt645_protocal_t ver) {
  if (p == nullptr) return nullptr;
  return connect_named(new_dlt645_handle(*p, ver), dlt645_connect, dlt645_free, dlt645_set_name,
                       "dlt645_connect error !!!", p->dev_or_ip.c_str());
}

int dlt645_proto_deinit(dlt645_hd_t *hd) {
  // The free function's result is ignored, so closing reports 0 with or without a handle.
  if (hd != nullptr) dlt645_free(hd);
  return 0;
}

int dlt645_proto_read(dlt645_hd_t *hd, const uint8_t bcd_addr[6], dlt645_raw_cb_t cb, void *ctx,
                      const dlt645_poll_info_t *item, void *values, int size, uint8_t *invalid) {
  return dlt645_read_data(hd, bcd_addr, cb, ctx, item, values, size, invalid);
}

dlt698_hd_t *dlt698_proto_init(const dlt698_proto_t *p) {
  if (p == nullptr) return nullptr;
  uart_par_t par{};
  std::string device;
  if (vb::meter::serial_port_setup(p->dev_or_ip.c_str(), &par, &device) != 0) return nullptr;
  dlt698_hd_t *hd = new_dlt698_uart(device.c_str(), par.baud, par.data_bit, par.stop_bit, par.parity);
  if (hd == nullptr) PROTO_LOG(LOG_ERR, "new_dlt698_uart error !!!");
  return connect_named(hd, dlt698_connect, dlt698_free, dlt698_set_name, "dlt698_connect error !!!",
                       p->dev_or_ip.c_str());
}

int dlt698_proto_deinit(dlt698_hd_t *hd) { return dlt698_free(hd); }

int dlt698_proto_read(dlt698_hd_t *hd, const dlt698_addr_t *addr, dlt698_raw_cb_t cb, void *ctx,
                      const dlt698_poll_info_t *item, void *values, int size, int *dar) {
  return dlt698_read_data(hd, addr, cb, ctx, item, values, size, dar);
}

void *vb::meter::serial_proto_open(serial_proto which, int type, const char *dev_or_ip) {
  // Tested before the table is consulted, so an unsupported type returns without the trace for a
  // protocol that is not built.
  if (type != 0 || dev_or_ip == nullptr) return nullptr;
  const serial_handle_ops &ops = ops_of(which);
  // Checked ahead of the port lookup, so an incomplete table leaves the port settings unread and
  // none of its functions is called.
  if (!ops.complete()) {
    say_not_built(which);
    return nullptr;
  }
  uart_par_t par{};
  std::string device;
  if (vb::meter::serial_port_setup(dev_or_ip, &par, &device) != 0) return nullptr;
  // Kept in a local because connect_named receives only the character pointer, which must stay
  // valid until it returns. For custom the text is "custom connect error !!!".
  const std::string failure = std::string(proto_name(which)) + " connect error !!!";
  return connect_named(ops.create(device.c_str(), par.baud, par.data_bit, par.stop_bit, par.parity), ops.connect,
                       ops.free, ops.set_name, failure.c_str(), dev_or_ip);
}

int vb::meter::serial_proto_close(serial_proto which, void *hd) {
  if (hd == nullptr) return 0;
  const serial_handle_ops &ops = ops_of(which);
  // Closing needs only the free function, so this tests that one slot and not the completeness
  // that opening demands.
  if (!ops.free) {
    say_not_built(which);
    return -1;
  }
  ops.free(hd);
  return 0;
}
