/*
 * Frees and refills a channel's two frame buffers and lends them to the abnormal-point log. Both
 * buffers go through one helper, and the channel's mutex is held for the whole replacement and the
 * whole log call, so a buffer is not freed while the log call reads it.
 */
#include "meter/frame_copy.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "records/records.h"

namespace {

void replace(uint8_t *&buf, int &size, const uint8_t *frame, int length) {
  std::free(buf);
  // Emptied before the checks, so both early returns leave nullptr with size 0. The old buffer is
  // already gone here, so frame must not point into it.
  buf = nullptr;
  size = 0;
  if (frame == nullptr || length <= 0) return;
  buf = static_cast<uint8_t *>(std::malloc(static_cast<std::size_t>(length)));
  if (buf == nullptr) return;
  std::memcpy(buf, frame, static_cast<std::size_t>(length));
  size = length;
}

}  // namespace

namespace vb::meter {

void keep_frame_copy(channel_t *chan, bool sent, const uint8_t *frame, int len) {
  if (chan == nullptr || frame == nullptr || len <= 0) return;
  std::lock_guard lk(chan->frame_copy_mu);
  if (sent)
    replace(chan->send_buf, chan->send_buf_size, frame, len);
  else
    replace(chan->recv_buf, chan->recv_buf_size, frame, len);
}

void drop_frame_copies(channel_t *chan) {
  if (chan == nullptr) return;
  std::lock_guard lk(chan->frame_copy_mu);
  replace(chan->send_buf, chan->send_buf_size, nullptr, 0);
  replace(chan->recv_buf, chan->recv_buf_size, nullptr, 0);
}

int offer_to_abnormal_log(channel_t *chan, tag_t *const *tags, int count) {
  std::lock_guard lk(chan->frame_copy_mu);
  return abnormal_log_match_record(tags, count, chan->send_buf, chan->send_buf_size, chan->recv_buf,
                                   chan->recv_buf_size);
}

}  // namespace vb::meter
