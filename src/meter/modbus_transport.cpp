#include "meter/modbus_transport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "common/file_util.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"

namespace {

constexpr const char *kPortConfig = "/app/config/port_config.json";
constexpr uint32_t kOpenResponseTimeoutS = 5;
constexpr size_t kContextNameMax = 31;

// One board of the port table: its devices by port_enum_t value (RS485_1 ..
// RS485_12, then RS232_1); NULL where the board has none.
struct board_ttys_t {
  const char *name;  // NULL: any board
  bool prefix;       // the board name begins with name
  const char *dev[PORT_MAX];
};

const board_ttys_t kBoards[] = {
    {"FENMARK-MT7628-128M-32M",
     false,
     {"/dev/ttyS1", "/dev/ttyS0", nullptr, nullptr, "/dev/ttysym1", "/dev/ttysym2", "/dev/ttysym3", "/dev/ttysym4",
      "/dev/ttysym5", "/dev/ttysym6", "/dev/ttysym7", "/dev/ttysym8", "/dev/ttyS0"}},
    {"FENMARK-MT7621-512M-256M",
     false,
     {"/dev/ttyFTDI0", "/dev/ttyFTDI1", "/dev/ttyFTDI2", "/dev/ttyFTDI3"}},
    {"default-string-default-string", false, {"/dev/ttyS2", "/dev/ttyS3", "/dev/ttyS4", "/dev/ttyS5"}},
    {"TARQVEX_",
     true,
     {"/dev/ttytqx1", "/dev/ttytqx2", "/dev/ttytqx3", "/dev/ttytqx4", "/dev/ttytqx5", "/dev/ttytqx6", "/dev/ttytqx7",
      "/dev/ttytqx8", "/dev/ttytqx9", "/dev/ttytqx10", "/dev/ttytqx11", "/dev/ttytqx12", nullptr}},
    {"BAU-K52-118",
     true,
     {nullptr, nullptr, nullptr, nullptr, nullptr, "/dev/ttyS4", "/dev/ttyS3", "/dev/ttyS7", "/dev/ttyS8"}},
    {nullptr,
     false,
     {"/dev/ttymxc1", "/dev/ttymxc2", "/dev/ttymxc3", "/dev/ttymxc4", "/dev/ttysym1", "/dev/ttysym2", "/dev/ttysym3",
      "/dev/ttysym4", "/dev/ttysym5", "/dev/ttysym6", "/dev/ttysym7", "/dev/ttysym8", nullptr}},
};

bool board_matches(const board_ttys_t &row, std::string_view board) {
  if (row.name == nullptr) return true;
  return row.prefix ? board.starts_with(row.name) : board == row.name;
}

// The first "uart" entry whose "name" is name; entries without a text
// "name" are skipped.
const cJSON *find_uart_entry(const cJSON *attr, const char *name) {
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, attr) {
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(entry, "name");
    if (cJSON_IsString(n) && std::strcmp(n->valuestring, name) == 0) return entry;
  }
  return nullptr;
}

// The library's new context, or NULL after tracing why it refused the
// channel's settings (an address that is not dotted IPv4, a parity letter
// other than N, E or O, a baud rate of 0).
modbus_t *made(modbus_t *ctx, const std::string &target) {
  if (ctx == nullptr)
    PROTO_LOG(LOG_ERR, "modbus context of [%s] not created: %s", target.c_str(), modbus_strerror(errno));
  return ctx;
}

// A new context of the channel's kind (not connected) and its name, or NULL.
modbus_t *new_context(const modbus_proto &p, std::string *name) {
  const char *port_name = p.dev_or_ip.c_str();
  switch (p.type) {
    case MDBUS_RTU:
    case MDBUS_RTU_RCRC: {
      *name = p.dev_or_ip;
      if (p.type == MDBUS_RTU) {
        char ip[32] = {};
        if (const int udp_port = vb::meter::bridged_udp_port(port_name, ip); udp_port > 0)
          return made(modbus_new_rtu_udp(ip, udp_port), *name);
      }
      uart_par_t par{};
      std::string device;
      if (vb::meter::serial_port_setup(port_name, &par, &device) != 0) return nullptr;
      return made(p.type == MDBUS_RTU
                      ? modbus_new_rtu(device.c_str(), par.baud, par.parity, par.data_bit, par.stop_bit)
                      : modbus_new_rtu_rcrc(device.c_str(), par.baud, par.parity, par.data_bit, par.stop_bit),
                  *name);
    }
    case MDBUS_RTU_OVER_TCP:
    case MDBUS_TCP: {
      char text[64];
      std::snprintf(text, sizeof text, "%s:%d", port_name, static_cast<int>(p.port));
      *name = text;
      return made(p.type == MDBUS_TCP ? modbus_new_tcp(port_name, p.port) : modbus_new_rtu_tcp(port_name, p.port),
                  *name);
    }
    default:
      return nullptr;
  }
}

}  // namespace

const char *get_tty_from_port(int port) {
  if (port < 0 || port >= PORT_MAX) return nullptr;
  const std::string_view board = get_board_name();
  for (const board_ttys_t &row : kBoards)
    if (board_matches(row, board)) return row.dev[port];
  return nullptr;
}

int change_name_to_dev(const char *name, char *out) {
  const char *board = get_board_name();
  const char *dev = board != nullptr && *board != '\0' ? get_tty_from_port(port_char2enum(name)) : nullptr;
  if (dev == nullptr || out == nullptr) {
    PROTO_LOG(LOG_ERR, "uart name to dev error, %s", name != nullptr ? name : "(null)");
    return -1;
  }
  std::snprintf(out, sizeof(uart_par_t::f_name), "%s", dev);
  return 0;
}

int load_uart_par(const char *name, uart_par_t *out) {
  if (name == nullptr || out == nullptr) {
    PROTO_LOG(LOG_ERR, "no available config was found, %s", "(null)");
    return -7;
  }
  const std::string path = vb_path(kPortConfig);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), std::free);
  if (!text) {
    PROTO_LOG(LOG_ERR, "load uart config file error, file:%s", path.c_str());
    return -1;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    PROTO_LOG(LOG_ERR, "parse file to json obj error, file:%s", path.c_str());
    return -2;
  }
  const cJSON *dev_cfg = cJSON_GetObjectItemCaseSensitive(root.get(), "dev_cfg");
  if (!cJSON_IsObject(dev_cfg)) {
    PROTO_LOG(LOG_ERR, "invalid dev_cfg");
    return -3;
  }
  const cJSON *uart = cJSON_GetObjectItemCaseSensitive(dev_cfg, "uart");
  if (!cJSON_IsObject(uart)) {
    PROTO_LOG(LOG_ERR, "invalid uart");
    return -4;
  }
  const cJSON *attr = cJSON_GetObjectItemCaseSensitive(uart, "attr");
  if (!cJSON_IsArray(attr)) {
    PROTO_LOG(LOG_ERR, "invalid attr");
    return -6;
  }
  const cJSON *entry = find_uart_entry(attr, name);
  if (entry == nullptr) {
    PROTO_LOG(LOG_ERR, "no available config was found, %s", name);
    return -7;
  }
  // The numbers in the order they are read, with the code of a missing one.
  const struct {
    const char *key;
    int code;
  } numbers[] = {{"baud", -9}, {"data_bit", -9}, {"stop_bit", -10}};
  int value[3] = {};
  for (size_t i = 0; i < std::size(numbers); ++i) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(entry, numbers[i].key);
    if (!cJSON_IsNumber(item)) {
      PROTO_LOG(LOG_ERR, "invalid %s, %s", numbers[i].key, name);
      return numbers[i].code;
    }
    value[i] = item->valueint;
  }
  const cJSON *parity = cJSON_GetObjectItemCaseSensitive(entry, "parity");
  if (!cJSON_IsString(parity) || parity->valuestring[0] == '\0') {
    PROTO_LOG(LOG_ERR, "invalid parity, %s", name);
    return -11;
  }
  uart_par_t par{};
  par.baud = value[0];
  par.data_bit = static_cast<uint8_t>(value[1]);
  par.stop_bit = static_cast<uint8_t>(value[2]);
  par.parity = parity->valuestring[0];
  if (change_name_to_dev(name, par.f_name) != 0) return -12;
  *out = par;
  return 0;
}

int extract_uart_par(const char *name, uart_par_t *out) {
  const int rc = load_uart_par(name, out);
  if (rc != 0)
    PROTO_LOG(LOG_ERR, "extract uart par error,Please check whether exist [%s] in you config",
              name != nullptr ? name : "(null)");
  return rc;
}

int is_bmser_BAU(void) {
  const char *board = get_board_name();
  return board != nullptr && std::strcmp(board, "TARQVEX_BAU-K52-118") == 0 ? 1 : 0;
}

int vb::meter::bridged_udp_port(const char *port_name, char ip[32]) {
  if (!is_bmser_BAU()) return 0;
  const int udp_port = is_virtual_device_and_to_dup(port_name, ip);
  if (udp_port > 0) PROTO_LOG(LOG_INFO, "%s is virtual device[udp->%s:%d]", port_name, ip, udp_port);
  return udp_port;
}

int vb::meter::serial_port_setup(const char *name, uart_par_t *par, std::string *device) {
  const int rc = extract_uart_par(name, par);
  if (rc != 0) return rc;
  *device = vb_path(par->f_name);
  if (dev_is_open(device->data()) == 1)
    PROTO_LOG(LOG_WARNING, "warning!!!!! another process is using the %s", device->c_str());
  return 0;
}

modbus_t *modbus_proto_init(modbus_proto *p) {
  std::string name;
  vb::modbus::ContextPtr ctx(p != nullptr ? new_context(*p, &name) : nullptr);
  if (!ctx) {
    PROTO_LOG(LOG_ERR, "modbus proto init error !!!");
    return nullptr;
  }
  modbus_set_response_timeout(ctx.get(), kOpenResponseTimeoutS, 0);
  const int rc = modbus_connect(ctx.get());
  if (rc != 0) {
    PROTO_LOG(LOG_ERR, "modbus_connect error, ret = %d", rc);
    return nullptr;
  }
  if (name.size() > kContextNameMax) name.resize(kContextNameMax);
  modbus_set_name(ctx.get(), name.c_str());
  modbus_set_error_recovery(ctx.get(), MODBUS_ERROR_RECOVERY_PROTOCOL);
  return ctx.release();
}

int modbus_proto_deinit(modbus_t *ctx) {
  vb::modbus::ContextPtr owned(ctx);
  return 0;
}

int modbus_proto_read(modbus_t *ctx, int slave, int func_code, int addr, int count, void *buf) {
  if (modbus_set_slave(ctx, slave & 0xFF) != 0) {
    PROTO_LOG(LOG_ERR, "modbus set slave addr error,ragnge:(0-247)");
    return -99;
  }
  int rc;
  switch (func_code) {
    case 1: return modbus_read_bits(ctx, addr, count, static_cast<uint8_t *>(buf));
    case 2: return modbus_read_input_bits(ctx, addr, count, static_cast<uint8_t *>(buf));
    case 3: rc = modbus_read_registers(ctx, addr, count, static_cast<uint16_t *>(buf)); break;
    case 4: rc = modbus_read_input_registers(ctx, addr, count, static_cast<uint16_t *>(buf)); break;
    default: return -2;
  }
  return rc > 0 ? rc * 2 : rc;
}

int setmodebustimeout(modbus_t *ctx, int ms) {
  if (ms <= 0) {
    PROTO_LOG(LOG_ERR, "response timeout of %d ms refused", ms);
    errno = EINVAL;
    return -1;
  }
  return modbus_set_response_timeout(ctx, static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000);
}
