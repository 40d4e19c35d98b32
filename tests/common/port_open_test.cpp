// Serial lines against socat pseudo-terminal pairs and TCP connections
// against loopback sockets of this process.
#include "common/port_open.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "log_guard.h"
#include "platform/fsutil.h"
#include "platform/log.h"

namespace {

using vb::UniqueFd;

// A socat process joining two pseudo-terminals; a() and b() are the paths of
// their terminal ends. Stopped by the destructor.
class PtyPair {
 public:
  // Any failure returns early with paths_ empty, so ok() is false. Tests must check ok() before
  // a() or b(), which index the vector unchecked. The process may already be running at that
  // point; the destructor still stops it because pid_ is set.
  PtyPair() {
    int pipefd[2];
    if (pipe(pipefd) != 0) return;
    UniqueFd rd(pipefd[0]);
    {
      // The inner block closes the parent's write end. Were it kept open, read() below would never
      // report end of file when socat exits early, and the constructor would wait out its whole
      // deadline.
      UniqueFd wr(pipefd[1]);
      // The two -d options make socat print its notices, among them the terminal names and the
      // transfer loop line that are searched for below.
      const char *argv[] = {"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0", nullptr};
      pid_ = fork();
      if (pid_ == 0) {
        // Has the kernel kill socat if the test process dies without running the destructor. The
        // setting survives the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // socat writes its notices to standard error, so descriptor 2 becomes the pipe. The two
        // original descriptors are then closed by hand, as no destructor runs in the child.
        dup2(wr.get(), 2);
        close(rd.get());
        close(wr.get());
        execvp(argv[0], const_cast<char **>(argv));
        // Reached only if exec failed, for instance with socat not installed. Leaving with _exit
        // avoids running the parent's exit handlers and flushing its buffers a second time; the
        // parent then sees end of file.
        _exit(127);
      }
    }
    if (pid_ < 0) return;
    // socat reports each terminal ("PTY is /dev/pts/N"), then the start of
    // its transfer loop, after which both ends carry data.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string out;
    while (out.find("starting data transfer loop") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      pollfd p{rd.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above ends the
      // loop.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      const ssize_t n = read(rd.get(), buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, static_cast<size_t>(n));
    }
    const std::regex re("PTY is (/dev/pts/[0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
      paths_.push_back((*it)[1]);
  }
  ~PtyPair() {
    // The test for a positive pid matters: kill() with -1 would signal every process this user may
    // signal. waitpid then reaps the child, so no zombie is left between tests.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PtyPair(const PtyPair &) = delete;
  PtyPair &operator=(const PtyPair &) = delete;

  bool ok() const { return paths_.size() == 2; }
  const std::string &a() const { return paths_[0]; }
  const std::string &b() const { return paths_[1]; }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> paths_;
};

// Zeroes the whole struct first, so old_tios and other fields not set here start out known.
// snprintf cuts a path longer than dev_f and always terminates it.
uart_attr make_attr(const std::string &dev, int baud, uint8_t data_bit, uint8_t stop_bit, char parity) {
  uart_attr a;
  std::memset(&a, 0, sizeof a);
  std::snprintf(a.dev_f, sizeof a.dev_f, "%s", dev.c_str());
  a.baud = baud;
  a.data_bit = data_bit;
  a.stop_bit = stop_bit;
  a.parity = parity;
  return a;
}

// The other end of a pair, raw and non-blocking, for the test's own traffic.
UniqueFd open_peer(const std::string &path) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.valid()) {
    termios t;
    tcgetattr(fd.get(), &t);
    // Raw mode turns off echo and translation; otherwise the peer's terminal would send received
    // bytes back and alter line ends. If the open failed, the invalid handle goes back for the
    // caller to check.
    cfmakeraw(&t);
    tcsetattr(fd.get(), TCSANOW, &t);
  }
  return fd;
}

// Reads until want bytes came (or 5 s pass: a limit, not a measurement).
std::string read_n(int fd, size_t want) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls in slices of 100 ms so the deadline is looked at regularly. On timeout the short text is
  // returned and the caller's comparison fails. More than want bytes can come back, as each read
  // takes up to 256.
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The count includes "." and ".." and the descriptor opendir itself uses. That surplus is the same
// in each call, so only the difference between two counts means anything.
int open_fd_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Program-log lines of this level whose text contains needle.
int count_lines(const vb::LogCapture &cap, int level, const std::string &needle) {
  int n = 0;
  // A line must also carry the [proto_syslog] tag, so the right text under another tag is not
  // counted.
  for (const auto &l : cap.lines(vb::LOG_STREAM_PROGRAM))
    if ((l.priority & LOG_PRIMASK) == level && l.text.find(needle) != std::string::npos &&
        l.text.find("[proto_syslog]") != std::string::npos)
      ++n;
  return n;
}

class OpenUart : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the guard exists before the global level
  // changes. LOG_DEBUG is the highest syslog level, wanted here because the tests also look for
  // LOG_INFO lines.
  OpenUart() { g_proto_log_level = LOG_DEBUG; }
  vb::test::LogLevelGuard levels_;
  PtyPair pty_;
};

TEST_F(OpenUart, LineSettingsFollowTheAttributes) {
  ASSERT_TRUE(pty_.ok());
  struct Case {
    int baud;
    uint8_t data_bit, stop_bit;
    char parity;
    speed_t speed;
    tcflag_t csize;
    bool cstopb, parenb, parodd;
    bool unknown_baud;
  };
  // The odd rows fix the fallbacks. Data bits 9 and 0 give CS8, stop bits 0 and 3 give two stop
  // bits, and parity 'X' or lowercase 'n' counts as odd. Rates 2000000, 12345 and -1 are unknown
  // and give B9600, while the other settings of the row still apply.
  const std::vector<Case> cases = {
      {9600, 8, 1, 'N', B9600, CS8, false, false, false, false},
      {115200, 7, 2, 'E', B115200, CS7, true, true, false, false},
      {4000000, 5, 1, 'O', B4000000, CS5, false, true, true, false},
      {2000000, 6, 0, 'X', B9600, CS6, true, true, true, true},
      {110, 9, 1, 'N', B110, CS8, false, false, false, false},
      {921600, 0, 1, 'E', B921600, CS8, false, true, false, false},
      {1152000, 8, 3, 'n', B1152000, CS8, true, true, true, false},
      {12345, 8, 1, 'N', B9600, CS8, false, false, false, true},
      {-1, 8, 1, 'N', B9600, CS8, false, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << " " << int(c.data_bit) << " " << int(c.stop_bit) << " "
                                    << c.parity);
    vb::LogCapture cap;
    uart_attr attr = make_attr(pty_.a(), c.baud, c.data_bit, c.stop_bit, c.parity);

    // The settings as built, complete.
    termios built;
    // The return value 1 marks an unknown rate, yet the struct is filled in all the same, so the
    // checks below hold for those rows too.
    ASSERT_EQ(vb::uart_termios(attr, &built), c.unknown_baud ? 1 : 0);
    EXPECT_EQ(cfgetispeed(&built), c.speed);
    EXPECT_EQ(cfgetospeed(&built), c.speed);
    const tcflag_t framing = c.csize | (c.cstopb ? CSTOPB : 0u) | (c.parenb ? PARENB : 0u) | (c.parodd ? PARODD : 0u);
    // The speed bits are masked out because the speed was checked above. The rest is compared as a
    // whole, so one extra control flag fails the test.
    EXPECT_EQ(built.c_cflag & ~CBAUD, CREAD | CLOCAL | framing);
    EXPECT_EQ(built.c_iflag, c.parenb ? static_cast<tcflag_t>(INPCK) : 0u);
    EXPECT_EQ(built.c_oflag, 0u);
    EXPECT_EQ(built.c_lflag, 0u);
    // With VMIN and VTIME both 0, a read returns at once with whatever is there, even nothing.
    EXPECT_EQ(built.c_cc[VMIN], 0);
    EXPECT_EQ(built.c_cc[VTIME], 0);

    // The settings as the device holds them. A pseudo-terminal always
    // reports CS8 and no PARENB, whatever was set; everything else it keeps.
    UniqueFd fd(open_uart(&attr));
    ASSERT_TRUE(fd.valid());
    termios t;
    ASSERT_EQ(tcgetattr(fd.get(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parenb);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    // The opening line shows the values asked for, not those applied: the row with 12345 logs
    // "12345 bauds" although the line runs at B9600.
    const std::string opening = "Opening " + pty_.a() + " at " + std::to_string(c.baud) + " bauds (" +
                                c.parity + ", " + std::to_string(c.data_bit) + ", " +
                                std::to_string(c.stop_bit) + ")";
    EXPECT_EQ(count_lines(cap, LOG_INFO, opening), 1);
    const std::string warning =
        "WARNING Unknown baud rate " + std::to_string(c.baud) + " for " + pty_.a() + " (B9600 used)";
    EXPECT_EQ(count_lines(cap, LOG_ERR, warning), c.unknown_baud ? 1 : 0);
    // Counts the lines of the whole capture, so anything logged beyond the opening line and the
    // possible warning fails.
    EXPECT_EQ(cap.lines().size(), c.unknown_baud ? 2u : 1u);
  }
}

TEST_F(OpenUart, DescriptorIsNonBlockingAndCarriesBytesBothWays) {
  ASSERT_TRUE(pty_.ok());
  UniqueFd peer = open_peer(pty_.b());
  ASSERT_TRUE(peer.valid());
  uart_attr attr = make_attr(pty_.a(), 19200, 8, 1, 'N');
  UniqueFd fd(open_uart(&attr));
  ASSERT_TRUE(fd.valid());

  EXPECT_NE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Nothing sent yet: a read returns at once with nothing instead of waiting.
  char c;
  // Accepts both answers an idle line can give: 0 because VMIN is 0, or -1 from the non-blocking
  // descriptor.
  EXPECT_LE(read(fd.get(), &c, 1), 0);

  // Binary bytes, including the ones a cooked line would eat or translate.
  const std::string out("\x01\x03\x00\x0a\r\n\x11\x13\x7f\x03\xff", 11);
  ASSERT_EQ(write(fd.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
  EXPECT_EQ(read_n(peer.get(), out.size()), out);

  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after four bytes.
  const std::string back("\x05\x10\r\n\x00\x1a", 6);
  ASSERT_EQ(write(peer.get(), back.data(), back.size()), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(read_n(fd.get(), back.size()), back);
}

TEST_F(OpenUart, SavesTheSettingsFoundAtOpen) {
  ASSERT_TRUE(pty_.ok());
  {
    // Gives the terminal settings that differ from the later request in each checked point: 2400
    // baud, two stop bits, and line mode with echo. They belong to the terminal rather than to
    // this descriptor, so the test counts on open_uart finding them after the handle is closed.
    UniqueFd pre(open(pty_.a().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(pre.valid());
    termios t;
    ASSERT_EQ(tcgetattr(pre.get(), &t), 0);
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    t.c_cflag |= CSTOPB;
    t.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(pre.get(), TCSANOW, &t), 0);
  }
  uart_attr attr = make_attr(pty_.a(), 38400, 8, 1, 'N');
  UniqueFd fd(open_uart(&attr));
  ASSERT_TRUE(fd.valid());
  // open_uart writes the settings it found into the caller's attr before replacing them, so
  // old_tios shows the prepared values while the device now shows the requested ones.
  EXPECT_EQ(cfgetospeed(&attr.old_tios), B2400);
  EXPECT_NE(attr.old_tios.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(attr.old_tios.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  termios now;
  ASSERT_EQ(tcgetattr(fd.get(), &now), 0);
  EXPECT_EQ(cfgetospeed(&now), B38400);
  EXPECT_EQ(now.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
}

TEST_F(OpenUart, FailuresGiveMinusOneAndLeaveNothingOpen) {
  struct Case {
    std::string dev;
    const char *log;  // ERR line expected, or nullptr for none
  };
  const std::vector<Case> cases = {
      {"/nonexistent/ttyVB0", "ERROR Can't open the device /nonexistent/ttyVB0 (No such file or directory)"},
      {"", "ERROR Can't open the device  (No such file or directory)"},
      // Opens, but is no terminal: the settings cannot be read or applied.
      {"/dev/null", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dev);
    vb::LogCapture cap;
    uart_attr attr = make_attr(c.dev, 9600, 8, 1, 'N');
    // Comparing counts around the call catches a descriptor left behind. This matters most for
    // /dev/null, where the open succeeds and the failure comes only afterwards.
    const int before = open_fd_count();
    EXPECT_EQ(open_uart(&attr), -1);
    EXPECT_EQ(open_fd_count(), before);
    if (c.log != nullptr) {
      EXPECT_EQ(count_lines(cap, LOG_ERR, c.log), 1);
    }
  }

  // A path that fills the whole field has no terminator; it is refused
  // instead of being read past the field.
  uart_attr full = make_attr("", 9600, 8, 1, 'N');
  // Fills each byte of the field, leaving no terminator. The expected message below therefore
  // holds exactly sizeof dev_f x's, which shows that reading stopped at the end of the field.
  std::memset(full.dev_f, 'x', sizeof full.dev_f);
  vb::LogCapture cap;
  EXPECT_EQ(open_uart(&full), -1);
  EXPECT_EQ(count_lines(cap, LOG_ERR, "ERROR Can't open the device " + std::string(sizeof full.dev_f, 'x') +
                                          " (File name too long)"),
            1);
  EXPECT_EQ(open_uart(nullptr), -1);
}

// A loopback TCP socket of the test: listening (backlog as given) or only
// bound, which refuses every connection.
struct LoopbackSocket {
  UniqueFd fd;
  int port = -1;

  // Binds to port 0, left so by the zeroed address, which lets the kernel pick a free port;
  // getsockname then reads it back. On any failure port stays -1, so callers check that it is
  // above 0 before using the socket.
  static LoopbackSocket make(bool listening, int backlog = 16) {
    LoopbackSocket s;
    s.fd = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s.fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return s;
    if (listening && listen(s.fd.get(), backlog) != 0) return s;
    if (fcntl(s.fd.get(), F_SETFL, O_NONBLOCK) != 0) return s;  // accept_now never waits
    if (getsockname(s.fd.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0) return s;
    s.port = ntohs(a.sin_port);
    return s;
  }
  // A connection waiting to be accepted, or an invalid handle when none is.
  UniqueFd accept_now() const { return UniqueFd(accept4(fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)); }
};

// Gives -1 when the option cannot be read, which none of the expected values equals.
int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

class ConnectTcp : public ::testing::Test {
 protected:
  ConnectTcp() { g_proto_log_level = LOG_DEBUG; }
  vb::test::LogLevelGuard levels_;
  vb::LogCapture cap_;
};

TEST_F(ConnectTcp, ConnectsToALoopbackListener) {
  LoopbackSocket srv = LoopbackSocket::make(true);
  ASSERT_GT(srv.port, 0);
  UniqueFd fd(connect_tcp("127.0.0.1", srv.port, 5));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(count_lines(cap_, LOG_NOTICE, "Connecting to 127.0.0.1:" + std::to_string(srv.port)), 1);

  EXPECT_NE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY), 1);
  // The mask drops the two lowest bits of the TOS byte, which carry congestion notification and
  // are not part of the requested service type.
  EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_TOS) & 0xfc, IPTOS_LOWDELAY);

  // Really connected to that listener: bytes go both ways.
  UniqueFd peer;
  // The server side may become acceptable slightly after the client has connected, so this tries
  // up to 50 times with waits of 100 ms, about 5 s in all.
  for (int i = 0; i < 50 && !peer.valid(); ++i) {
    pollfd p{srv.fd.get(), POLLIN, 0};
    poll(&p, 1, 100);
    peer = srv.accept_now();
  }
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(write(fd.get(), "ping", 4), 4);
  EXPECT_EQ(read_n(peer.get(), 4), "ping");
  ASSERT_EQ(write(peer.get(), "pong", 4), 4);
  EXPECT_EQ(read_n(fd.get(), 4), "pong");
}

TEST_F(ConnectTcp, RefusedPortGivesEconnrefused) {
  // Keeping the socket bound holds the port, so no other process can start listening on it while
  // the test expects a refusal.
  LoopbackSocket closed = LoopbackSocket::make(false);  // bound, never listening
  ASSERT_GT(closed.port, 0);
  for (uint32_t timeout : {0u, 3u}) {
    SCOPED_TRACE(timeout);
    const int before = open_fd_count();
    // Cleared so that a value left from an earlier call cannot satisfy the check. errno is also
    // compared before open_fd_count(), whose own calls might change it.
    errno = 0;
    EXPECT_EQ(connect_tcp("127.0.0.1", closed.port, timeout), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(open_fd_count(), before);
  }
}

TEST_F(ConnectTcp, TextThatIsNoDottedAddressIsNeverConnected) {
  LoopbackSocket srv = LoopbackSocket::make(true);
  ASSERT_GT(srv.port, 0);
  struct Case {
    const char *ip;
    const char *shown;
  };
  const std::vector<Case> cases = {
      {"localhost", "localhost"}, {"127.1", "127.1"},   {"127.0.0.1 ", "127.0.0.1 "},
      {"", ""},                   {"0x7f.0.0.1", "0x7f.0.0.1"}, {nullptr, "(null)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    // The capture lives as long as the fixture, so lines from the previous row must go before the
    // count of exactly one.
    cap_.clear();
    const int before = open_fd_count();
    EXPECT_EQ(connect_tcp(c.ip, srv.port, 1), -1);
    EXPECT_EQ(open_fd_count(), before);
    // The newline ends the searched text right after the address. Without it the empty row would
    // match the message for any address, and a lost trailing space would go unnoticed.
    EXPECT_EQ(count_lines(cap_, LOG_ERR, std::string("Invalid IP address: ") + c.shown + "\n"), 1);
    EXPECT_FALSE(srv.accept_now().valid());
  }
}

TEST_F(ConnectTcp, ConnectionNotCompletedWithinTheWaitFails) {
  // Backlog 0 holds one finished connection; with it unaccepted the
  // listener drops further handshakes, so a new connection stays pending.
  LoopbackSocket srv = LoopbackSocket::make(true, 0);
  ASSERT_GT(srv.port, 0);
  // Takes the single place in the accept queue. It must stay open and unaccepted until the loop
  // ends, or later handshakes could complete.
  UniqueFd filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(srv.port));
  ASSERT_EQ(connect(filler.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

  // With 0 the call may not wait at all, with 1 it gives up after its wait. Both must return -1
  // and close the socket whose handshake is still pending.
  for (uint32_t timeout : {0u, 1u}) {
    SCOPED_TRACE(timeout);
    const int before = open_fd_count();
    EXPECT_EQ(connect_tcp("127.0.0.1", srv.port, timeout), -1);
    EXPECT_EQ(open_fd_count(), before);
  }
}

}  // namespace
