#include "fieldbus/can_channel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fieldbus/can_codec.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/channel.h"
#include "tagdb/device.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/virtual_channel.h"

namespace {

constexpr int kMaxErrors = 6;          // consecutive send or read failures that end the call
constexpr uint64_t kHousekeepingMs = 100;  // quality and online checks, at most this often
constexpr int kReceiveWaitMs = 20;

bool stopping() { return vb::tagdb::channel_stop_token().stop_requested(); }

// "<prefix> id dlc" followed by the data bytes, at the most verbose level.
void trace_frame(const char *what, const can_frame &f, int ret, bool with_ret) {
  if (g_proto_log_level < LOG_DEBUG) return;
  char bytes[3 * CAN_DATA_BYTES + 1] = {};
  const int n = f.can_dlc < CAN_DATA_BYTES ? f.can_dlc : CAN_DATA_BYTES;
  for (int i = 0; i < n; ++i) std::snprintf(bytes + 3 * i, 4, " %02x", f.data[i]);
  if (with_ret)
    PROTO_LOG(LOG_DEBUG, "%s:id:0x%08x dlc=%d, ret=%d%s", what, f.can_id, f.can_dlc, ret, bytes);
  else
    PROTO_LOG(LOG_DEBUG, "%s:id:0x%08x dlc=%d%s", what, f.can_id, f.can_dlc, bytes);
}

// The quality check of the channel's tags and the online check of its
// devices, when the last ones are more than 100 ms old.
void housekeeping(channel_t *chan, uint64_t now, uint64_t &last) {
  if (now - last <= kHousekeepingMs) return;
  last = now;
  check_tag_state(chan);
  for (std::size_t i = 0; i < chan->devs.size(); ++i) check_online_state(chan->devs[i]);
}

// The frame a block sends: its data, or a remote request of remote_len.
can_frame periodic_frame(const proto_can_poll *b) {
  can_frame f{};
  f.can_id = b->id;
  if (b->remote_len < 0) {
    f.can_dlc = b->dlc;
    std::memcpy(f.data, b->buff, b->dlc < CAN_DATA_BYTES ? b->dlc : CAN_DATA_BYTES);
  } else {
    f.can_dlc = static_cast<uint8_t>(b->remote_len & 0xFF);
    f.can_id |= CAN_RTR_FLAG;
  }
  return f;
}

// Sends every interval block marked for it whose period has run out
// (strictly); round-robin blocks are only received.
void periodic_pass(channel_t *chan, int fd, uint64_t now, int &errors) {
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i) {
    chunk_interv_t *chunk = chan->chunks_interv[i];
    auto *b = static_cast<proto_can_poll *>(chunk->chunk_proto_ptr);
    if (b == nullptr || b->loop_tx == 0) continue;
    if (now - static_cast<uint64_t>(chunk->last_poll) <= chunk->poll_interv) continue;
    chunk->last_poll = static_cast<long long>(now);
    const can_frame f = periodic_frame(b);
    int ret;
    {
      std::lock_guard lk(chan->channel_lock);
      ret = can_send(fd, &f);
    }
    if (ret < 0) {
      PROTO_LOG(LOG_ERR, "can send error,id:0x%08x", f.can_id);
      ++errors;
    } else {
      errors = 0;
    }
  }
}

// Hands a good frame to each block of its id (the whole 32-bit id, flags
// included): round-robin blocks first, then interval blocks.
void dispatch(channel_t *chan, const can_frame &f, uint64_t now) {
  const std::size_t n = f.can_dlc < CAN_DATA_BYTES ? f.can_dlc : CAN_DATA_BYTES;
  auto take = [&](proto_can_poll *b, device_t *dev) {
    if (b == nullptr || b->id != f.can_id) return;
    std::memcpy(b->buff, f.data, n);
    if (b->fun != nullptr) {
      b->fun(b);
      refresh_online_state(dev);
    } else {
      extract_can_data(b, now, chan);
    }
  };
  for (std::size_t i = 0; i < chan->chunks_nonstop.size(); ++i)
    take(static_cast<proto_can_poll *>(chan->chunks_nonstop[i]->chunk_proto_ptr), chan->chunks_nonstop[i]->dev_ptr);
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i)
    take(static_cast<proto_can_poll *>(chan->chunks_interv[i]->chunk_proto_ptr), chan->chunks_interv[i]->dev_ptr);
}

// Waits up to 20 ms for a frame; a signal starts a fresh wait. 1 ready (or
// the wait failed otherwise: the read tells), 0 nothing came.
int wait_frame(int fd) {
  for (;;) {
    const int rc = vb::fieldbus::can_port().wait(fd, kReceiveWaitMs);
    if (rc == 0) return 0;
    if (rc < 0 && errno == EINTR) {
      PROTO_LOG(LOG_WARNING, "A non blocked signal was caught");
      continue;
    }
    return 1;
  }
}

// Reads and hands on one frame; false when it counts as a failure.
bool receive_frame(channel_t *chan, int fd) {
  can_frame f{};
  int n;
  {
    std::lock_guard lk(chan->channel_lock);
    n = vb::fieldbus::can_port().receive(fd, f);
  }
  if (n < CAN_FRAME_BYTES) {
    PROTO_LOG(LOG_ERR, "read failed\r\n");
    return false;
  }
  if ((f.can_id & CAN_ERR_FLAG) != 0) {
    PROTO_LOG(LOG_ERR, "CAN device error\r\n");
    return false;
  }
  trace_frame("can rx", f, 0, false);
  dispatch(chan, f, clock_get_ms());
  return true;
}

void copy_mirror(uint8_t *&buf, int &size, const uint8_t *data, int len) {
  if (len < 0) return;
  auto *copy = static_cast<uint8_t *>(std::malloc(len > 0 ? static_cast<std::size_t>(len) : 1));
  std::free(buf);
  buf = copy;
  if (copy == nullptr) return;  // the mirror stays empty, its length as it was
  if (len > 0 && data != nullptr) std::memcpy(copy, data, static_cast<std::size_t>(len));
  size = len;
}

}  // namespace

int can_send(int can_fd, const can_frame *frame) {
  if (frame == nullptr) return -1;
  const int ret = vb::fieldbus::can_port().send(can_fd, *frame);
  trace_frame("can tx", *frame, ret, true);
  return ret == CAN_FRAME_BYTES ? CAN_FRAME_BYTES : -1;
}

int can_channel_check_write(int can_fd, channel_t *channel, int time_out) {
  if (sem_wait_time(&channel->write_sem, 0, time_out) != 0) return 0;
  std::unique_ptr<write_list_t> e = get_data_from_list(channel);
  if (!e) {
    PROTO_LOG(LOG_ERR, "get data from list is null");
    return -1;
  }
  tag_t *w = &e->w_tag;
  tag_t *live = e->pw_tag;
  PROTO_LOG(LOG_INFO, "get data from list is [%s.%s(type:%d, double=%f, long=%ld)]",
            w->dev_ptr != nullptr ? w->dev_ptr->no : "", w->name, w->data_type, w->write_cache.to_float(),
            static_cast<long>(w->write_cache.to_int()));
  const int ret = can_tag_write_dev([can_fd](const can_frame &f) { return can_send(can_fd, &f); }, w);
  if (live != nullptr) live->last_state_code = live->state_code.load();
  if (ret < 0) {
    vb::tagdb::set_write_state(live, false);
    PROTO_LOG(LOG_ERR, "can write tag error, tag:%s, ret = %d", w->dev_tag_name, ret);
    BUSINESS_LOG(3, DAS_ID_CAN_2, w->dev_tag_name, "[数采]: %s 通道写tag: %s 失败", channel->channel,
                 w->dev_tag_name);
  } else {
    BUSINESS_LOG(5, DAS_ID_CAN_2, w->dev_tag_name, "[数采]: %s 通道写tag: %s 成功", channel->channel,
                 w->dev_tag_name);
    vb::tagdb::set_write_state(live, true);
    sync_wtag_read_cache(e.get());  // a CAN write is not read back
  }
  return 0;
}

int can_channel(channel_t *channel) {
  const auto *proto = static_cast<const can_proto_s *>(channel->proto_ptr);
  const int fd = new_can_socket(proto != nullptr ? proto->dev : channel->channel);
  if (fd < 0) {
    PROTO_LOG(LOG_CRIT, "[数采]:new_can_socket err");
    BUSINESS_LOG(3, DAS_ID_CAN_1, channel->channel, "[数采]: %s 通道创建失败", channel->channel);
    return -2;
  }
  BUSINESS_LOG(5, DAS_ID_CAN_1, channel->channel, "[数采]: %s 通道创建成功", channel->channel);
  {
    std::lock_guard lk(channel->channel_lock);
    channel->s = fd;
  }
  int errors = 0;
  uint64_t last_housekeeping = 0;
  while (errors < kMaxErrors && !stopping()) {
    const uint64_t now = clock_get_ms();
    housekeeping(channel, now, last_housekeeping);
    can_channel_check_write(fd, channel, 0);
    periodic_pass(channel, fd, now, errors);
    if (wait_frame(fd) == 0) continue;
    if (receive_frame(channel, fd))
      errors = 0;
    else
      ++errors;
  }
  if (errors >= kMaxErrors) {
    PROTO_LOG(LOG_ERR, "[数采]:%s CAN 通道连续错误 %d 次，重启通道", channel->channel, errors);
    BUSINESS_LOG(3, DAS_ID_CAN_5, channel->channel, "[数采]: %s 通道连续通信失败 %d 次，将自动重启",
                 channel->channel, errors);
  }
  // A borrower of the bus sees the socket gone before it closes.
  {
    std::lock_guard lk(channel->channel_lock);
    channel->s = -1;
    vb::fieldbus::can_port().close(fd);
  }
  return -1;
}

void can_set_raw_send_callback(proto_can_poll *poll, can_raw_cb cb, channel_t *channel) {
  if (poll == nullptr) return;
  poll->raw_send_cb = cb;
  poll->raw_send_channel = channel;
}

void can_set_raw_receive_callback(proto_can_poll *poll, can_raw_cb cb, channel_t *channel) {
  if (poll == nullptr) return;
  poll->raw_receive_cb = cb;
  poll->raw_receive_channel = channel;
}

void can_raw_send_callback(proto_can_poll *, const uint8_t *data, int data_length, channel_t *channel) {
  if (channel == nullptr) return;
  std::lock_guard lk(channel->frame_copy_mu);
  copy_mirror(channel->send_buf, channel->send_buf_size, data, data_length);
}

void can_raw_receive_callback(proto_can_poll *, const uint8_t *data, int data_length, channel_t *channel) {
  if (channel == nullptr) return;
  std::lock_guard lk(channel->frame_copy_mu);
  copy_mirror(channel->recv_buf, channel->recv_buf_size, data, data_length);
}
