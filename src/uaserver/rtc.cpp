// The controller's clock setter: the real-time clock device, and the system
// clock set from it by the command server.
#include "uaserver/rtc.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/cmd_client.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"

namespace vb::uaserver {

namespace {

// Largest difference, in seconds, between the time written and the time
// the clock gives back for the write to count.
constexpr long kRtcTolerance_s = 10;
constexpr const char *kHwclockCommand = "hwclock -s -u";
constexpr int kHwclockTimeout_s = 5;

std::mutex setter_mu;
std::shared_ptr<RtcSetter> setter;  // nullptr: the hardware

rtc_time to_rtc(const std::tm &t) {
  rtc_time r{};
  r.tm_sec = t.tm_sec;
  r.tm_min = t.tm_min;
  r.tm_hour = t.tm_hour;
  r.tm_mday = t.tm_mday;
  r.tm_mon = t.tm_mon;
  r.tm_year = t.tm_year;
  r.tm_wday = t.tm_wday;
  r.tm_yday = t.tm_yday;
  r.tm_isdst = 0;
  return r;
}

std::tm from_rtc(const rtc_time &r) {
  std::tm t{};
  t.tm_sec = r.tm_sec;
  t.tm_min = r.tm_min;
  t.tm_hour = r.tm_hour;
  t.tm_mday = r.tm_mday;
  t.tm_mon = r.tm_mon;
  t.tm_year = r.tm_year;
  t.tm_wday = r.tm_wday;
  t.tm_yday = r.tm_yday;
  return t;
}

// Seconds since the epoch of a broken-down UTC time.
time_t utc_seconds(std::tm t) { return timegm(&t); }

std::string rtc_path() { return vb_path("/dev/rtc0"); }

}  // namespace

int HardwareRtc::write_device(const std::tm &t) {
  const std::string path = rtc_path();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    EMS_LOG(LOG_ERR, "%s: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  const rtc_time r = to_rtc(t);
  if (::ioctl(fd.get(), RTC_SET_TIME, &r) < 0) {
    EMS_LOG(LOG_ERR, "write rtc: %s", std::strerror(errno));
    return -1;
  }
  return 0;
}

int HardwareRtc::read_device(std::tm &out) {
  UniqueFd fd(::open(rtc_path().c_str(), O_RDONLY | O_CLOEXEC));
  rtc_time r{};
  if (!fd.valid() || ::ioctl(fd.get(), RTC_RD_TIME, &r) < 0) {
    EMS_LOG(LOG_ERR, "read rtc: %s", std::strerror(errno));
    return -1;
  }
  out = from_rtc(r);
  return 0;
}

int HardwareRtc::set(const std::tm &t) {
  EMS_LOG(LOG_WARNING, "write RTC date/time is %d-%d-%d,%02d:%02d:%02d.", t.tm_mday, t.tm_mon + 1,
          t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  if (write_device(t) != 0) return -1;
  std::tm now{};
  if (read_device(now) != 0) return -1;
  EMS_LOG(LOG_WARNING, "Current RTC date/time is %d-%d-%d,%02d:%02d:%02d.", now.tm_mday, now.tm_mon + 1,
          now.tm_year + 1900, now.tm_hour, now.tm_min, now.tm_sec);
  const long diff = static_cast<long>(utc_seconds(now) - utc_seconds(t));
  if (diff > kRtcTolerance_s || diff < -kRtcTolerance_s) {
    EMS_LOG(LOG_ERR, "Update failed, difference too much ,need less than 10S");
    return -1;
  }
  const int rc = cmd_call(kHwclockCommand, kHwclockTimeout_s, nullptr, 1);
  if (rc != 0) {
    // The real-time clock keeps the new time.
    EMS_LOG(LOG_ERR, "%s failed (%d): system clock not set", kHwclockCommand, rc);
    return -1;
  }
  return 0;
}

std::shared_ptr<RtcSetter> rtc_setter() {
  std::lock_guard g(setter_mu);
  if (!setter) setter = std::make_shared<HardwareRtc>();
  return setter;
}

void set_rtc_setter(std::shared_ptr<RtcSetter> s) {
  std::lock_guard g(setter_mu);
  setter = std::move(s);
}

}  // namespace vb::uaserver

int UA_SetHardwareRtc(struct tm *t) {
  if (t == nullptr) return -1;
  return vb::uaserver::rtc_setter()->set(*t);
}
