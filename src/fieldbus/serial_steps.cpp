/*
 * Turns the result of an exchange into the next step of a polling channel, and records whether a
 * channel's handle could be set up. Both report to the program log or the business log.
 */
#include "fieldbus/serial_steps.h"

#include <cstring>

#include "logs/business_log.h"
#include "platform/log.h"
#include "tagdb/online.h"

namespace vb::fieldbus {

poll_outcome judge_poll(channel_t *chan, device_t *dev, const xfer_result &r, const char *proto, int area,
                        bool business, int &failures) {
  const char *name = chan->channel;
  if (r.rc > 0) {
    if (business) BUSINESS_LOG(5, area, name, "[数采]: %s 通道回复正常", name);
    return poll_outcome::reply;
  }
  if (r.rc == 0) {
    PROTO_LOG(LOG_ERR, "%s:%s read timeout", name, proto);
    if (business) BUSINESS_LOG(3, area, name, "[数采]: %s 通道回复超时", name);
    ++failures;
    check_online_state(dev);
    return poll_outcome::silence;
  }
  PROTO_LOG(LOG_ERR, "%s:%s read error(ret = %d), info:%s, errno:%d", name, proto, r.rc,
            r.io_failed() ? std::strerror(r.err) : "protocol error", r.err);
  if (business) BUSINESS_LOG(3, area, name, "[数采]: %s 通道回复失败", name);
  check_online_state(dev);
  // An I/O error gives up and leaves failures alone, while a protocol error counts like silence.
  // With failures at 2, rc -3 and status protocol make it 3 and return failed.
  if (r.io_failed()) {
    if (business)
      BUSINESS_LOG(3, area, name, "[数采]: %s 通道出现系统级IO错误, 请检查 物理连接或设备 是否正常", name);
    return poll_outcome::give_up;
  }
  if (business) BUSINESS_LOG(3, area, name, "[数采]: %s 通道出现协议错误, 请检查 回复数据 是否正确", name);
  ++failures;
  return poll_outcome::failed;
}

bool channel_opened(channel_t *chan, const void *hd, int fd, const char *proto, int area) {
  // Without a handle chan->s keeps its old value.
  if (hd == nullptr) {
    PROTO_LOG(LOG_CRIT, "[数采]:%s_proto_init error in the channel:[%s]", proto, chan->channel);
    BUSINESS_LOG(3, area, chan->channel, "[数采]: %s 通道初始化失败", chan->channel);
    return false;
  }
  {
    // The lock covers only the store of fd; the braces release it before logging.
    std::lock_guard lk(chan->channel_lock);
    chan->s = fd;
  }
  BUSINESS_LOG(5, area, chan->channel, "[数采]: %s 通道初始化成功", chan->channel);
  return true;
}

}  // namespace vb::fieldbus
