/*
 * Serves tags that have no bus behind them, and gives raw byte exchange with devices that do have
 * one. Each channel loop takes queued writes from its channel's list and completes them through
 * sync_wtag_read_cache, which makes the written value the read value; between writes it refreshes
 * the online state of its devices. The EMS loop also publishes its channel in a shared atomic
 * pointer, which the idle check waits for. Raw exchange is separate: it finds the device's
 * channel, holds that channel's bus lock, sends, and then collects the reply until the line goes
 * silent.
 */
#include "tagdb/virtual_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "settings/process.h"
#include "tagdb/channel.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/dispatch.h"
#include "tagdb/family_support.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// Not owned: ems_channel stores its channel here on start and clears it on stop, while other
// threads read it, hence the atomic.
std::atomic<channel_t *> g_ems_channel{nullptr};

// Each traced byte takes three characters, so a full trace is 1362 * 3 = 4086 characters plus the
// label; bytes beyond the cap are left out of the log only.
constexpr int kTraceMaxBytes = 1362;
constexpr int kReplySilenceMs = 20;  // a reply ends after this much silence

int64_t current_second() { return vb::clock().epoch_ms() / 1000; }

// "BIN TX: 01 02 ..." on the EMS log at INFO, when its threshold is above 5.
void trace_bytes(const char *file, int line, const char *what, const uint8_t *p, int n) {
  if (g_ems_log_level <= 5 || p == nullptr || n <= 0) return;
  std::string text = what;
  text += ' ';
  char hex[4];
  for (int i = 0; i < n && i < kTraceMaxBytes; ++i) {
    std::snprintf(hex, sizeof hex, "%02x ", p[i]);
    text += hex;
  }
  EMS_LOG(LOG_INFO, "*%s:%d %s", file, line, text.c_str());
}

void refresh_and_check(device_t *dev) {
  refresh_online_state(dev);
  check_online_state(dev);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE, and a descriptor that is no socket falls back to write. A result of
// 0 counts as failure, so the loop cannot spin.
bool write_all(int fd, const uint8_t *p, int n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<int>(w);
  }
  return true;
}

}  // namespace

channel_t *get_ems_channel_pr(void) { return g_ems_channel.load(); }

int sync_wtag_read_cache(write_list_t *entry) {
  if (entry == nullptr || entry->pw_tag == nullptr) return -1;
  tag_t *live = entry->pw_tag;
  tag_t *copy = &entry->w_tag;
  // Both values are read before anything is stored, or the old one would be lost. With a live
  // value of 5 and a queued 8, both tags end with last value 5 and read value 8.
  const data_cache_u old = live->read_cache.get();
  const data_cache_u value = copy->write_cache.get();
  copy->last_read_cache.set(old);
  copy->read_cache.set(value);
  live->last_read_cache.set(old);
  live->read_cache.set(value);
  // Whether this is the tag's first store is the live tag's state now, not
  // the one when the write was queued.
  copy->inited = live->inited.load();
  reflush_data_up(copy);
  // reflush_data_up worked on the copy, so the state it left there is carried back to the live
  // tag.
  live->inited = copy->inited.load();
  // The former stamp must move to last_read_time before the new one overwrites it.
  live->last_read_time = live->read_cache_time.load();
  live->read_cache_time = static_cast<int64_t>(clock_get_ms());
  return 0;
}

int ems_channel(channel_t *chan) {
  if (chan == nullptr) return -1;
  const std::stop_token stop = vb::tagdb::channel_stop_token();
  g_ems_channel.store(chan);
  EMS_LOG(LOG_NOTICE, "ems data in the channel:[%s]", chan->channel);
  int64_t second = current_second();
  if (!chan->devs.empty()) refresh_and_check(chan->devs[0]);
  while (!stop.stop_requested()) {
    if (sem_wait_time(&chan->write_sem, 10, 0) == 0) {
      std::unique_ptr<write_list_t> e = get_data_from_list(chan);
      if (!e) {
        EMS_LOG(LOG_ERR, "get data from list is null");
        // Skips the refresh below for this round; second is unchanged, so the next round still
        // catches up.
        continue;
      }
      sync_wtag_read_cache(e.get());
    }
    // At most one refresh per clock second, however many writes arrive within it.
    if (const int64_t now = current_second(); now != second) {
      second = now;
      if (!chan->devs.empty()) refresh_and_check(chan->devs[0]);
    }
  }
  // Clears the pointer only if it still names this channel. The exchange overwrites its first
  // argument on a mismatch, so it gets a copy.
  channel_t *self = chan;
  g_ems_channel.compare_exchange_strong(self, nullptr);
  return 0;
}

int lc_channel(channel_t *chan) {
  if (chan == nullptr) return -1;
  const std::stop_token stop = vb::tagdb::channel_stop_token();
  EMS_LOG(LOG_NOTICE, "lc data in the channel:[%s]", chan->channel);
  int64_t second = current_second();
  auto refresh_all = [chan] {
    for (std::size_t i = 0; i < chan->devs.size(); ++i) {
      EMS_LOG(LOG_NOTICE, "refresh_online_state:[%s]", chan->devs[i]->no);
      refresh_and_check(chan->devs[i]);
    }
  };
  refresh_all();
  while (!stop.stop_requested()) {
    if (sem_wait_time(&chan->write_sem, 1, 0) == 0) {
      std::unique_ptr<write_list_t> e = get_data_from_list(chan);
      if (!e) {
        EMS_LOG(LOG_ERR, "get data from list is null");
        continue;
      }
      EMS_LOG(LOG_INFO, "get data from list is [%s.%s(type:%d, double=%f, int=%" PRId64 ")]", "LC", e->w_tag.name,
              e->w_tag.data_type, e->w_tag.write_cache.to_float(), e->w_tag.write_cache.to_int());
      sync_wtag_read_cache(e.get());
    }
    if (const int64_t now = current_second(); now != second) {
      second = now;
      refresh_all();
    }
  }
  return 0;
}

int ems_channel_is_idle(void) {
  channel_t *chan = nullptr;
  while ((chan = g_ems_channel.load()) == nullptr) {
    if (vb::tagdb::process_stopping() || get_pcs_ctrl_var()->rx_sig.load() == 1) return 1;
    EMS_LOG(LOG_WARNING, "ems_channel_pr is null");
    vb::sleep_ms(1000, vb::tagdb::process_stop_token());
  }
  // The lock covers only this look at the list, so the answer holds for that moment; a write the
  // loop has already taken off is not counted.
  std::lock_guard lk(chan->list_rwlock);
  return chan->wirte_list.empty() ? 1 : 0;
}

int read_data_timeout(int fd, uint8_t *buf, int buffsize, int timeout) {
  if (buf == nullptr || buffsize < 0) return -1;
  using steady = std::chrono::steady_clock;
  int total = 0;
  int wait_ms = timeout < 0 ? 0 : timeout;
  steady::time_point deadline = steady::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    pollfd p{fd, POLLIN, 0};
    // With no time left poll returns at once, yet still reports bytes that have already arrived.
    const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r < 0) {
      if (errno == EINTR) {
        EMS_LOG(LOG_ERR, "A non blocked signal was caught\n");
        continue;  // the time left is kept, not renewed
      }
      return -1;
    }
    // Also the normal end of a reply, so errno is ETIMEDOUT even when bytes were read; callers go
    // by the count.
    if (r == 0) {
      errno = ETIMEDOUT;
      break;
    }
    const ssize_t n = ::read(fd, buf + total, static_cast<size_t>(buffsize - total));
    if (n <= 0) break;  // end of stream, a full buffer or a read error
    total += static_cast<int>(n);
    // From the first bytes on, silence decides and not timeout. With timeout 500 and bytes at 120
    // and 130 ms, reading ends at about 150 ms.
    deadline = steady::now() + std::chrono::milliseconds(kReplySilenceMs);
  }
  trace_bytes(__FILE__, __LINE__, "BIN RX:", buf, total);
  return total;
}

int send_data_and_get_return_by_dev_no(const char *dev_no, int timeout, const uint8_t *send, int send_len,
                                       uint8_t *recv, int recv_buf_size) {
  channel_t *chan = nullptr;
  device_t *dev = nullptr;
  if (find_dev_channel_pr_by_dev_no(get_vantor_bridge_var(), dev_no, &chan, &dev) != 0) return -1;
  // Held from the send to the end of the reply, so another caller of this function cannot mix its
  // bytes into the exchange.
  std::lock_guard bus(chan->channel_lock);
  const int fd = chan->s;
  if (fd <= 0) return -2;
  trace_bytes(__FILE__, __LINE__, "BIN TX:", send, send_len);
  if (send == nullptr || send_len < 0 || !write_all(fd, send, send_len)) {
    EMS_LOG(LOG_ERR, "dev_no[%s] send data error!", dev_no);
    return -2;
  }
  const int n = read_data_timeout(fd, recv, recv_buf_size, timeout);
  return n <= 0 ? -2 : n;
}

// ---- the families -----------------------------------------------------------

namespace {

std::shared_ptr<void> no_address_transport(const channel_t *) { return std::make_shared<uint32_t>(0); }

// A template's protocol settings mean nothing without a bus address.
std::shared_ptr<void> no_settings(cJSON *, const device_t *, int) {
  PROTO_LOG(LOG_WARNING, "unspported type of protocol");
  return nullptr;
}

}  // namespace

namespace vb::tagdb {

protocol_family addressless_family(const char *name, protocol_type_t type, channel_fn function) {
  protocol_family f;
  f.name = name;
  f.types = {type};
  f.settings = no_settings;
  f.channel_transport = no_address_transport;
  f.blockless = true;
  f.channel.function = function;
  return f;
}

const protocol_family *ems_family() {
  // Built once on the first call and kept until the program ends, so the pointer stays valid.
  static const protocol_family f = addressless_family("ems", PROTOCOL_TYPE_EMS, ems_channel);
  return &f;
}

const protocol_family *lc_family() {
  static const protocol_family f = addressless_family("lc", PROTOCOL_TYPE_LC, lc_channel);
  return &f;
}

}  // namespace vb::tagdb
