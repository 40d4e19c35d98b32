/*
 * Loads a small settings file that holds secrets, putting it through a chain of checks before any
 * content is read. The file is opened once, and its type, mode, owner and size come from the open
 * descriptor, so a rename in between cannot swap in another file. A refusal is logged and gives
 * nullopt; an absent file is reported through missing, without a log line.
 */
#include "settings/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fsutil.h"
#include "platform/log.h"

namespace vb::settings {

std::optional<std::string> read_private_file(const std::string &path, const char *what, const char *consequence,
                                             std::size_t max_bytes, bool &missing) {
  missing = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    EMS_LOG(LOG_ERR, "%s %s cannot be opened (%s): the file is ignored, %s", what, path.c_str(), std::strerror(errno),
            consequence);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    EMS_LOG(LOG_ERR, "%s %s is not a regular file: the file is ignored, %s", what, path.c_str(), consequence);
    return std::nullopt;
  }
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0400 leave 0.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    EMS_LOG(LOG_ERR,
            "%s %s has mode %04o and owner %u: it must be 0600 and belong to this program's user (%u); the file is "
            "ignored, %s",
            what, path.c_str(), static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
            static_cast<unsigned>(::geteuid()), consequence);
    return std::nullopt;
  }
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    EMS_LOG(LOG_ERR, "%s %s is larger than %zu bytes: the file is ignored, %s", what, path.c_str(), max_bytes,
            consequence);
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // A read may deliver less than asked or be interrupted by a signal, so got tracks what has
  // arrived.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts the zero bytes left at the end when the file shrank after fstat.
  text.resize(got);
  return text;
}

}  // namespace vb::settings
