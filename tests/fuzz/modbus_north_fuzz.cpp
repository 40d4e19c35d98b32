// The north Modbus TCP server's request handling on arbitrary frames: the
// write decoding of modbus_setdata (with this interface holding control)
// and the library's reply from the unit's image, over a socket pair. No
// crash, no overrun, no undefined behaviour, whatever the frame holds.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "modbus/modbus.h"
#include "north/modbus_server.h"
#include "platform/log.h"
#include "tagdb/dispatch.h"
#include "tagdb/tagdb.h"

namespace {

constexpr const char *kMap = R"({"ver": 2, "pts": [
  {"addr": 1, "start_bits": "1", "nb_bits": 200, "start_input_bits": "10001", "nb_input_bits": 500,
   "start_registers": "40001", "nb_registers": 2000, "start_input_registers": "30001", "nb_input_registers": 2000,
   "pointInfo": [["EMS.OnOff", 1, "1", "bool", "A", 1], ["EMS.SetPower", 3, "40001", "float", "ABCD", 1],
                 ["EMS.S1StHour", 3, "40015", "int", "ABCD", 1], ["EMS.S1StMin", 3, "40017", "int", "ABCD", 10],
                 ["EMS.Word", 3, "40101", "ushort", "AB", 1], ["EMS.Temp", 4, "30001", "float", "ABCD", 0.1],
                 ["EMS.In", 2, "10001", "bool", "A", 1]]},
  {"addr": 2, "start_bits": "0x1", "nb_bits": 10, "start_registers": "40001", "nb_registers": 4,
   "pointInfo": [["EMS.Word", 3, "40003", "int", "ABCD", 1]]}]})";

modbus_t *g_ctx = nullptr;
int g_peer = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  vantor_bridge_t *var = vb::tagdb::make_root();
  device_t *ems = vb::tagdb::add_device(vb::tagdb::add_channel(var, "EMS", PROTOCOL_TYPE_EMS), "EMS", "EMS");
  for (const char *n : {"OnOff", "S1StHour", "S1StMin", "Word", "In"})
    vb::tagdb::add_tag(ems, n, TYPE_TAG_INT, vb::tagdb::tag_list::rw);
  for (const char *n : {"SetPower", "Temp"}) vb::tagdb::add_tag(ems, n, TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
  static MODBUS_SERVER_BASE_PARAM param;
  if (modbus_tcp_ser_init(&param) == nullptr || parse_addr_map(kMap, 0) != 0 ||
      !modbus_tcp_ser_alloc_images(modbus_tcp_ser_state()))
    std::abort();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  g_ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_set_socket(g_ctx, sv[0]);
  g_peer = sv[1];
  set_north_control(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A received frame is at most 260 bytes, as the receive buffer holds.
  std::vector<uint8_t> req(260, 0);
  const std::size_t n = size < req.size() ? size : req.size();
  std::copy(data, data + n, req.begin());
  if (addr_map_t *u = modbus_setdata(get_vantor_bridge_var(), req.data(), static_cast<int>(n))) {
    if (n >= 8) modbus_reply(g_ctx, req.data(), static_cast<int>(n), u->mb_mapping.get());
  }
  uint8_t drain[512];
  while (recv(g_peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  // The queued writes are not applied here: keep the lists from growing.
  vantor_bridge_t *var = get_vantor_bridge_var();
  for (std::size_t i = 0; i < var->channels.size(); ++i) {
    std::lock_guard lk(var->channels[i]->list_rwlock);
    var->channels[i]->wirte_list.clear();
  }
  return 0;
}
