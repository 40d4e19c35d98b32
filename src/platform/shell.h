// Quoting for command lines that go to a POSIX shell (the command server
// runs every command with /bin/sh -c).
//
// Rule: every command line that carries an outside value (a name, a path, a
// setting, anything read from a file, a peer or a user) puts that value in
// through shell_quote, after checking it has the form expected (address,
// number, name). Never paste a value into a command line unquoted, and never
// put a quoted value inside another pair of quotes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vb {

// arg as one shell word that stands for exactly that text: enclosed in
// single quotes, each embedded ' written as '\''. No character of arg is
// interpreted by the shell ($, `, \, ", ;, newlines and so on stay literal);
// the empty text becomes ''. A NUL byte cannot be carried by a command line
// (it ends the C string); callers refuse values that hold one.
std::string shell_quote(std::string_view arg);

// Runs a program with this argument vector (looked up in PATH, no shell),
// its output discarded, and waits for it: the exit status, or -1 when it
// could not be started or did not exit normally.
int run_argv(const std::vector<std::string> &argv);

}  // namespace vb
