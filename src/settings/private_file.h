// Settings files that hold secrets: read only when their owner alone may
// read and write them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vb::settings {

// The file's text when it is a regular file of this program's user with
// mode 0600 (or stricter) and at most max_bytes long; "" with missing set
// when it does not exist; nullopt, logged as an error, when it exists but
// cannot be used. what names the file in the log ("OPC UA accounts"),
// consequence says what the program does instead ("built-in accounts in use").
std::optional<std::string> read_private_file(const std::string &path, const char *what, const char *consequence,
                                             std::size_t max_bytes, bool &missing);

}  // namespace vb::settings
