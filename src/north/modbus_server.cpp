// The north Modbus TCP server: the map, the images, the refresh, the writes
// and the thread "modbus_tcp_ser".
#include "north/modbus_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/codec.h"
#include "common/file_util.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "north/north.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"

namespace {

// Serves Modbus TCP clients from register images held in memory and carries their writes over to
// tags. modbus_tcp_ser_init creates the state, modbus_tcp_ser_start loads the map and starts the
// thread, and modbus_tcp_ser_stop takes the state away and joins the thread. In the thread, select
// waits for clients, modbus_setdata refreshes the addressed unit's image or queues a write to
// tags, and modbus_reply then answers from that image. g_state_mu guards the state pointer and the
// handle, not the contents of the state, so the order init, start, stop matters.
constexpr const char *kMapFile = "/app/config/north/modbustcp_north_map.json";
// The longest Modbus TCP frame, 7 header bytes and 253 bytes of function code and data.
// modbus_receive is not told the buffer's length, so the buffer must not be smaller.
constexpr int kQueryMax = 260;
// An fd_set holds the descriptors 0 to 1023; FD_SET with a higher one would write outside it.
constexpr int kMaxFd = 1023;
// A multi-register write to an EMS unit that starts within these addresses, both included, saves
// the plan once it has been applied.
constexpr int kPlanFirst = 40015, kPlanLast = 41549;
// The protocol's limit for one multi-register write; it bounds the regs array in modbus_setdata.
constexpr int kMaxWriteRegisters = 123;

// The north Modbus write log: stream 4, every line.
#define WRITE_LOG(fmt, ...) brelox_syslog_uid(LOG_USER | 7, ::vb::LOG_STREAM_NORTH_MODBUS, fmt, ##__VA_ARGS__)

std::mutex g_state_mu;  // the state pointer and the handle (start, stop, tests)
std::unique_ptr<modbus_tcp_ser_t> g_state;
std::unique_ptr<MODBUS_SERVER_PARAM> g_handle;  // the tag database keeps it for the process

// Monotonic time, so setting the wall clock neither drops clients nor keeps them.
uint64_t now_s() { return vb::clock().mono_ms() / 1000; }

// High byte first, as on the wire: 0x9C 0x4F gives 40015.
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// 2 for the four-byte orders, else 1.
int check_reg_num(DATA_ORDER order) { return order > ORDER_BA ? 2 : 1; }
// Depends on the four orders standing together in the enum. check_reg_num also says 2 for the
// eight-byte orders, so store_row needs this narrower test.
bool four_byte(DATA_ORDER o) { return o >= ORDER_ABCD && o <= ORDER_CDAB; }

uint16_t parse_u16(const cJSON *v) {
  if (!cJSON_IsString(v)) return 0;
  // analysis_addr gets a mutable copy rather than the JSON node's own text. A missing key or a
  // value that is not a string has already given 0.
  std::string s = v->valuestring;
  return static_cast<uint16_t>(analysis_addr(s.data()));
}

// Read once by modbus_tcp_ser_start, so a changed setting takes effect at the next start.
std::vector<std::string> allowed_masters() { return address_list(std::getenv("VANTOR_MODBUS_TCP_ALLOW")); }

int listen_port(const modbus_tcp_ser_t &st) {
  if (const char *p = std::getenv("VANTOR_MODBUS_TCP_PORT"); p != nullptr && p[0] != '\0') {
    char *end = nullptr;
    const long v = std::strtol(p, &end, 10);
    // The whole text must be a number, so "502x" is refused. 0 is accepted and lets the system
    // choose a port, which bound_port then reports.
    if (end != p && *end == '\0' && v >= 0 && v <= 65535) return static_cast<int>(v);
    EMS_LOG(LOG_ERR, "VANTOR_MODBUS_TCP_PORT \"%s\" is no port, 502 taken", p);
  }
  return st.server_port != 0 ? st.server_port : 502;
}

// ---- encoding ----

void store_row(addr_map_t &u, const point_info_t &r, double value) {
  modbus_mapping_t *m = u.mb_mapping.get();
  if (m == nullptr) return;
  if (r.function_code == 1 || r.function_code == 2) {
    uint8_t *tab = r.function_code == 1 ? m->tab_bits : m->tab_input_bits;
    const int start = r.function_code == 1 ? m->start_bits : m->start_input_bits;
    const int nb = r.function_code == 1 ? m->nb_bits : m->nb_input_bits;
    const int i = r.addr - start;
    if (tab == nullptr || i < 0 || i >= nb) return;
    // The fraction is cut before the test and only the low byte counts: 0.9 gives 0, while 2 and
    // -1 both give 1.
    const auto byte = static_cast<uint8_t>(static_cast<int64_t>(std::trunc(value)) & 0xFF);
    tab[i] = byte != 0 ? 1 : 0;
    return;
  }
  uint16_t *tab = r.function_code == 3 ? m->tab_registers : m->tab_input_registers;
  const int start = r.function_code == 3 ? m->start_registers : m->start_input_registers;
  const int nb = r.function_code == 3 ? m->nb_registers : m->nb_input_registers;
  // The image arrays begin at the table's start address, so a map address must be turned into an
  // offset and checked against both ends before use.
  const int i = r.addr - start;
  if (tab == nullptr || i < 0) return;
  if (r.data_order == ORDER_AB || r.data_order == ORDER_BA) {
    if (i >= nb) return;
    // The detour through int16_t keeps the bit pattern, so one path serves signed and unsigned
    // values: -1.5 becomes 0xFFFF and 40000 stays 0x9C40.
    tab[i] = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int64_t>(std::trunc(value))));
    return;
  }
  // Both registers of the pair must fit: in a table of 10 the last possible offset is 8.
  if (!four_byte(r.data_order) || i + 1 >= nb) return;  // "A" and the eight-byte orders: not encoded
  uint32_t bits = 0;
  if (r.data_type == TYPE_FLOAT) {
    const float f = static_cast<float>(value);
    std::memcpy(&bits, &f, sizeof bits);
  } else {
    const double t = std::trunc(value);
    // The limits span the signed and the unsigned 32-bit range together, so -1 becomes 0xFFFFFFFF
    // and 4000000000 survives too. A value that is not finite is stored as 0, since converting it
    // to an integer is undefined.
    const int64_t w = std::isfinite(t) ? static_cast<int64_t>(std::clamp(t, -2147483648.0, 4294967295.0)) : 0;
    bits = static_cast<uint32_t>(w);
  }
  // The high word goes to the lower address: 1.0 as a float is 0x3F800000 and fills the pair with
  // 0x3F80 and 0x0000. get_data_to_write joins the words in the same way.
  tab[i] = static_cast<uint16_t>(bits >> 16);
  tab[i + 1] = static_cast<uint16_t>(bits & 0xFFFF);
}

tag_t *row_tag(vantor_bridge_t *var, point_info_t &r) {
  // A tag found is kept in the row, a failed search is repeated at the next use, so a tag that
  // appears later is still picked up. The kept pointer requires that the tag outlives the map.
  if (r.tag == nullptr) r.tag = find_tag_by_name(var, r.name);
  return r.tag;
}

// ---- decoding and writes ----

// The value of regs (count n) for row r: false when the sizes do not match
// (or a float is not finite).
bool get_data_to_write(const point_info_t &r, const uint16_t *regs, int n, bool coil, tag_value_t &v) {
  // In the value, type 0 means to_int is set and type 1 means to_float is set; queue_to_tag
  // depends on this.
  v = {};
  if (coil) {
    v.type = 0;
    v.value.to_int = regs[0];
    return true;
  }
  // The row decides how many registers form a value. A single register written to a two-register
  // row is refused, so half a value never reaches a tag.
  const int need = check_reg_num(r.data_order);
  if (need != n) {
    EMS_LOG(LOG_DEBUG, "get data's reg count error\n");
    return false;
  }
  if (n == 1) {
    // The row's type settles the sign: 0xFFFF is 65535 for TYPE_USHORT and -1 for the others.
    v.type = 0;
    v.value.to_int = r.data_type == TYPE_USHORT ? static_cast<int64_t>(regs[0])
                                                : static_cast<int64_t>(static_cast<int16_t>(regs[0]));
    return true;
  }
  // Widened before the shift, so a high word above 0x7FFF does not overflow an int. 0x4148 and
  // 0x0000 give 0x41480000, which is 12.5.
  const uint32_t bits = static_cast<uint32_t>(regs[0]) << 16 | regs[1];
  if (r.data_type == TYPE_FLOAT) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) {
      EMS_LOG(LOG_ERR, "modbus write of %s: the value is not a number, not written", r.name);
      return false;
    }
    v.type = 1;
    // Rounds to one decimal in double, which also removes the noise of the widened float: 12.3
    // arrives as about 12.3000002 and leaves as 12.3, and 12.34 becomes 12.3 as well.
    v.value.to_float = std::round(static_cast<double>(f) * 10.0) / 10.0;
    return true;
  }
  v.type = 0;
  v.value.to_int = static_cast<int32_t>(bits);
  return true;
}

// Queues v to the row's tag in the tag's kind; false when not queued.
bool queue_to_tag(tag_t *tag, tag_value_t v, float coefficient, tag_value_t &written) {
  // Brings the value to the tag's kind before it is queued. Going to an integer cuts the fraction,
  // so 12.7 becomes 12.
  if (tag->data_type == TYPE_TAG_FLOAT && v.type == 0) {
    v.value.to_float = static_cast<double>(v.value.to_int);
    v.type = 1;
  } else if (tag->data_type != TYPE_TAG_FLOAT && v.type == 1) {
    v.value.to_int = static_cast<int64_t>(std::trunc(v.value.to_float));
    v.type = 0;
  }
  const int rc = write_data_to_tag_by_p(tag, &v, coefficient);
  // Copied after the call, which gets v by address, so the record shows the value as the call left
  // it. It is set on a refusal too; the return value alone tells whether the write was queued.
  written = v;
  return rc == 0;
}

void record_write(const char *source, const char *name, const tag_value_t &v, int value) {
  // Holds, for example, "MODBUS_TCP/:P1/12.500000" for a float and "MODBUS_TCP/:P1/12" for an
  // integer; longer text is cut to fit.
  char text[256];
  if (v.type == 1)
    std::snprintf(text, sizeof text, "%s/:%s/%f", "MODBUS_TCP", name, v.value.to_float);
  else
    std::snprintf(text, sizeof text, "%s/:%s/%d", "MODBUS_TCP", name, static_cast<int>(v.value.to_int));
  server_add_new_log(LOG_CODE_NORTH_MQTT_WRITE_POINT, source, LOG_MODE_TRIG, value, text);
}

point_info_t *row_at(addr_map_t &u, int addr, int fc) {
  // The first match wins when address and code occur twice. The pointer leads into the unit's own
  // vector, so a tag that row_tag finds through it is remembered.
  for (point_info_t &r : u.point_info_list)
    if (r.addr == addr && r.function_code == fc) return &r;
  return nullptr;
}

void write_a_data(vantor_bridge_t *var, addr_map_t &u, int addr, bool coil, const uint16_t *regs, int n) {
  // Rows carry the map's table codes, 1 for coils and 3 for holding registers, not the write codes
  // 5, 6 and 16 of the request.
  point_info_t *r = row_at(u, addr, coil ? 1 : 3);
  // An address without a row changes no tag, yet the client still gets the normal reply, because
  // the answer comes from the image.
  if (r == nullptr) return;
  tag_value_t v;
  if (!get_data_to_write(*r, regs, n, coil, v)) return;
  tag_t *tag = row_tag(var, *r);
  // A row whose tag does not exist is recorded under "EMS" with the row's name and the value 2; a
  // queued write is recorded with 1.
  if (tag == nullptr) {
    record_write("EMS", r->name, v, 2);
    return;
  }
  tag_value_t written;
  if (!queue_to_tag(tag, v, r->coefficient, written)) {
    EMS_LOG(LOG_ERR, "modbus write of %s refused by its channel", r->name);
    return;
  }
  const char *name = tag->name != nullptr ? tag->name : "";
  // Writes to these two tags are queued like the others but leave no event record.
  if (std::strcmp(name, "Iec104Heartbeat") != 0 && std::strcmp(name, "ModbusTcpHeartbeat") != 0)
    record_write(tag->dev_ptr != nullptr ? tag->dev_ptr->no : "", name, written, 1);
}

// The pairs of a multi-register write; the number applied.
int write_mul_data(vantor_bridge_t *var, addr_map_t &u, int start, const uint16_t *regs, int quantity) {
  int applied = 0;
  // Steps by register pairs: 4 registers from 40015 look for rows at 40015 and 40017.
  for (int j = 0; j < quantity / 2; ++j) {
    point_info_t *r = row_at(u, start + 2 * j, 3);
    // A pair without a row is skipped and the next one tried, while a row of another width ends
    // the whole run; pairs queued before that stay queued.
    if (r == nullptr) continue;
    if (check_reg_num(r->data_order) != 2) break;
    tag_value_t v;
    if (!get_data_to_write(*r, regs + 2 * j, 2, false, v)) continue;
    tag_t *tag = row_tag(var, *r);
    tag_value_t written;
    if (tag != nullptr && queue_to_tag(tag, v, r->coefficient, written)) ++applied;
  }
  return applied;
}

// Whether the library answers the write without an exception: the
// addresses inside the unit's table, a coil value of 0xFF00 or 0.
bool write_accepted(const addr_map_t &u, int fc, int addr, int quantity, uint16_t value) {
  const modbus_mapping_t *m = u.mb_mapping.get();
  if (m == nullptr) return false;
  if (fc == 5) {
    if (value != 0xFF00 && value != 0) return false;
    return addr >= m->start_bits && addr < m->start_bits + m->nb_bits;
  }
  // The sum is computed in int and cannot wrap at 65535. With a start of 40000 and 100 registers,
  // 2 registers at 40099 end at 40101, beyond 40100, and are refused.
  return addr >= m->start_registers && addr + quantity <= m->start_registers + m->nb_registers;
}

void log_write_request(const uint8_t *p, int len) {
  // Logged next to the frame because modbus_setdata applies a write only while this value is 1.
  WRITE_LOG("north_control: %d", get_north_control());
  std::string hex;
  char b[4];
  // Each byte takes three characters, so the loop ends after 85 bytes, exactly 255 characters.
  for (int i = 0; i < len && hex.size() < 255; ++i) {
    std::snprintf(b, sizeof b, "%02X ", p[i]);
    hex += b;
  }
  if (hex.size() > 255) hex.resize(255);
  WRITE_LOG("Received MODBUS: %s", hex.c_str());
}

// ---- the thread ----

void close_client(modbus_tcp_ser_t &st, std::list<client_connection_t>::iterator it, fd_set &watched) {
  ::shutdown(it->socket_fd, SHUT_RDWR);
  ::close(it->socket_fd);
  // Must come before the erase, which destroys the element holding the descriptor. A closed
  // descriptor left in the set would make the next select fail, and that ends the server loop.
  FD_CLR(it->socket_fd, &watched);
  st.client_list.erase(it);
}

void check_and_clean_timeout_connections(modbus_tcp_ser_t &st, fd_set &watched) {
  const uint64_t now = now_s();
  EMS_LOG(LOG_DEBUG, "开始检查超时连接，当前时间: %ld", static_cast<long>(now));
  int total = 0, timed_out = 0;
  for (auto it = st.client_list.begin(); it != st.client_list.end();) {
    ++total;
    const double idle = static_cast<double>(now - it->last_activity_time);
    EMS_LOG(LOG_DEBUG, "检查连接 %d: 最后活动时间 %ld, 空闲时间 %.0f秒, 超时阈值 %d秒", it->socket_fd,
            static_cast<long>(it->last_activity_time), idle, st.max_idle_time);
    // Strictly greater: with a limit of 60, a client idle for 60 seconds stays and one idle for 61
    // is closed.
    if (idle > st.max_idle_time) {
      const int fd = it->socket_fd;
      EMS_LOG(LOG_NOTICE, "Client %d timeout (idle for %.0f seconds), closing connection", fd, idle);
      // Taken before close_client, because the erase invalidates it; iterators to other elements
      // of a std::list stay valid.
      auto next = std::next(it);
      close_client(st, it, watched);
      EMS_LOG(LOG_NOTICE, "Client %d removed from connection list", fd);
      ++timed_out;
      it = next;
    } else {
      ++it;
    }
  }
  EMS_LOG(LOG_DEBUG, "超时检查完成: 总共 %d 个连接, 超时 %d 个", total, timed_out);
}

std::string peer_address(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  char text[INET_ADDRSTRLEN] = "";
  if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

void ModbusServerProc(modbus_tcp_ser_t *st, std::stop_token stop) {
  EMS_LOG(LOG_NOTICE, "modbus tcp server thread start!");
  const int port = listen_port(*st);
  EMS_LOG(LOG_NOTICE, "creat server on port:%d", port);
  // One context serves the listener and all the clients; modbus_set_socket points it at a client
  // before each request.
  vb::modbus::ContextPtr ctx(modbus_new_tcp("0.0.0.0", port));
  if (!ctx) {
    EMS_LOG(LOG_ERR, "Failed to creat new tcp server: %s\n", modbus_strerror(errno));
    BUSINESS_LOG(3, NORTH_ID_0026, "modbus", "[北向]:Modbus 创建tcp连接失败 失败原因:[%s]", modbus_strerror(errno));
    return;
  }
  BUSINESS_LOG(5, NORTH_ID_0026, "modbus", "[北向]:Modbus 创建tcp连接成功");
  modbus_set_name(ctx.get(), "ModbusServerProc");
  std::vector<uint8_t> query(kQueryMax);
  // The images exist before the port opens, so no client can be accepted without one.
  if (!modbus_tcp_ser_alloc_images(st)) return;
  int listen_s = modbus_tcp_listen(ctx.get(), 1);
  if (listen_s < 0) {
    EMS_LOG(LOG_ERR, "Failed to creat new tcp server: %s\n", modbus_strerror(errno));
    BUSINESS_LOG(3, NORTH_ID_0028, "modbus", "[北向]:Modbus 创建tcp 服务端socket 失败");
    for (addr_map_t &x : st->addr_map) x.mb_mapping.reset();
    return;
  }
  BUSINESS_LOG(5, NORTH_ID_0028, "modbus", "[北向]:Modbus 创建tcp 服务端socket 成功");
  {
    // Asks the socket for its real port, which differs from the requested one when that was 0.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(listen_s, reinterpret_cast<sockaddr *>(&a), &len) == 0) st->bound_port = ntohs(a.sin_port);
  }
  if (st->max_idle_time == 0) st->max_idle_time = 60;
  if (st->heartbeat_interval == 0) st->heartbeat_interval = 10;
  EMS_LOG(LOG_NOTICE, "Timeout configuration: max_idle_time=%ds, heartbeat_interval=%ds", st->max_idle_time,
          st->heartbeat_interval);

  fd_set watched;
  FD_ZERO(&watched);
  FD_SET(listen_s, &watched);
  // Lets a stop request end the select at once instead of after the time slice. The event is not
  // read back, as the loop ends after it.
  FD_SET(st->wake_fd, &watched);
  uint64_t last_housekeeping = now_s();
  while (!stop.stop_requested()) {
    // select overwrites the set it is given, so it gets a copy and watched keeps the full list.
    fd_set ready = watched;
    int highest = std::max(listen_s, st->wake_fd);
    for (const client_connection_t &c : st->client_list) highest = std::max(highest, c.socket_fd);
    // Real time waits in slices of the clock in force, so that the
    // housekeeping follows an injected clock too.
    const auto slice = vb::clock().wait_slice(static_cast<int64_t>(st->heartbeat_interval) * 1000);
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(slice.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(slice.count() % 1000 * 1000);
    const int n = ::select(highest + 1, &ready, nullptr, nullptr, &tv);
    // Runs after every select, busy or idle, so constant traffic cannot hold back the timeouts.
    // Clients closed here are gone from client_list before the ready ones are collected below.
    if (now_s() - last_housekeeping >= static_cast<uint64_t>(st->heartbeat_interval)) {
      check_and_clean_timeout_connections(*st, watched);
      last_housekeeping = now_s();
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      EMS_LOG(LOG_ERR, "modbus tcp server select: %s", std::strerror(errno));
      break;
    }
    if (n == 0 || stop.stop_requested()) continue;
    if (FD_ISSET(listen_s, &ready)) {
      const int fd = modbus_tcp_accept(ctx.get(), &listen_s);
      if (fd < 0) {
        // The accept call gets the listener by address and can set it negative. Without a listener
        // the loop ends; any other failure costs only that one connection.
        if (listen_s < 0) {
          EMS_LOG(LOG_ERR, "modbus tcp server accept: %s", modbus_strerror(errno));
          break;
        }
        EMS_LOG(LOG_ERR, "modbus tcp server accept: %s, going on", modbus_strerror(errno));
      } else if (fd > kMaxFd) {
        EMS_LOG(LOG_ERR, "too many connection!");
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      } else if (const std::string who = peer_address(fd);
                 !st->allowed.empty() && std::find(st->allowed.begin(), st->allowed.end(), who) == st->allowed.end()) {
        EMS_LOG(LOG_ERR, "modbus tcp connection from %s refused: not one of the masters allowed", who.c_str());
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      } else {
        EMS_LOG(LOG_NOTICE, "client %d %d connected.\n", fd, fd);
        FD_SET(fd, &watched);
        // The idle time counts from the connection itself, so a client that never sends anything
        // is closed too.
        st->client_list.push_front({fd, now_s()});
      }
    }
    // The clients ready, in ascending order.
    std::vector<int> fds;
    // Collected into a list of its own because close_client erases from client_list during the
    // loop below, which therefore looks every descriptor up again.
    for (const client_connection_t &c : st->client_list)
      if (FD_ISSET(c.socket_fd, &ready)) fds.push_back(c.socket_fd);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
      auto it = std::find_if(st->client_list.begin(), st->client_list.end(),
                             [fd](const client_connection_t &c) { return c.socket_fd == fd; });
      if (it == st->client_list.end()) continue;
      modbus_set_socket(ctx.get(), fd);
      const int rc = modbus_receive(ctx.get(), query.data());
      if (rc < 0) {
        BUSINESS_LOG(4, NORTH_ID_0029, "modbus", "[北向]:Modbus client %d %d closed", fd, fd);
        EMS_LOG(LOG_NOTICE, "client %d %d closed.\n", fd, fd);
        close_client(*st, it, watched);
        continue;
      }
      // No message to answer, so there is no reply and the client's idle time keeps running.
      if (rc == 0) continue;
      BUSINESS_LOG(5, NORTH_ID_0029, "modbus", "[北向]:Modbus client receive message success");
      it->last_activity_time = now_s();
      // The image is refreshed before the reply reads it. A null unit means no answer at all, so
      // the client sees a timeout and not an exception.
      if (addr_map_t *u = modbus_setdata(st->var, query.data(), rc)) modbus_reply(ctx.get(), query.data(), rc, u->mb_mapping.get());
    }
  }
  // The one way out of the loop, after a stop or after an error. wake_fd stays open here, because
  // modbus_tcp_ser_stop closes it after the join.
  for (const client_connection_t &c : st->client_list) {
    ::shutdown(c.socket_fd, SHUT_RDWR);
    ::close(c.socket_fd);
  }
  st->client_list.clear();
  if (listen_s >= 0) ::close(listen_s);
  for (addr_map_t &x : st->addr_map) x.mb_mapping.reset();
  st->bound_port = 0;
}

}  // namespace

bool modbus_tcp_ser_alloc_images(modbus_tcp_ser_t *st) {
  for (addr_map_t &u : st->addr_map) {
    // All or nothing: if one unit fails, the images of all units are released, so the server never
    // runs with part of them.
    u.mb_mapping.reset(modbus_mapping_new_start_address(u.start_bits, u.nb_bits, u.start_input_bits, u.nb_input_bits,
                                                        u.start_registers, u.nb_registers, u.start_input_registers,
                                                        u.nb_input_registers));
    if (!u.mb_mapping) {
      EMS_LOG(LOG_ERR, "Failed to allocate the  at %d: %s\n", u.modaddr, modbus_strerror(errno));
      BUSINESS_LOG(3, NORTH_ID_0027, "modbus", "[北向]:Modbus 地址映射异常");
      for (addr_map_t &x : st->addr_map) x.mb_mapping.reset();
      return false;
    }
    BUSINESS_LOG(5, NORTH_ID_0027, "modbus", "[北向]:Modbus 地址映射正常");
  }
  return true;
}

modbus_tcp_ser_t *modbus_tcp_ser_state(void) {
  std::lock_guard lk(g_state_mu);
  // The lock covers only the reading of the pointer. The caller may use it until the state is
  // stopped or replaced by another init.
  return g_state.get();
}

int modbus_tcp_ser_port(void) {
  std::lock_guard lk(g_state_mu);
  return g_state ? g_state->bound_port.load() : 0;
}

void *modbus_tcp_ser_init(MODBUS_SERVER_BASE_PARAM *param) {
  if (param == nullptr) {
    EMS_LOG(LOG_ERR, "modbus ser param is NULL");
    return nullptr;
  }
  auto st = std::make_unique<modbus_tcp_ser_t>();
  st->max_idle_time = 60;
  st->heartbeat_interval = 10;
  std::lock_guard lk(g_state_mu);
  // Created once and reused by later inits, so the address handed out stays the same while the
  // state behind it changes.
  if (!g_handle) g_handle = std::make_unique<MODBUS_SERVER_PARAM>();
  g_handle->modbus_ser_base_data.config_file_pwd = param->config_file_pwd;
  g_state = std::move(st);
  g_handle->modbus_tcp_ser = g_state.get();
  return g_handle.get();
}

int parse_addr_map(const char *text, int parse_port) {
  modbus_tcp_ser_t *st = modbus_tcp_ser_state();
  if (st == nullptr) return -1;
  // Emptied before parsing, so text that cannot be parsed leaves a map without units. That case
  // still returns 0; only a missing state gives -1.
  st->addr_map.clear();
  st->addrmapcnt = 0;
  vb::JsonPtr root(json_parse_string_with_comments(text));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse pdata %s error", text);
    return 0;
  }
  // The map's port is taken over only on request; modbus_tcp_ser_start passes 0.
  if (parse_port) {
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(root.get(), "server_port");
    if (cJSON_IsNumber(p)) st->server_port = static_cast<uint16_t>(p->valueint);
  }
  const cJSON *ver = cJSON_GetObjectItemCaseSensitive(root.get(), "ver");
  // Without "ver" the layout counts as 1: the root itself is the only unit and gets address 1.
  // From 2 on, each element of "pts" is a unit with its own "addr".
  const int layout = cJSON_IsNumber(ver) ? ver->valueint : 1;
  std::vector<const cJSON *> units;
  if (layout < 2) {
    units.push_back(root.get());
  } else {
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(root.get(), "pts")) units.push_back(e);
  }
  for (const cJSON *e : units) {
    addr_map_t u;
    const cJSON *a = cJSON_GetObjectItemCaseSensitive(e, "addr");
    u.modaddr = layout < 2 ? 1 : cJSON_IsNumber(a) ? static_cast<uint16_t>(a->valueint) : 0;
    const auto num = [e](const char *k) {
      const cJSON *v = cJSON_GetObjectItemCaseSensitive(e, k);
      return cJSON_IsNumber(v) ? static_cast<uint16_t>(v->valueint) : static_cast<uint16_t>(0);
    };
    u.start_bits = parse_u16(cJSON_GetObjectItemCaseSensitive(e, "start_bits"));
    u.start_input_bits = parse_u16(cJSON_GetObjectItemCaseSensitive(e, "start_input_bits"));
    u.start_registers = parse_u16(cJSON_GetObjectItemCaseSensitive(e, "start_registers"));
    u.start_input_registers = parse_u16(cJSON_GetObjectItemCaseSensitive(e, "start_input_registers"));
    u.nb_bits = num("nb_bits");
    u.nb_input_bits = num("nb_input_bits");
    u.nb_registers = num("nb_registers");
    u.nb_input_registers = num("nb_input_registers");
    const cJSON *rows = cJSON_GetObjectItemCaseSensitive(e, "pointInfo");
    // Ends the reading of units: this one is not added, the earlier ones stay.
    if (!cJSON_IsArray(rows)) {
      EMS_LOG(LOG_ERR, "get object pointInfo error");
      break;
    }
    bool stop = false;
    const cJSON *row = nullptr;
    cJSON_ArrayForEach(row, rows) {
      const cJSON *it[6];
      // Fetched before the size is known. That works because cJSON returns null beyond the end and
      // its type tests answer false for null.
      for (int i = 0; i < 6; ++i) it[i] = cJSON_GetArrayItem(row, i);
      if (!cJSON_IsArray(row) || cJSON_GetArraySize(row) < 6 || !cJSON_IsString(it[0]) || !cJSON_IsNumber(it[1]) ||
          !cJSON_IsString(it[2]) || !cJSON_IsString(it[3]) || !cJSON_IsString(it[4]) || !cJSON_IsNumber(it[5])) {
        EMS_LOG(LOG_ERR, "pointInfo error");
        // Ends this unit's rows and all later units, but the unit itself is still added below with
        // the rows read so far.
        stop = true;
        break;
      }
      // A coefficient of 0 (or not a number) would divide a write by zero.
      const double c = it[5]->valuedouble;
      // The last test catches values that fit only a double: 1e39 is finite there but becomes
      // infinite as a float. Just this row is dropped, the following ones are read.
      if (c == 0 || !std::isfinite(c) || !std::isfinite(static_cast<float>(c))) {
        EMS_LOG(LOG_ERR, "modbus map row %s: coefficient %g, not used", it[0]->valuestring, c);
        continue;
      }
      point_info_t p;
      vb::utf8_strlcpy(p.name, it[0]->valuestring, sizeof p.name);
      p.function_code = static_cast<uint8_t>(it[1]->valueint);
      p.addr = parse_u16(it[2]);
      p.data_type = get_type_by_string(it[3]->valuestring);
      p.data_order = get_order_by_string(it[4]->valuestring);
      p.coefficient = static_cast<float>(c);
      // One such row marks the whole unit, and modbus_setdata saves the plan only for marked
      // units.
      if (std::strncmp(p.name, "EMS.", 4) == 0) u.ems = true;
      u.point_info_list.push_back(p);
    }
    st->addr_map.push_back(std::move(u));
    if (stop) break;
  }
  st->addrmapcnt = static_cast<int>(st->addr_map.size());
  return 0;
}

int load_tag_addr_map_file(const char *path, int parse_port) {
  if (path == nullptr) return -1;
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path), &std::free);
  // Both failures are negative, which modbus_tcp_ser_start takes as a reason not to start.
  if (!text) return -2;
  return parse_addr_map(text.get(), parse_port);
}

void flush_data(vantor_bridge_t *var, addr_map_t *unit) {
  if (unit == nullptr) return;
  // Refreshes every row of the unit, whichever addresses were requested. A row without a tag keeps
  // what the image held, which is 0 after allocation.
  for (point_info_t &r : unit->point_info_list) {
    tag_t *tag = row_tag(var, r);
    if (tag == nullptr) continue;
    tag_value_t v{};
    read_data_form_tag_by_p(tag, 1, &v, r.coefficient);
    store_row(*unit, r, v.value.to_float);
  }
}

addr_map_t *modbus_setdata(vantor_bridge_t *var, const uint8_t *p, int len) {
  modbus_tcp_ser_t *st = modbus_tcp_ser_state();
  if (st == nullptr || st->addr_map.empty()) return nullptr;
  // The fields read below reach up to byte 11. A shorter frame goes to the reply with the first
  // unit, without a refresh or a write.
  if (len <= 11) return &st->addr_map.front();
  // Byte 6 is the unit, byte 7 the function code, bytes 8 and 9 the address, bytes 10 and 11 the
  // count or the value.
  const int fc = p[7];
  // Comes before the search for the unit, so writes to an unknown unit are logged as well.
  if (fc == 5 || fc == 6 || fc == 16) log_write_request(p, len);
  addr_map_t *u = nullptr;
  for (addr_map_t &x : st->addr_map) {
    if (x.modaddr == p[6]) {
      u = &x;
      break;
    }
  }
  if (u == nullptr) {
    EMS_LOG(LOG_ERR, "modbus addr not supported %d", p[6]);
    return nullptr;
  }
  const int addr = be16(p + 8);
  const uint16_t field = be16(p + 10);
  if (fc == 15) return u;
  if (fc != 5 && fc != 6 && fc != 16) {
    flush_data(var, u);
    return u;
  }
  // The values of a request whose parts agree, and only when the library
  // answers it without an exception.
  uint16_t regs[kMaxWriteRegisters];
  int quantity = 1;
  if (fc == 16) {
    quantity = field;
    // Count, byte count and frame length must agree: 2 registers need a byte count of 4 and a
    // frame of 17 bytes. On a mismatch no tag is written and the library forms the answer.
    if (len < 13 || quantity < 1 || quantity > kMaxWriteRegisters || p[12] != 2 * quantity || len != 13 + p[12])
      return u;
    for (int i = 0; i < quantity; ++i) regs[i] = be16(p + 13 + 2 * i);
  } else {
    if (len != 12) return u;
    // A coil becomes 0 or 1 here, while write_accepted still gets the raw field and can refuse a
    // value such as 0x0001.
    regs[0] = fc == 5 ? (field != 0 ? 1 : 0) : field;
  }
  if (!write_accepted(*u, fc, addr, quantity, field)) return u;
  // Without north control the write is dropped here, but the unit is returned and the client gets
  // the usual reply.
  if (get_north_control() != 1) return u;
  // One or two registers are a single value and are recorded by write_a_data; from three on the
  // request is taken as a series of pairs without a record for each point.
  if (fc == 16 && quantity >= 3) {
    const bool plan = u->ems && addr >= kPlanFirst && addr <= kPlanLast;
    const int applied = write_mul_data(var, *u, addr, regs, quantity);
    // One save and one record per request, and only if at least one pair was queued.
    if (plan && applied > 0) {
      save_modbus_plan_to_file(1);
      server_add_new_log(LOG_CODE_NORTH_MQTT_WRITE_PLAN, "EMS", LOG_MODE_TRIG, 1, "ModbusTcp");
    }
  } else {
    write_a_data(var, *u, addr, fc == 5, regs, quantity);
  }
  return u;
}

int modbus_tcp_ser_start(vantor_bridge_t *var) {
  const std::string path = vb_path(kMapFile);
  modbus_tcp_ser_t *st = modbus_tcp_ser_state();
  // Set before the thread starts, because the thread hands it to modbus_setdata with every
  // request.
  if (st != nullptr) st->var = var;
  const int r = st != nullptr ? load_tag_addr_map_file(path.c_str(), 0) : -1;
  if (st != nullptr && r < 0) {
    EMS_LOG(LOG_CRIT, "[Modbus标准北向]:加载北向设备信息失败,文件名:%s请生成Modbus北向点表后重新启动程序", kMapFile);
    BUSINESS_LOG(3, NORTH_ID_0024, "modbus",
                 "[北向]:Modbus标准北向加载北向设备信息失败,文件名:%s请生成Modbus北向点表后重新启动程序", kMapFile);
    return -1;
  }
  if (st == nullptr) {
    BUSINESS_LOG(3, NORTH_ID_0025, "modbus", "[北向]:Modbus 点表结构体指针无效");
    return -1;
  }
  BUSINESS_LOG(5, NORTH_ID_0024, "modbus", "[北向]:Modbus标准北向加载北向设备信息成功,文件名:%s", kMapFile);
  BUSINESS_LOG(5, NORTH_ID_0025, "modbus", "[北向]:Modbus 点表结构体指针有效");
  st->allowed = allowed_masters();
  st->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake_fd < 0) return -1;
  if (!st->thread.start("modbus_tcp_ser", [st](std::stop_token stop) {
        // The callback runs in the thread that requests the stop, or at once if that has already
        // happened, and makes wake_fd readable so that select returns.
        std::stop_callback wake(stop, [st] {
          const uint64_t one = 1;
          [[maybe_unused]] const ssize_t n = ::write(st->wake_fd, &one, sizeof one);
        });
        ModbusServerProc(st, stop);
      }))
    return -1;
  return 0;
}

int modbus_tcp_ser_stop(void) {
  std::unique_ptr<modbus_tcp_ser_t> st;
  {
    std::lock_guard lk(g_state_mu);
    // From here on modbus_tcp_ser_state returns null. The lock must be released before the join,
    // because the server thread takes it in modbus_setdata and would otherwise wait forever.
    st = std::move(g_state);
  }
  if (!st) {
    EMS_LOG(LOG_ERR, "modbus_tcp_ser_info is NULL");
    return -1;
  }
  {
    std::lock_guard lk(g_state_mu);
    if (g_handle) g_handle->modbus_tcp_ser = nullptr;
  }
  if (st->thread.running()) {
    st->thread.stop();
    EMS_LOG(LOG_NOTICE, "modbus tcp server thread kill success");
  } else {
    EMS_LOG(LOG_NOTICE, "modbus tcp server thread is null");
  }
  // Only after the join, since the thread selects on this descriptor and the stop callback writes
  // to it.
  if (st->wake_fd >= 0) ::close(st->wake_fd);
  return 0;
}
