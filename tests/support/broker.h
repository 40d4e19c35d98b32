// A private mosquitto broker for a test: on a free loopback port, with an
// optional TLS listener, stopped (and restartable) on demand.
#pragma once

#include <sys/types.h>

#include <string>

namespace vb::test {

// A port on 127.0.0.1 (and ::1) that nothing listens on right now, below
// the kernel's ephemeral range (no port-0 bind takes it meanwhile); -1 when
// none is found.
int free_port();
// True once something accepts TCP connections on 127.0.0.1:port (waits up to timeout_ms).
bool wait_port(int port, int timeout_ms = 5000);

struct BrokerTls {
  std::string ca_file, cert_file, key_file;  // the broker's certificate, signed by ca_file
  bool require_certificate = false;          // clients must show a certificate signed by ca_file
};

class Broker {
 public:
  // Picks a free port; start() runs the broker on it.
  Broker();
  explicit Broker(BrokerTls tls);
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  int port() const { return port_; }
  // True once it accepts connections on its port (false, with its log on
  // stderr, when it stops at its start: the port was taken meanwhile).
  bool start();
  void stop();
  bool running() const { return pid_ > 0; }
  // Before start(): clients must log in as user with password (a password
  // file made with mosquitto_passwd); nobody else is let in.
  void require_password(const std::string &user, const std::string &password);
  // Before start(): the broker's log also names every subscription it takes.
  void log_subscriptions() { log_subscriptions_ = true; }
  // What the broker has logged so far.
  std::string log() const;

 private:
  int port_;
  pid_t pid_ = -1;
  std::string dir_;
  BrokerTls tls_;
  bool use_tls_ = false;
  std::string user_, password_;
  bool log_subscriptions_ = false;
};

// A test CA and a server certificate for "localhost" and 127.0.0.1, and a
// client certificate, made with the openssl tool in dir.
struct TestPki {
  std::string ca_cert, ca_key, server_cert, server_key, client_cert, client_key;
  // Another CA that signed none of these.
  std::string other_ca_cert;
};
bool make_test_pki(const std::string &dir, TestPki *out);

}  // namespace vb::test
