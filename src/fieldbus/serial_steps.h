// The steps the YD/T 1363 and UPS channel functions share: the start on a
// new handle, what one poll came to, with the lines both channels write for
// it (a reply, counted good; a silence, one failure; a failed exchange, one
// failure, or giving up on a system I/O error, which the exchange's status
// tells, never errno), and the close.
#pragma once

#include "fieldbus/serial_handle.h"
#include "tagdb/tag.h"

namespace vb::fieldbus {

enum class poll_outcome { reply, silence, failed, give_up };

// The lines of the poll's result: program-log lines "%s:<proto> read
// timeout" and "%s:<proto> read error(ret = %d), info:%s, errno:%d"; with
// business, the business-log lines of area (通道回复正常 / 回复超时 /
// 回复失败, then 系统级IO错误 or 协议错误). Counts a silence or a failed
// exchange into failures and runs the device's online check for both; a
// reply leaves storing, the online refresh and the reset of failures to
// the caller.
poll_outcome judge_poll(channel_t *chan, device_t *dev, const xfer_result &r, const char *proto, int area,
                        bool business, int &failures);

// The start of a channel function on the handle its <proto>_proto_init
// made (nullptr: it failed). Without a handle: "[数采]:<proto>_proto_init
// error in the channel:[%s]" (CRIT) and "[数采]: %s 通道初始化失败" in area,
// false. Otherwise the port's descriptor becomes the channel's s (under the
// bus lock, for borrowers of the bus), "[数采]: %s 通道初始化成功", true.
bool channel_opened(channel_t *chan, const void *hd, int fd, const char *proto, int area);
// Sets the channel's s to -1 under the bus lock, then closes the port with
// close_fn: a borrower of the bus sees the port gone before it closes.
template <class F>
void close_port(channel_t *chan, F close_fn);

}  // namespace vb::fieldbus

#include <mutex>

template <class F>
void vb::fieldbus::close_port(channel_t *chan, F close_fn) {
  std::lock_guard lk(chan->channel_lock);
  chan->s = -1;
  close_fn();
}
