// Setting the controller's clock: the real-time clock device, and from it
// the system clock. The clock variable of the OPC UA server sets the time
// through the setter in force, so a test installs its own and never
// touches the host's clocks.
#pragma once

#include <ctime>
#include <memory>

namespace vb::uaserver {

// Sets the controller's clock to a broken-down UTC date and time (tm_year
// years since 1900, tm_mon from 0).
class RtcSetter {
 public:
  virtual ~RtcSetter() = default;
  // 0 once the clock holds t; -1 when it could not be set (logged).
  virtual int set(const std::tm &t) = 0;
};

// The hardware: logs the time asked for, writes vb_path("/dev/rtc0") (RTC_SET_TIME), reads it back
// (RTC_RD_TIME) and, when the clock holds the time written to within 10 s,
// has the command server run "hwclock -s -u" (5 s), which sets the system
// clock from the real-time clock kept in UTC. -1, the system clock left
// alone, when the device cannot be opened, written or read, when it keeps
// a time more than 10 s off (it then keeps what was written), or when the
// hwclock command does not succeed.
class HardwareRtc : public RtcSetter {
 public:
  int set(const std::tm &t) override;

 protected:
  // The device steps, each 0 or -1 with the system error logged: t into
  // the clock, the clock into out.
  virtual int write_device(const std::tm &t);
  virtual int read_device(std::tm &out);
};

// The setter in force: a HardwareRtc unless set_rtc_setter installed
// another.
std::shared_ptr<RtcSetter> rtc_setter();
// Installs a setter; nullptr restores the hardware. Any thread.
void set_rtc_setter(std::shared_ptr<RtcSetter> s);

}  // namespace vb::uaserver

// Sets the controller's clock to t (broken-down UTC) through the setter in
// force: 0, or -1. NULL gives -1.
int UA_SetHardwareRtc(struct tm *t);
