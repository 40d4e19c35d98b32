/*
 * Turns received bytes and clock readings into protocol state, output bytes and events. Bytes pass
 * from the parser through on_apdu to one handler per frame format, and the handlers append replies
 * to out_ and reports to events_ for the owner to drain. sent_, ack_ and vs_ move together: sent_
 * holds the frames from ack_ up to just before vs_, and both the send window and t1 are read from
 * it. Closed is final: on_bytes, on_apdu, on_time and the senders test it first.
 */
#include "iec104/link.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/clock.h"
#include "platform/log.h"

namespace vb::iec104 {

namespace {

uint64_t now_ms() { return clock().mono_ms(); }

// The cast relies on ms being positive, which valid_settings ensures for the timers; a negative
// value would wrap to a huge deadline.
uint64_t after(uint64_t start, int64_t ms) { return start + static_cast<uint64_t>(ms); }

}  // namespace

// Reports only the first rule broken and leaves error untouched on success. k is checked before w
// because it is w's upper bound: k = 12 with w = 13 gives "w 13 outside 1..k".
bool valid_settings(const LinkSettings &s, std::string &error) {
  if (s.k < 1 || s.k > kSeqModulo - 1) {
    error = "k " + std::to_string(s.k) + " outside 1..32767";
  } else if (s.w < 1 || s.w > s.k) {
    error = "w " + std::to_string(s.w) + " outside 1..k";
  } else if (s.t0_ms <= 0 || s.t1_ms <= 0 || s.t2_ms <= 0 || s.t3_ms <= 0) {
    error = "a timer is not positive";
  } else if (s.t2_ms >= s.t1_ms) {
    error = "t2 is not shorter than t1";
  } else {
    return true;
  }
  return false;
}

const char *send_result_name(SendResult r) {
  switch (r) {
    case SendResult::Accepted: return "accepted";
    case SendResult::NotStarted: return "not started";
    case SendResult::WindowFull: return "window full";
    case SendResult::Closed: return "closed";
    case SendResult::Invalid: return "invalid";
  }
  return "unknown";
}

Link::Link(Role role, LinkSettings settings, std::string label)
    : role_(role), s_(settings), label_(std::move(label)), last_rx_ms_(now_ms()) {
  std::string why;
  if (!valid_settings(s_, why)) {
    PROTO_LOG(LOG_ERR, "IEC104 %s: APCI parameters refused (%s), defaults used", label_.c_str(), why.c_str());
    // One bad value replaces the whole set, so k = 40 with w = 50 ends up as 12 and 8, with
    // default timers too.
    s_ = LinkSettings{};
  }
}

void Link::on_bytes(std::span<const uint8_t> bytes) {
  if (closed()) return;
  parser_.feed(bytes);
  Apdu a;
  // Handling a frame can close the link, so the state is tested before each one and frames behind
  // the fatal one are not handled.
  while (!closed()) {
    const ApduParser::Status st = parser_.next(a);
    if (st == ApduParser::Status::NeedMore) return;
    if (st == ApduParser::Status::Error) {
      fail("bad frame: " + parser_.error());
      return;
    }
    on_apdu(a);
  }
}

void Link::on_apdu(const Apdu &apdu) {
  if (closed()) return;
  // This postpones t3 but leaves test_pending_ alone: once a TESTFR act is out, only its con stops
  // the t1 wait.
  last_rx_ms_ = now_ms();
  switch (apdu.format) {
    case Format::I: handle_i(apdu); break;
    case Format::S: handle_s(apdu); break;
    case Format::U: handle_u(apdu); break;
  }
}

// nr names the next frame the peer expects, so the distance from ack_ is the number of frames
// confirmed. With frames 5, 6 and 7 outstanding, nr 8 gives 3 and clears them, nr 5 gives 0 and
// clears none, and nr 9 gives 4, more than were sent, and closes.
bool Link::acknowledge(uint16_t nr) {
  const uint16_t d = seq_distance(ack_, nr);
  if (d > sent_.size()) {
    fail("N(R) " + std::to_string(nr) + " acknowledges I-frames never sent (next N(S) " + std::to_string(vs_) +
         ", unacknowledged from " + std::to_string(ack_) + ")");
    return false;
  }
  sent_.erase(sent_.begin(), sent_.begin() + d);
  ack_ = nr % kSeqModulo;
  return true;
}

void Link::handle_i(const Apdu &a) {
  if (state_ != State::Started && state_ != State::StopPending) {
    fail("I-frame received while data transfer is stopped");
    return;
  }
  // Checked before the acknowledgement is applied, so a frame out of sequence changes neither
  // sent_ nor vr_.
  if (a.send_seq != vr_) {
    fail("I-frame N(S) " + std::to_string(a.send_seq) + " received, " + std::to_string(vr_) + " expected");
    return;
  }
  if (!acknowledge(a.recv_seq)) return;
  vr_ = seq_add(vr_, 1);
  // Only the first frame of a batch sets the time; later ones must not push the t2 deadline back.
  if (recv_unacked_ == 0) recv_first_ms_ = now_ms();
  ++recv_unacked_;
  emit(LinkEvent::Kind::Asdu, a.asdu);
  if (recv_unacked_ >= s_.w) send_s();
  // The N(R) just applied may have emptied sent_, which is what a pending STOPDT waits for.
  maybe_confirm_stop();
}

void Link::handle_s(const Apdu &a) {
  if (!acknowledge(a.recv_seq)) return;
  maybe_confirm_stop();
}

void Link::handle_u(const Apdu &a) {
  const bool controlling = role_ == Role::Controlling;
  // The first switch finishes the test frames, which either role may receive, and rejects acts or
  // cons arriving at the wrong role. The second can then assume the right role.
  switch (a.function) {
    case UFunction::TestFrAct: {
      const auto con = encode_u(UFunction::TestFrCon);
      out_.insert(out_.end(), con.begin(), con.end());
      return;
    }
    case UFunction::TestFrCon:
      test_pending_ = false;  // an unasked con is harmless
      return;
    case UFunction::StartDtAct:
    case UFunction::StopDtAct:
      if (controlling) {
        fail(std::string(u_function_name(a.function)) + " received by the controlling station");
        return;
      }
      break;
    case UFunction::StartDtCon:
    case UFunction::StopDtCon:
      if (!controlling) {
        fail(std::string(u_function_name(a.function)) + " received by the controlled station");
        return;
      }
      break;
  }
  switch (a.function) {
    case UFunction::StartDtAct: {  // controlled
      // A repeated STARTDT act is confirmed again without a second Started event, and one arriving
      // in StopPending cancels the stop.
      const bool was_started = state_ == State::Started || state_ == State::StopPending;
      state_ = State::Started;
      const auto con = encode_u(UFunction::StartDtCon);
      out_.insert(out_.end(), con.begin(), con.end());
      if (!was_started) emit(LinkEvent::Kind::Started);
      return;
    }
    case UFunction::StopDtAct:  // controlled
      if (state_ == State::Started) {
        state_ = State::StopPending;
        maybe_confirm_stop();
      } else if (state_ == State::Stopped) {
        // Already stopped: the con is repeated without an event. In StopPending a repeated act
        // gets no reply here, since maybe_confirm_stop sends the con later.
        const auto con = encode_u(UFunction::StopDtCon);
        out_.insert(out_.end(), con.begin(), con.end());
      }
      return;
    case UFunction::StartDtCon:  // controlling
      if (act_pending_ && act_ == UFunction::StartDtAct) {
        act_pending_ = false;
        state_ = State::Started;
        emit(LinkEvent::Kind::Started);
      } else {
        PROTO_LOG(LOG_INFO, "IEC104 %s: STARTDT con not asked for, ignored", label_.c_str());
      }
      return;
    case UFunction::StopDtCon:  // controlling: reported whenever it comes
      act_pending_ = false;
      // Acknowledges the last received frames now; a count left above zero would make t2 send an
      // S-frame after the stop.
      if (recv_unacked_ > 0) send_s();
      state_ = State::Stopped;
      emit(LinkEvent::Kind::Stopped);
      return;
    default:
      return;
  }
}

// Called after every event that can complete a stop. The role test matters because a controlling
// link also uses StopPending, but leaves it when the con arrives. The S-frame goes into out_
// before the con.
void Link::maybe_confirm_stop() {
  if (role_ != Role::Controlled || state_ != State::StopPending || !sent_.empty()) return;
  if (recv_unacked_ > 0) send_s();
  const auto con = encode_u(UFunction::StopDtCon);
  out_.insert(out_.end(), con.begin(), con.end());
  state_ = State::Stopped;
  emit(LinkEvent::Kind::Stopped);
}

void Link::on_time() {
  if (closed()) return;
  const uint64_t now = now_ms();
  // Frames are queued in sending order, so the front one is the oldest and the first whose t1 can
  // expire.
  if (!sent_.empty() && now >= after(sent_.front().sent_ms, s_.t1_ms)) {
    fail("t1 expired: I-frame N(S) " + std::to_string(sent_.front().seq) + " unacknowledged");
    return;
  }
  if (act_pending_ && now >= after(act_sent_ms_, s_.t1_ms)) {
    fail(std::string("t1 expired: ") + u_function_name(act_) + " unconfirmed");
    return;
  }
  if (test_pending_ && now >= after(test_sent_ms_, s_.t1_ms)) {
    fail("t1 expired: TESTFR act unconfirmed");
    return;
  }
  if (recv_unacked_ > 0 && now >= after(recv_first_ms_, s_.t2_ms)) send_s();
  if (!test_pending_ && now >= after(last_rx_ms_, s_.t3_ms)) {
    const auto act = encode_u(UFunction::TestFrAct);
    out_.insert(out_.end(), act.begin(), act.end());
    // Without this flag each later call would send another act, because sending does not move
    // last_rx_ms_.
    test_pending_ = true;
    test_sent_ms_ = now;
  }
}

// Must cover the same conditions as on_time, or the owner would sleep past a timer. Last frame at
// 5000 with t3 of 20000 gives 25000; a first unacknowledged frame at 12000 with t2 of 10000 gives
// 22000, which wins.
uint64_t Link::next_deadline() const {
  if (closed()) return std::numeric_limits<uint64_t>::max();
  uint64_t d = test_pending_ ? after(test_sent_ms_, s_.t1_ms) : after(last_rx_ms_, s_.t3_ms);
  if (!sent_.empty()) d = std::min(d, after(sent_.front().sent_ms, s_.t1_ms));
  if (act_pending_) d = std::min(d, after(act_sent_ms_, s_.t1_ms));
  if (recv_unacked_ > 0) d = std::min(d, after(recv_first_ms_, s_.t2_ms));
  return d;
}

SendResult Link::can_send() const {
  if (closed()) return SendResult::Closed;
  if (state_ != State::Started) return SendResult::NotStarted;
  if (static_cast<int>(sent_.size()) >= s_.k) return SendResult::WindowFull;
  return SendResult::Accepted;
}

// State and window are judged before size, so a bad ASDU on a stopped link yields NotStarted, not
// Invalid.
SendResult Link::send_asdu(std::span<const uint8_t> asdu) {
  const SendResult r = can_send();
  if (r != SendResult::Accepted) return r;
  if (asdu.empty() || asdu.size() > kMaxAsduSize) return SendResult::Invalid;
  const auto frame = encode_i(vs_, vr_, asdu);
  out_.insert(out_.end(), frame.begin(), frame.end());
  sent_.push_back(Sent{vs_, now_ms()});
  vs_ = seq_add(vs_, 1);
  recv_unacked_ = 0;  // the frame's N(R) acknowledges them
  return SendResult::Accepted;
}

bool Link::start_dt() {
  if (role_ != Role::Controlling || closed() || act_pending_ || state_ != State::Stopped) return false;
  send_u_act(UFunction::StartDtAct);
  state_ = State::StartPending;
  return true;
}

bool Link::stop_dt() {
  if (role_ != Role::Controlling || closed() || act_pending_ || state_ != State::Started) return false;
  send_u_act(UFunction::StopDtAct);
  state_ = State::StopPending;
  return true;
}

// There is one slot for an awaited act, so start_dt and stop_dt refuse while act_pending_ is set.
// TESTFR has its own flag and time and can overlap with either.
void Link::send_u_act(UFunction f) {
  const auto act = encode_u(f);
  out_.insert(out_.end(), act.begin(), act.end());
  act_ = f;
  act_pending_ = true;
  act_sent_ms_ = now_ms();
}

// vr_ is the next N(S) expected, so a value of 8 acknowledges frames 0 to 7.
void Link::send_s() {
  const auto s = encode_s(vr_);
  out_.insert(out_.end(), s.begin(), s.end());
  recv_unacked_ = 0;
}

void Link::close(const std::string &reason) {
  if (closed()) return;
  PROTO_LOG(LOG_NOTICE, "IEC104 %s: connection closed: %s", label_.c_str(), reason.c_str());
  state_ = State::Closed;
  close_reason_ = reason;
  emit(LinkEvent::Kind::Closed, {}, reason);
}

// Differs from close only in log level and wording. The first reason stays, and out_ is kept, so
// bytes queued earlier can still be drained. Callers return right after it.
void Link::fail(const std::string &reason) {
  if (closed()) return;
  PROTO_LOG(LOG_ERR, "IEC104 %s: closing the connection: %s", label_.c_str(), reason.c_str());
  state_ = State::Closed;
  close_reason_ = reason;
  emit(LinkEvent::Kind::Closed, {}, reason);
}

void Link::emit(LinkEvent::Kind kind, std::vector<uint8_t> asdu, std::string text) {
  events_.push_back(LinkEvent{kind, std::move(asdu), std::move(text)});
}

std::vector<uint8_t> Link::take_output() {
  std::vector<uint8_t> v;
  v.swap(out_);
  return v;
}

std::vector<LinkEvent> Link::take_events() {
  std::vector<LinkEvent> v;
  v.swap(events_);
  return v;
}

}  // namespace vb::iec104
