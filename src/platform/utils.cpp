#include "platform/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/root.h"

// ---- keyed table ------------------------------------------------------------

struct hash_intptr_t {
  struct Node {
    std::string key;
    hash_intptr_entry_t entry;
  };
  std::list<Node> order;  // insertion order; nodes never move
  std::unordered_map<std::string_view, std::list<Node>::iterator> index;
};

namespace {

bool key_ok(const void *key, int keylen) {
  return key != nullptr && keylen > 0 && keylen <= HASH_INTPTR_KEY_MAX;
}

}  // namespace

int hash_intptr_addptr(hash_intptr_t **head, const void *key, int keylen, void *ptr) {
  if (head == nullptr || !key_ok(key, keylen)) return -1;
  std::string k(static_cast<const char *>(key), static_cast<size_t>(keylen));
  if (*head != nullptr && (*head)->index.count(k) != 0) return -2;
  try {
    if (*head == nullptr) *head = new hash_intptr_t();  // freed with the last entry
    hash_intptr_t *h = *head;
    auto it = h->order.insert(h->order.end(), hash_intptr_t::Node{std::move(k), {}});
    it->entry = {it->key.c_str(), keylen, ptr};
    h->index.emplace(std::string_view(it->key), it);
  } catch (const std::bad_alloc &) {
    return -3;
  }
  return 0;
}

int hash_intptr_findptr(hash_intptr_t *head, const void *key, int keylen, void **out) {
  if (head == nullptr || !key_ok(key, keylen)) return -1;
  auto it = head->index.find(std::string_view(static_cast<const char *>(key), static_cast<size_t>(keylen)));
  if (it == head->index.end()) return -1;
  if (out) *out = it->second->entry.ptr;
  return 0;
}

int hash_intptr_remove(hash_intptr_t **head, const void *key, int keylen) {
  if (head == nullptr || *head == nullptr || !key_ok(key, keylen)) return -1;
  hash_intptr_t *h = *head;
  auto it = h->index.find(std::string_view(static_cast<const char *>(key), static_cast<size_t>(keylen)));
  if (it == h->index.end()) return -1;
  auto node = it->second;
  h->index.erase(it);
  h->order.erase(node);
  if (h->order.empty()) hash_intptr_removeall(head);
  return 0;
}

int hash_intptr_iter(hash_intptr_t **head, hash_intptr_iter_cb cb, void *arg) {
  if (head == nullptr || *head == nullptr || cb == nullptr) return 0;
  int index = 0;
  for (auto &node : (*head)->order) {
    int r = cb(&node.entry, index, arg);
    ++index;
    if (r < 0) break;
  }
  return index;
}

int hash_intptr_removeall(hash_intptr_t **head) {
  if (head == nullptr) return -1;
  std::unique_ptr<hash_intptr_t> owned(*head);
  *head = nullptr;
  return 0;
}

int hash_intptr_count(hash_intptr_t *head) { return head ? static_cast<int>(head->order.size()) : 0; }

// ---- whole files ------------------------------------------------------------

char *read_file_data(const char *path) {
  if (path == nullptr) return nullptr;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return nullptr;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return vb::malloc_text(data);
}

char *vb::malloc_text(std::string_view text) {
  char *out = static_cast<char *>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

int write_file_data(const char *path, const char *data, int len) {
  if (path == nullptr || len < 0 || (data == nullptr && len > 0)) return -1;
  return vb::atomic_write_file(path, data, static_cast<size_t>(len)) == 0 ? 0 : -1;
}

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool md5_finish(EVP_MD_CTX *ctx, char out[33]) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (EVP_DigestFinal_ex(ctx, md, &mdlen) != 1 || mdlen != 16) return false;
  static const char digits[] = "0123456789abcdef";
  for (unsigned i = 0; i < 16; ++i) {
    out[2 * i] = digits[md[i] >> 4];
    out[2 * i + 1] = digits[md[i] & 0x0F];
  }
  out[32] = '\0';
  return true;
}

}  // namespace

namespace vb {

bool md5_hex_bytes(const void *data, size_t len, char out[33]) {
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), data, len) == 1 && md5_finish(ctx.get(), out);
}

int md5_hex_file(const char *path, char out[33]) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path, "rb"), std::fclose);
  if (!f) return -1;
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  unsigned char buf[4096];
  size_t n;
  while (ok && (n = std::fread(buf, 1, sizeof buf, f.get())) > 0) ok = EVP_DigestUpdate(ctx.get(), buf, n) == 1;
  return ok && !std::ferror(f.get()) && md5_finish(ctx.get(), out) ? 0 : -2;
}

}  // namespace vb

int check_md5sum_file(const char *path, const char *md5) {
  if (path == nullptr || md5 == nullptr || std::strlen(md5) != 32) return -1;
  char hex[33];
  if (vb::md5_hex_file(path, hex) != 0) return -1;
  return strncasecmp(hex, md5, 32) == 0 ? 0 : 1;
}

// ---- clocks and timers --------------------------------------------------------

uint64_t clock_get_ms(void) { return vb::clock().mono_ms(); }

int64_t get_time_stamp_ms(void) { return vb::clock().epoch_ms(); }

int check_timeout_second(int64_t now, int64_t *last, int64_t period) {
  if (last == nullptr) return 0;
  if (*last == 0 || now - *last >= period) {
    *last = now;
    return 1;
  }
  return 0;
}

int my_timer_create(void) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return fd > 0 ? fd : -1;
}

int my_timer_set(int fd, int first_s, int period_ms) {
  if (fd <= 0 || first_s < 0 || period_ms < 0) return -1;
  itimerspec its{};
  its.it_value.tv_sec = first_s;
  if (first_s == 0) its.it_value.tv_nsec = 1;  // an all-zero value would disarm it
  its.it_interval.tv_sec = period_ms / 1000;
  its.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1'000'000L;
  return timerfd_settime(fd, 0, &its, nullptr) == 0 ? 0 : -1;
}

int64_t my_timer_read(int fd) {
  uint64_t n = 0;
  ssize_t r = ::read(fd, &n, sizeof n);
  if (r != static_cast<ssize_t>(sizeof n)) return -1;
  return static_cast<int64_t>(n);
}

// ---- CRC and Base64 -----------------------------------------------------------

uint16_t crc16(const uint8_t *buf, int len) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; buf != nullptr && i < len; ++i) {
    crc ^= buf[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  // The low byte goes on the wire first: put it in the upper half.
  return static_cast<uint16_t>((crc << 8) | (crc >> 8));
}

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int b64_encode(const unsigned char *in, size_t len, char *out, size_t size) {
  if ((in == nullptr && len > 0) || out == nullptr) return -1;
  const size_t need = 4 * ((len + 2) / 3);
  if (need + 1 > size) return -1;
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < len) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < len) v |= in[i + 2];
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = (i + 1 < len) ? kB64[(v >> 6) & 63] : '=';
    out[o++] = (i + 2 < len) ? kB64[v & 63] : '=';
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

int b64_decode(const char *text, unsigned char *out, size_t size) {
  if (text == nullptr || out == nullptr) return -1;
  size_t len = std::strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  if (len % 4 != 0) return -1;
  size_t o = 0;
  for (size_t i = 0; i < len; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=' && i + 4 == len && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return -1;  // data after padding
        v[k] = b64_value(c);
        if (v[k] < 0) return -1;
      }
    }
    uint32_t w = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    const int bytes = 3 - pad;
    if (o + static_cast<size_t>(bytes) > size) return -1;
    out[o++] = static_cast<unsigned char>(w >> 16);
    if (bytes > 1) out[o++] = static_cast<unsigned char>(w >> 8);
    if (bytes > 2) out[o++] = static_cast<unsigned char>(w);
  }
  return static_cast<int>(o);
}

// ---- board and process identity -------------------------------------------------

namespace {

// The first line of a setting file, without its line end; "" when absent.
std::string setting_file(const char *fixed_path) {
  std::string p = vb_path(fixed_path);
  std::unique_ptr<char, decltype(&std::free)> data(read_file_data(p.c_str()), std::free);
  if (!data) return {};
  std::string s(data.get());
  auto nl = s.find_first_of("\r\n");
  if (nl != std::string::npos) s.resize(nl);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string identity(const char *env, const char *file, const char *fallback) {
  const char *e = std::getenv(env);
  if (e != nullptr && *e != '\0') return e;
  std::string f = setting_file(file);
  return f.empty() ? std::string(fallback) : f;
}

}  // namespace

const char *get_board_name(void) {
  // Kept for the life of the process: callers hold the pointer. A test that
  // changes the setting sees the new name; the old texts stay valid.
  static std::mutex mu;
  static std::list<std::string> names;
  std::string now = identity("VANTOR_BOARD_NAME", "/etc/board_name", "TARQVEX_RK3568");
  std::lock_guard lk(mu);
  if (names.empty() || names.back() != now) names.push_back(now);
  return names.back().c_str();
}

int get_board_sn(char *buf) {
  if (buf == nullptr) return -1;
  std::string sn = identity("VANTOR_BOARD_SN", "/etc/board_sn", "0000000000000000");
  std::snprintf(buf, 32, "%s", sn.c_str());
  return 0;
}

int get_process_name(char *buf) {
  if (buf == nullptr) return -1;
  std::string name = setting_file("/proc/self/comm");
  if (name.empty()) name = "vantor_bridge";
  std::snprintf(buf, 32, "%s", name.c_str());
  return 0;
}

// ---- growable text ----------------------------------------------------------------

int lbuff_init(brelox_buff *b, int size) {
  if (b == nullptr) return -1;
  if (size < 1) size = 1;
  b->bufptr = static_cast<char *>(std::calloc(static_cast<size_t>(size), 1));
  if (b->bufptr == nullptr) {
    b->curlen = b->maxlen = 0;
    return -1;
  }
  b->curlen = 0;
  b->maxlen = size;
  return 0;
}

namespace {

// Room for `extra` more bytes and a terminator.
int lbuff_reserve(brelox_buff *b, size_t extra) {
  size_t need = static_cast<size_t>(b->curlen) + extra + 1;
  if (need > static_cast<size_t>(INT32_MAX)) return -1;
  if (b->bufptr != nullptr && need <= static_cast<size_t>(b->maxlen)) return 0;
  size_t cap = b->maxlen > 0 ? static_cast<size_t>(b->maxlen) : 16;
  while (cap < need) cap *= 2;
  if (cap > static_cast<size_t>(INT32_MAX)) cap = static_cast<size_t>(INT32_MAX);
  char *p = static_cast<char *>(std::realloc(b->bufptr, cap));
  if (p == nullptr) return -1;
  if (b->bufptr == nullptr) p[0] = '\0';
  b->bufptr = p;
  b->maxlen = static_cast<int>(cap);
  return 0;
}

}  // namespace

int lbuff_append(brelox_buff *b, const char *data, int len) {
  if (b == nullptr || len < 0 || (data == nullptr && len > 0)) return -1;
  if (lbuff_reserve(b, static_cast<size_t>(len)) != 0) return -1;
  if (len > 0) std::memcpy(b->bufptr + b->curlen, data, static_cast<size_t>(len));
  b->curlen += len;
  b->bufptr[b->curlen] = '\0';
  return 0;
}

int lbuff_sprintf(brelox_buff *b, const char *fmt, ...) {
  if (b == nullptr || fmt == nullptr) return -1;
  va_list ap;
  va_start(ap, fmt);
  va_list cp;
  va_copy(cp, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, cp);
  va_end(cp);
  int r = -1;
  if (n >= 0 && lbuff_reserve(b, static_cast<size_t>(n)) == 0) {
    std::vsnprintf(b->bufptr + b->curlen, static_cast<size_t>(n) + 1, fmt, ap);
    b->curlen += n;
    r = 0;
  }
  va_end(ap);
  return r;
}

int lbuff_setlen(brelox_buff *b, int len) {
  if (b == nullptr || len < 0) return -1;
  if (b->bufptr == nullptr) return len == 0 ? 0 : -1;
  if (len < b->curlen) {
    b->curlen = len;
    b->bufptr[len] = '\0';
  }
  return 0;
}

void lbuff_free(brelox_buff *b) {
  if (b == nullptr) return;
  std::free(b->bufptr);
  b->bufptr = nullptr;
  b->curlen = b->maxlen = 0;
}

// ---- bit sets ------------------------------------------------------------------------

struct bit_set_t {
  std::vector<uint64_t> words;
  int nbits;
};

bit_set_t *bit_new(int nbits) {
  if (nbits <= 0) return nullptr;
  try {
    auto s = std::make_unique<bit_set_t>();
    s->words.assign(static_cast<size_t>((nbits + 63) / 64), 0);
    s->nbits = nbits;
    return s.release();  // owned by the caller until bit_free
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int bit_get(const bit_set_t *set, int pos) {
  if (set == nullptr || pos < 0 || pos >= set->nbits) return 0;
  return static_cast<int>((set->words[static_cast<size_t>(pos / 64)] >> (pos % 64)) & 1u);
}

int bit_set(bit_set_t *set, int pos, int value) {
  if (set == nullptr || pos < 0 || pos >= set->nbits) return -1;
  uint64_t mask = uint64_t{1} << (pos % 64);
  auto &w = set->words[static_cast<size_t>(pos / 64)];
  w = value ? (w | mask) : (w & ~mask);
  return 0;
}

void bit_clean(bit_set_t *set) {
  if (set) std::fill(set->words.begin(), set->words.end(), 0);
}

void bit_free(bit_set_t *set) { std::unique_ptr<bit_set_t> owned(set); }

// ---- port names ------------------------------------------------------------------------

namespace {

const char *const kPortNames[PORT_MAX] = {
    "RS485_1", "RS485_2", "RS485_3", "RS485_4",  "RS485_5",  "RS485_6", "RS485_7",
    "RS485_8", "RS485_9", "RS485_10", "RS485_11", "RS485_12", "RS232_1",
};

}  // namespace

int port_char2enum(const char *name) {
  if (name == nullptr) return PORT_ERROR;
  for (int i = 0; i < PORT_MAX; ++i)
    if (std::strcmp(name, kPortNames[i]) == 0) return i;
  return PORT_ERROR;
}

const char *port_enum2char(int port) { return (port >= 0 && port < PORT_MAX) ? kPortNames[port] : nullptr; }
