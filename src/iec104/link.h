// The IEC 60870-5-104 protocol state of one TCP connection, as a pure
// class: no socket, no thread, no lock. Its owner feeds it
//   (a) the bytes read from the socket (on_bytes),
//   (b) the passing of time (on_time; the clock is vb::clock().mono_ms()),
//   (c) send requests (send_asdu, start_dt, stop_dt, close),
// and after each call drains take_output() (bytes to write, in order) and
// take_events() (started, stopped, received ASDUs, closed with a reason).
// next_deadline() tells the owner's thread how long it may wait before the
// next on_time(). One thread at a time: an owner that sends from several
// threads guards the Link with its own mutex.
//
// Rules kept (the standard's):
// - Sequence numbers modulo 32768. A received I-frame whose N(S) is not the
//   expected V(R) closes; so does an N(R) (of an I- or S-frame) that
//   acknowledges I-frames never sent.
// - k: at most k sent I-frames unacknowledged; one more is refused
//   (SendResult::WindowFull) until an acknowledgement arrives.
// - w: the w-th unacknowledged received I-frame brings an S-frame at once;
//   fewer bring one t2 after the first of them, unless an I-frame sent
//   meanwhile carried the acknowledgement.
// - t1: a sent I-frame unacknowledged, or a sent STARTDT/STOPDT/TESTFR act
//   unconfirmed, t1 after it was sent closes the connection.
// - t3: t3 without any received frame brings a TESTFR act (whose con is then
//   awaited for t1). Every received frame restarts t3.
// - STARTDT/STOPDT: only the controlling station sends the acts and only the
//   controlled station the cons; a station receiving a frame only its own
//   role sends closes. I-frames flow (both ways) only between STARTDT and
//   STOPDT: send_asdu answers NotStarted before; a received I-frame while
//   stopped closes. TESTFR act is answered with TESTFR con in every state.
//   The controlled station confirms STOPDT only once every I-frame it sent
//   is acknowledged (it stops sending at the act, and acknowledges what it
//   received before the con). The controlling station reports every STOPDT
//   con it receives, asked for or not, and is stopped after it.
// - Bad bytes (start byte, length, control field) close with the parser's
//   reason.
// Every close is logged once (PROTO_LOG, error level) with the link's label
// and the reason; after it the link only answers Closed and emits nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "iec104/apci.h"

namespace vb::iec104 {

// The APCI parameters, with the standard's defaults.
struct LinkSettings {
  int k = 12;           // sent I-frames unacknowledged at most (1..32767)
  int w = 8;            // received I-frames acknowledged at the latest after w
  int64_t t0_ms = 10'000;  // connection establishment (used by the socket owner)
  int64_t t1_ms = 15'000;  // acknowledgement of a sent I-frame or U act
  int64_t t2_ms = 10'000;  // acknowledgement of received I-frames when fewer than w
  int64_t t3_ms = 20'000;  // idle time before a TESTFR act
};

// The settings are usable: 1 <= w <= k <= 32767, t2 < t1, every timer > 0.
bool valid_settings(const LinkSettings &s, std::string &error);

enum class Role : uint8_t {
  Controlling,  // the client: sends STARTDT/STOPDT act
  Controlled,   // the server: confirms them
};

enum class SendResult : uint8_t {
  Accepted,
  NotStarted,  // data transfer not started (or stopping)
  WindowFull,  // k I-frames unacknowledged
  Closed,      // the link has closed
  Invalid,     // an ASDU of 0 or more than 249 bytes
};
// "accepted", "not started", "window full", "closed", "invalid"
const char *send_result_name(SendResult r);

struct LinkEvent {
  enum class Kind : uint8_t {
    Started,  // controlling: STARTDT con received; controlled: STARTDT act received (and confirmed)
    Stopped,  // controlling: STOPDT con received; controlled: STOPDT confirmed
    Asdu,     // an I-frame's ASDU (in asdu)
    Closed,   // the connection must close (reason in text); always the last event
  };
  Kind kind = Kind::Asdu;
  std::vector<uint8_t> asdu;
  std::string text;
};

class Link {
 public:
  // A link for a TCP connection that has just opened (now is the clock's
  // reading: t3 starts). label names the connection in log lines
  // ("127.0.0.1:2404"). Settings that valid_settings() refuses are replaced
  // by the defaults (with a log line).
  Link(Role role, LinkSettings settings, std::string label);

  Role role() const { return role_; }
  const LinkSettings &settings() const { return s_; }
  const std::string &label() const { return label_; }

  // ---- inputs ----
  // Bytes read from the socket: every whole APDU in them is handled in order.
  void on_bytes(std::span<const uint8_t> bytes);
  // One decoded APDU (what on_bytes does per APDU).
  void on_apdu(const Apdu &apdu);
  // Runs the timers due at the clock's current reading.
  void on_time();
  // An I-frame carrying asdu (its N(R) acknowledges all received I-frames).
  SendResult send_asdu(std::span<const uint8_t> asdu);
  // Whether send_asdu would accept an ASDU now (started, window not full).
  SendResult can_send() const;
  // Controlling station: sends STARTDT act (false when controlled, closed,
  // already started, or an act is awaiting its con).
  bool start_dt();
  // Controlling station: sends STOPDT act (false as start_dt, or when not
  // started). send_asdu answers NotStarted from here on.
  bool stop_dt();
  // Closes with reason (socket error, peer closed, owner stopping): emits
  // the Closed event and logs, unless already closed.
  void close(const std::string &reason);

  // ---- outputs ----
  // Bytes to write to the socket, in order; empties the buffer.
  std::vector<uint8_t> take_output();
  bool has_output() const { return !out_.empty(); }
  // Events since the last call, in order; empties the queue.
  std::vector<LinkEvent> take_events();

  // The clock reading (mono ms) at which on_time() has work next; UINT64_MAX
  // when none (closed).
  uint64_t next_deadline() const;

  // ---- state ----
  bool started() const { return state_ == State::Started; }
  bool closed() const { return state_ == State::Closed; }
  const std::string &close_reason() const { return close_reason_; }
  // Sent I-frames not yet acknowledged.
  int unacked_sent() const { return static_cast<int>(sent_.size()); }
  // Received I-frames not yet acknowledged.
  int unacked_received() const { return recv_unacked_; }
  uint16_t send_seq() const { return vs_; }  // V(S): N(S) of the next I-frame
  uint16_t recv_seq() const { return vr_; }  // V(R): N(S) expected next

 private:
  enum class State : uint8_t {
    Stopped,        // no data transfer
    StartPending,   // controlling: STARTDT act sent
    Started,
    StopPending,    // controlling: STOPDT act sent; controlled: STOPDT act received,
                    // con awaiting the acknowledgement of sent I-frames
    Closed,
  };
  struct Sent {
    uint16_t seq;
    uint64_t sent_ms;
  };

  void fail(const std::string &reason);
  void handle_i(const Apdu &a);
  void handle_s(const Apdu &a);
  void handle_u(const Apdu &a);
  bool acknowledge(uint16_t nr);  // false after closing
  void send_s();
  void send_u_act(UFunction f);
  void emit(LinkEvent::Kind kind, std::vector<uint8_t> asdu = {}, std::string text = {});
  void maybe_confirm_stop();

  Role role_;
  LinkSettings s_;
  std::string label_;
  State state_ = State::Stopped;
  ApduParser parser_;

  uint16_t vs_ = 0;                 // V(S)
  uint16_t vr_ = 0;                 // V(R)
  uint16_t ack_ = 0;                // oldest sent N(S) not acknowledged
  std::deque<Sent> sent_;           // sent, unacknowledged I-frames in order
  int recv_unacked_ = 0;            // received I-frames since our last acknowledgement
  uint64_t recv_first_ms_ = 0;      // arrival of the first of them (t2)
  uint64_t last_rx_ms_ = 0;         // last frame received (t3)

  UFunction act_ = UFunction::TestFrAct;  // the U act awaiting its con
  bool act_pending_ = false;
  uint64_t act_sent_ms_ = 0;
  bool test_pending_ = false;       // TESTFR act sent (also while another act waits)
  uint64_t test_sent_ms_ = 0;

  std::vector<uint8_t> out_;
  std::vector<LinkEvent> events_;
  std::string close_reason_;
};

}  // namespace vb::iec104
