/*
 * Polls a UPS over a serial line and turns its text answers into tag values. Each pass serves
 * queued writes, then sends the command of every due interval block; an answer is judged, split at
 * blanks and handed to the tags bound to that block. The failure count belongs to the channel
 * function and is passed down by reference: failed writes and failed polls raise it, a reply
 * clears it. The loop ends on a stop request or when a pass gives up, and the port is then closed.
 */
#include "fieldbus/ups_channel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "fieldbus/serial_steps.h"
#include "logs/business_log.h"
#include "meter/channel_write.h"
#include "meter/dlt_setup.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/channel.h"
#include "tagdb/device.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"
#include "tagdb/virtual_channel.h"

using vb::fieldbus::close_port;
using vb::fieldbus::judge_poll;
using vb::fieldbus::poll_outcome;
using vb::fieldbus::channel_opened;
using vb::fieldbus::xfer_result;
using vb::fieldbus::xfer_status;

namespace {

constexpr int kMaxFailures = 5;  // the call ends when the count exceeds it
// This wait at the head of a pass also keeps the loop from spinning when no block is due.
constexpr int kIdleWriteWaitMs = 100;
// A minimum, not an exact length: the last field of an answer keeps its line end and is therefore
// longer.
constexpr int kBitsFieldChars = 8;

bool stopping() { return vb::tagdb::channel_stop_token().stop_requested(); }

// A "num" field as a finite decimal number (leading blanks and trailing
// characters such as the line end ignored).
bool read_number(std::string_view field, double *out) {
  // The copy ends the text where the field ends. On the bare view, strtod would skip the blank
  // behind an empty field and return the next field's number: in "(1  2" the empty second field
  // would read as 2.
  const std::string text(field);
  const char *begin = text.c_str();
  char *end = nullptr;
  const double v = std::strtod(begin, &end);
  // strtod also accepts "inf" and "nan" and returns infinity on overflow, so having read something
  // is not enough. out is left alone on refusal.
  if (end == begin || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

void set_time_of(ups_hd_t *hd, const device_t *dev) {
  // Without a device the handle keeps the times set last.
  if (dev != nullptr) ups_set_time(hd, static_cast<uint32_t>(dev->timeout), static_cast<uint32_t>(dev->interval));
}

// What a block's command came to; false when the call must give up.
bool answer_result(channel_t *chan, device_t *dev, int poll_index, const ups_poll_info_t *poll, const xfer_result &r,
                   const char *answer, int &failures) {
  const poll_outcome o = judge_poll(chan, dev, r, "ups", DAS_ID_UPS_2, true, failures);
  if (o == poll_outcome::reply) {
    ups_update_tags(dev, poll_index, poll->cmd, answer);
    refresh_online_state(dev);
    // Clearing here makes the limit count failures since the last reply, failed writes included.
    failures = 0;
  }
  return o != poll_outcome::give_up;
}

// One write already taken off the list: true when accepted.
bool serve_write(ups_hd_t *hd, channel_t *chan, write_list_t *e) {
  // The entry's own tag supplies the value to send; the outcome is recorded on the tag behind
  // pw_tag.
  tag_t *w = &e->w_tag;
  tag_t *live = e->pw_tag;
  device_t *dev = w->dev_ptr;
  PROTO_LOG(LOG_INFO, "get data from list is [%s.%s(type:%d, double=%f, long=%ld)]", dev != nullptr ? dev->no : "",
            w->name, w->data_type, w->write_cache.to_float(), static_cast<long>(w->write_cache.to_int()));
  set_time_of(hd, dev);
  xfer_result r;
  {
    std::lock_guard lk(chan->channel_lock);
    r = ups_write_tag(hd, w);
  }
  // Has to come before set_write_state, or the state from before this write would be lost.
  if (live != nullptr) live->last_state_code = live->state_code.load();
  if (r.rc == 0) {
    BUSINESS_LOG(5, DAS_ID_UPS_3, w->dev_tag_name, "[数采]: %s 通道写 tag: %s 成功", chan->channel,
                 w->dev_tag_name);
    vb::tagdb::set_write_state(live, true);
    sync_wtag_read_cache(e);
    return true;
  }
  vb::tagdb::set_write_state(live, false);
  if (dev != nullptr) check_online_state(dev);
  PROTO_LOG(LOG_ERR, "ups write tag error, tag:%s, ret = %d", w->dev_tag_name, r.rc);
  BUSINESS_LOG(3, DAS_ID_UPS_3, w->dev_tag_name, "[数采]: %s 通道写 tag: %s 失败", chan->channel, w->dev_tag_name);
  return false;
}

// Every due interval block (round-robin blocks are never sent); false
// when the call must give up.
bool interval_pass(ups_hd_t *hd, channel_t *chan, char *answer, int &failures) {
  check_tag_state(chan);
  if (ups_check_write(hd, chan, kIdleWriteWaitMs) < 0) ++failures;
  // Read once, after the write wait, so all blocks of the pass are measured against the same
  // instant.
  const uint64_t now = clock_get_ms();
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i) {
    if (stopping()) return false;
    // Looking again before each block without waiting lets a new write go out after at most one
    // more poll, not after the whole pass.
    if (ups_check_write(hd, chan, 0) < 0) ++failures;
    chunk_interv_t *chunk = chan->chunks_interv[i];
    const auto *poll = static_cast<const ups_poll_info_t *>(chunk->chunk_proto_ptr);
    device_t *dev = chunk->dev_ptr;
    if (poll != nullptr && now - static_cast<uint64_t>(chunk->last_poll) >= chunk->poll_interv) {
      // Stamped before the exchange, so a silent device is asked again only after a full interval.
      // With last_poll 1000 and an interval of 5000 the block is due from 6000.
      chunk->last_poll = static_cast<long long>(now);
      set_time_of(hd, dev);
      PROTO_LOG(LOG_DEBUG, "[channel:%s][dev:%s] ups read cmd = %s, interv=%u, cur_ms=%lld", chan->channel, dev->no,
                poll->cmd, static_cast<unsigned>(chunk->poll_interv), static_cast<long long>(now));
      xfer_result r;
      {
        std::lock_guard lk(chan->channel_lock);
        r = ups_read(hd, poll->cmd, answer, UPS_ANSWER_BUFF);
      }
      // The position in chunks_interv is what tags hold in poll_list_num, so i must be passed on
      // unchanged.
      if (!answer_result(chan, dev, static_cast<int>(i), poll, r, answer, failures)) return false;
    }
    // With a limit of 5 the sixth failure ends the call; failed writes counted above are included.
    if (failures > kMaxFailures) return false;
  }
  return true;
}

}  // namespace

ups_fields ups_split_fields(std::string_view answer) {
  ups_fields out;
  if (answer.size() <= 1) return out;
  std::string_view rest = answer.substr(1);
  for (;;) {
    // Reached only when a blank followed the 30th field, so exactly 30 fields do not set the flag.
    // The fields are views into answer, which must outlive them.
    if (out.count == UPS_MAX_FIELDS) {
      out.overflow = true;
      break;
    }
    const std::size_t blank = rest.find(' ');
    out.field[out.count++] = rest.substr(0, blank);
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return out;
}

bool ups_field_value(const ups_up_info_t &rule, std::string_view field, const char *tag_name, tag_value_t *out) {
  // Filled locally and copied to out at the end, so a refused field leaves the caller's value as
  // it was.
  tag_value_t v{};
  switch (rule.type) {
    case UPS_DATA_FLOAT: {
      double d = 0;
      if (!read_number(field, &d)) {
        PROTO_LOG(LOG_ERR, "TAG:%s, field %d is not a number: %.*s", tag_name, rule.pos,
                  static_cast<int>(field.size() > 32 ? 32 : field.size()), field.data());
        return false;
      }
      v.type = TYPE_TAG_FLOAT;
      v.value.to_float = d;
      break;
    }
    case UPS_DATA_BIT: {
      if (rule.bit_pos < 0 || rule.bit_pos > 7 || field.size() < static_cast<std::size_t>(kBitsFieldChars)) {
        PROTO_LOG(LOG_ERR, "TAG:%s, bits field %d refused: bit_pos=%d, %zu characters (8 wanted)", tag_name, rule.pos,
                  rule.bit_pos, field.size());
        return false;
      }
      // Bit 7 is the leftmost character: in "00000001" bit 0 is index 7 and gives 1, while bit 7
      // is index 0 and gives 0.
      const char c = field[static_cast<std::size_t>(7 - rule.bit_pos)];
      if (c != '0' && c != '1') {
        PROTO_LOG(LOG_ERR, "TAG:%s, bits field %d refused: character '%c' for bit %d", tag_name, rule.pos, c,
                  rule.bit_pos);
        return false;
      }
      v.type = TYPE_TAG_INT;
      v.value.to_int = c - '0';
      break;
    }
    default:
      PROTO_LOG(LOG_ERR, "TAG:%s, ext type error, type=%d", tag_name, rule.type);
      return false;
  }
  *out = v;
  return true;
}

int ups_update_tags(device_t *dev, int poll_index, const char *cmd, const char *rx_str) {
  if (dev == nullptr || rx_str == nullptr) return 0;
  const uint64_t now = clock_get_ms();
  const ups_fields f = ups_split_fields(rx_str);
  // Only a warning: the first 30 fields are still stored.
  if (f.overflow) PROTO_LOG(LOG_WARNING, "ups cmd[%s] receive data split error", cmd != nullptr ? cmd : "");
  for (std::size_t i = 0; i < dev->ro_tags.size(); ++i) {
    tag_t *t = dev->ro_tags[i];
    // Type 0 means the interval list; the same number in another list is a different block.
    if (t->poll_list_type != 0 || t->poll_list_num != poll_index) continue;
    const auto *rule = static_cast<const ups_up_info_t *>(t->proto_ptr);
    if (rule == nullptr) continue;
    // pos counts from 0 after the marker character: in "(220.1 50.0" position 1 is 50.0.
    if (rule->pos < 0 || rule->pos >= f.count) {
      PROTO_LOG(LOG_WARNING, "TAG:%s, index warning, index=%d", t->name, rule->pos);
      continue;
    }
    tag_value_t v{};
    if (ups_field_value(*rule, f.field[rule->pos], t->name, &v)) proto_set_tag(t, v, now);
  }
  return 0;
}

bool ups_write_command(const tag_t &tag, char *out) {
  const auto *rule = static_cast<const ups_down_info_t *>(tag.proto_ptr);
  if (rule == nullptr) {
    PROTO_LOG(LOG_ERR, "ups write of %s not sent: the tag has no write rule", tag.dev_tag_name);
    return false;
  }
  std::string cmd = rule->cmd;
  if (rule->need_par != 0) {
    char value[64];
    if (tag.data_type == TYPE_TAG_FLOAT) {
      const double d = tag.write_cache.to_float();
      // Printed with %.1f, a NaN or infinity would put letters into the command.
      if (!std::isfinite(d)) {
        PROTO_LOG(LOG_ERR, "ups write of %s not sent: the value is not a number", tag.dev_tag_name);
        return false;
      }
      std::snprintf(value, sizeof value, "%.1f", d);
    } else {
      std::snprintf(value, sizeof value, "%lld", static_cast<long long>(tag.write_cache.to_int()));
    }
    cmd += value;
  }
  const std::size_t n = cmd.size() < UPS_WRITE_CMD_MAX ? cmd.size() : UPS_WRITE_CMD_MAX;
  std::memcpy(out, cmd.data(), n);
  out[n] = '\0';
  return true;
}

xfer_result ups_write_tag(ups_hd_t *hd, tag_t *tag) {
  char cmd[UPS_WRITE_CMD_MAX + 1];
  if (tag == nullptr || !ups_write_command(*tag, cmd)) {
    xfer_result r;
    r.rc = -1;
    r.status = xfer_status::protocol;
    return r;
  }
  return ups_write(hd, cmd);
}

int ups_check_write(ups_hd_t *hd, channel_t *channel, int time_out) {
  if (sem_wait_time(&channel->write_sem, time_out / 1000, time_out % 1000) != 0) return 0;
  for (;;) {
    // An entry that apply_system_write takes is finished there and does not reach the serial line.
    std::unique_ptr<write_list_t> e = get_data_from_list(channel);
    if (!e) {
      PROTO_LOG(LOG_DEBUG, "get data from list is null");  // its write was coalesced into an earlier one
    } else if (!vb::meter::apply_system_write(*e) && !serve_write(hd, channel, e.get())) {
      // Writes still queued keep their semaphore counts, so the next call picks them up.
      return -3;
    }
    // Each turn uses up one semaphore count for one look at the list, which keeps the two in step.
    if (!channel->write_sem.try_wait()) return 0;
  }
}

int ups_channel(channel_t *channel) {
  auto *hd = static_cast<ups_hd_t *>(ups_proto_init(static_cast<const ups_proto_t *>(channel->proto_ptr)));
  if (!channel_opened(channel, hd, hd != nullptr ? hd->fd : -1, "ups", DAS_ID_UPS_1)) return -1;
  char answer[UPS_ANSWER_BUFF] = {};
  // Lives outside the passes so that failures add up from one pass to the next.
  int failures = 0;
  while (!stopping() && interval_pass(hd, channel, answer, failures)) {
  }
  close_port(channel, [hd] { ups_free(hd); });
  return -1;
}
