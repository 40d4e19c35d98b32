// Quoting for command lines that go to a POSIX shell (the command server
// runs every command with /bin/sh -c).
//
// Rule: every command line that carries an outside value (a name, a path, a
// setting, anything read from a file, a peer or a user) puts that value in
// through shell_quote, after checking it has the form expected (address,
// number, name). Never paste a value into a command line unquoted, and never
// put a quoted value inside another pair of quotes.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include <cstdint>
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

// How spawn_argv starts a program.
struct spawn_options {
  int out_fd = -1;               // standard output: this descriptor, or /dev/null when -1
  int err_fd = -1;               // standard error: the same
  char *const *envp = nullptr;   // the environment; nullptr: this process's
  bool own_group = false;        // in a process group of its own
};
// Starts a program with this argument vector (no shell; argv[0] looked up
// in PATH unless it holds a "/"), standard input on /dev/null, the signal
// mask and dispositions reset. 0 with *pid set, or the error number of the
// failed start (nothing is logged).
int spawn_argv(const std::vector<std::string> &argv, const spawn_options &opt, pid_t *pid);

// Runs a program with this argument vector (looked up in PATH, no shell),
// its output discarded, and waits for it: the exit status, or -1 when it
// could not be started or did not exit normally.
int run_argv(const std::vector<std::string> &argv);

// What run_argv_output gave.
struct argv_output {
  bool ran = false;  // started, and ended by itself within the limit
  int status = -1;   // its exit status; -1 when a signal ended it
  std::string out;   // its standard output, at most max_out bytes
};
// Runs a program with this argument vector (no shell; argv[0] looked up in
// PATH unless it holds a "/"), standard input and error on /dev/null and
// the signal mask and dispositions reset, and collects its standard output
// until it ends. Past limit_ms on the clock in force it is killed. A
// program that cannot be started and one that was killed are logged,
// naming argv[0].
argv_output run_argv_output(const std::vector<std::string> &argv, int64_t limit_ms, std::size_t max_out);

}  // namespace vb
