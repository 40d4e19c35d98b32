/*
 * Exercises one end of an IEC 104 link, or two joined ends, in memory: a test feeds received bytes
 * to on_bytes, collects what the link wants sent with take_output, and reads what it reports with
 * take_events. Time comes from a manual clock that is installed before any Link is built, so a
 * timer is tested by advancing the clock and then calling on_time. Taking output or events also
 * removes them, so the helpers that look at a link change what the next look returns. Most checks
 * therefore compare the exact set of frames or events since the previous look.
 */
#include "iec104/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"

namespace vb::iec104 {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = LinkEvent::Kind;

const Bytes kAsdu{0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x64, 0x00, 0x00, 0x01};

// The APDUs a link wrote since the last look.
std::vector<Apdu> frames(Link &l) {
  // A fresh parser for each call means a frame must be complete within one take_output; nothing
  // carries over to the next call.
  ApduParser p;
  p.feed(l.take_output());
  std::vector<Apdu> out;
  Apdu a;
  while (p.next(a) == ApduParser::Status::Frame) out.push_back(a);
  // The loop ends on anything but a whole frame, so bytes still buffered here are a truncated or
  // malformed frame, which would otherwise pass as "no more frames".
  EXPECT_EQ(p.buffered(), 0u) << p.error();
  return out;
}

bool is_u(const Apdu &a, UFunction f) { return a.format == Format::U && a.function == f; }

// Drains the events, so comparing the result with a one-element vector also proves that nothing
// else was reported since the last drain.
std::vector<Kind> kinds(Link &l) {
  std::vector<Kind> k;
  for (const LinkEvent &e : l.take_events()) k.push_back(e.kind);
  return k;
}

// Drains the events that precede and follow the Closed one too. Without a Closed event the result
// is empty, and a search for an expected reason in it fails.
std::string closed_reason(Link &l) {
  for (const LinkEvent &e : l.take_events())
    if (e.kind == Kind::Closed) return e.text;
  return "";
}

// A controlling and a controlled link joined back to back: pump() carries
// each side's output to the other until both are quiet.
struct Pair {
  // Both ends run on default settings: k 12, w 8, t1 15 s, t2 10 s and t3 20 s are the numbers the
  // tests count with.
  Link client{Role::Controlling, LinkSettings{}, "client"};
  Link server{Role::Controlled, LinkSettings{}, "server"};

  void pump() {
    // Input can produce a reply, so one pass may not be enough; the loop goes on until neither
    // side has anything to send. The clock stands still meanwhile, so no timer comes due in a
    // pump.
    while (client.has_output() || server.has_output()) {
      const Bytes c = client.take_output();
      server.on_bytes(c);
      const Bytes s = server.take_output();
      client.on_bytes(s);
    }
  }
  // An ASSERT that fails in here returns from start() only; the calling test is marked as failed
  // but runs on.
  void start() {
    ASSERT_TRUE(client.start_dt());
    pump();
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(server.started());
    // Drops the Started events, so that a test sees only those it causes itself.
    client.take_events();
    server.take_events();
  }
  // Lets both ends act on timers that are due, but leaves their output where it is; a test that
  // wants it delivered calls pump().
  void tick() {
    client.on_time();
    server.on_time();
  }
};

TEST(Iec104Link, StartDtOpensDataTransferBothWays) {
  ScopedManualClock clk;
  Pair p;
  EXPECT_EQ(p.client.send_asdu(kAsdu), SendResult::NotStarted);
  EXPECT_EQ(p.server.send_asdu(kAsdu), SendResult::NotStarted);
  EXPECT_FALSE(p.server.start_dt());  // only the controlling station starts
  ASSERT_TRUE(p.client.start_dt());
  EXPECT_FALSE(p.client.start_dt());  // an act awaits its con
  EXPECT_EQ(p.client.send_asdu(kAsdu), SendResult::NotStarted);
  p.pump();
  EXPECT_EQ(kinds(p.client), std::vector<Kind>{Kind::Started});
  EXPECT_EQ(kinds(p.server), std::vector<Kind>{Kind::Started});
  EXPECT_EQ(p.client.send_asdu(kAsdu), SendResult::Accepted);
  EXPECT_EQ(p.server.send_asdu(kAsdu), SendResult::Accepted);
  p.pump();
  // kinds() has already drained Started, so the single event left is the ASDU.
  const auto se = p.server.take_events();
  ASSERT_EQ(se.size(), 1u);
  EXPECT_EQ(se[0].kind, Kind::Asdu);
  EXPECT_EQ(se[0].asdu, kAsdu);
}

TEST(Iec104Link, WReceivedIFramesBringAnSFrameAtOnce) {
  ScopedManualClock clk;
  Pair p;
  p.start();
  for (int i = 0; i < 7; ++i) ASSERT_EQ(p.server.send_asdu(kAsdu), SendResult::Accepted);
  // Delivered in one direction only: the client's answer stays in its output, where frames() can
  // look at it.
  p.client.on_bytes(p.server.take_output());
  EXPECT_TRUE(frames(p.client).empty());  // 7 < w: not yet
  ASSERT_EQ(p.server.send_asdu(kAsdu), SendResult::Accepted);
  p.client.on_bytes(p.server.take_output());
  const auto out = frames(p.client);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].format, Format::S);
  // N(R) names the next frame expected: after N(S) 0 to 7 it is 8.
  EXPECT_EQ(out[0].recv_seq, 8);
  EXPECT_EQ(p.client.unacked_received(), 0);
}

TEST(Iec104Link, FewerThanWBringAnSFrameAfterT2) {
  ScopedManualClock clk;
  Pair p;
  p.start();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(p.server.send_asdu(kAsdu), SendResult::Accepted);
  p.client.on_bytes(p.server.take_output());
  // t2 is the nearest timer, 10 s after the frames came in; t3 would be due only after 20 s.
  EXPECT_EQ(p.client.next_deadline(), clk->mono_ms() + 10'000);
  clk->advance(9'999);
  p.client.on_time();
  EXPECT_TRUE(frames(p.client).empty());
  clk->advance(1);
  p.client.on_time();
  const auto out = frames(p.client);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].format, Format::S);
  EXPECT_EQ(out[0].recv_seq, 3);
  // The S-frame freed the server's window before its t1.
  p.server.on_bytes(encode_s(3));
  // frames() has already taken the client's real S-frame, so an equal one is built by hand to
  // bring the server's count from 3 back to 0.
  EXPECT_EQ(p.server.unacked_sent(), 0);
}

TEST(Iec104Link, AnIFrameSentCarriesTheAcknowledgementInsteadOfAnSFrame) {
  ScopedManualClock clk;
  Pair p;
  p.start();
  ASSERT_EQ(p.server.send_asdu(kAsdu), SendResult::Accepted);
  p.client.on_bytes(p.server.take_output());
  ASSERT_EQ(p.client.send_asdu(kAsdu), SendResult::Accepted);
  const auto out = frames(p.client);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].format, Format::I);
  EXPECT_EQ(out[0].recv_seq, 1);
  // The I-frame's N(R) 1 has settled the acknowledgement, so t2 must bring nothing. The client's
  // own I-frame is still unanswered, but its t1 needs 15 s.
  clk->advance(10'000);
  p.client.on_time();
  EXPECT_TRUE(frames(p.client).empty());
}

TEST(Iec104Link, IdleT3BringsTestFrActAndItsConKeepsTheLink) {
  ScopedManualClock clk;
  Pair p;
  p.start();
  clk->advance(19'999);
  p.tick();
  EXPECT_FALSE(p.client.has_output());
  clk->advance(1);
  // Only the client is ticked: the server's t3 is due at the same moment, and it would send a test
  // act of its own.
  p.client.on_time();
  const Bytes act = p.client.take_output();
  EXPECT_EQ(act, encode_u(UFunction::TestFrAct));
  p.server.on_bytes(act);
  const Bytes con = p.server.take_output();
  EXPECT_EQ(con, encode_u(UFunction::TestFrCon));
  p.client.on_bytes(con);
  // The client is now 35 s in, exactly t1 after its act at 20 s. The server's t3 started again
  // when that act arrived, so it is not due before 40 s.
  clk->advance(15'000);  // past t1 of the act: answered, so no close
  p.tick();
  EXPECT_FALSE(p.client.closed());
  EXPECT_FALSE(p.server.closed());
}

TEST(Iec104Link, SequenceNumbersWrapPast32767) {
  ScopedManualClock clk;
  Pair p;
  p.start();
  for (int i = 0; i < 32770; ++i) {
    ASSERT_EQ(p.client.send_asdu(kAsdu), SendResult::Accepted) << i;
    ASSERT_EQ(p.server.send_asdu(kAsdu), SendResult::Accepted) << i;
    // Pumping in every round keeps both windows from filling, as each I-frame carries an
    // acknowledgement for the other direction.
    p.pump();
    ASSERT_FALSE(p.client.closed()) << p.client.close_reason();
    ASSERT_FALSE(p.server.closed()) << p.server.close_reason();
  }
  // Sequence numbers have 15 bits, so 32770 frames end at 32770 - 32768 = 2.
  EXPECT_EQ(p.client.send_seq(), 2);
  EXPECT_EQ(p.server.recv_seq(), 2);
  EXPECT_EQ(p.server.send_seq(), 2);
  EXPECT_EQ(p.client.recv_seq(), 2);
  // The peer acknowledges after w = 8 received frames at the latest, so no more than that can be
  // outstanding once all is quiet.
  EXPECT_LE(p.client.unacked_sent(), 8);
}

TEST(Iec104Link, TheThirteenthUnacknowledgedFrameIsRefusedUntilTheSFrame) {
  ScopedManualClock clk;
  Link c(Role::Controlling, LinkSettings{}, "c");
  c.start_dt();
  c.on_bytes(encode_u(UFunction::StartDtCon));
  // The frames are never taken from the output; being accepted is enough to use up the window of k
  // = 12.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(c.send_asdu(kAsdu), SendResult::Accepted) << i;
  EXPECT_EQ(c.send_asdu(kAsdu), SendResult::WindowFull);
  EXPECT_EQ(c.can_send(), SendResult::WindowFull);
  // N(R) 1 acknowledges just N(S) 0: 11 are left outstanding, so one more send fits and the next
  // is refused again.
  c.on_bytes(encode_s(1));
  EXPECT_EQ(c.send_asdu(kAsdu), SendResult::Accepted);
  EXPECT_EQ(c.send_asdu(kAsdu), SendResult::WindowFull);
  // Thirteen frames were accepted, N(S) 0 to 12, so N(R) 13 acknowledges them all.
  c.on_bytes(encode_s(13));
  EXPECT_EQ(c.unacked_sent(), 0);
  EXPECT_FALSE(c.closed());
}

TEST(Iec104Link, T1ClosesOnAnUnansweredFrame) {
  struct Case {
    const char *what;
    // A plain function pointer, so the lambdas can't capture; they get the link and the clock as
    // arguments.
    void (*provoke)(Link &c, ManualClock &clk);
    const char *reason;
  };
  const Case cases[] = {
      {"I-frame unacknowledged",
       [](Link &c, ManualClock &) {
         c.start_dt();
         c.on_bytes(encode_u(UFunction::StartDtCon));
         c.send_asdu(kAsdu);
       },
       "I-frame N(S) 0 unacknowledged"},
      {"STARTDT act unconfirmed", [](Link &c, ManualClock &) { c.start_dt(); }, "STARTDT act unconfirmed"},
      {"STOPDT act unconfirmed",
       [](Link &c, ManualClock &) {
         c.start_dt();
         c.on_bytes(encode_u(UFunction::StartDtCon));
         c.stop_dt();
       },
       "STOPDT act unconfirmed"},
      {"TESTFR act unconfirmed",
       [](Link &c, ManualClock &clk) {
         // Without STARTDT the link is merely idle; t3 brings the test act, and t1 then counts
         // from that moment, not from the start.
         clk.advance(20'000);
         c.on_time();
         ASSERT_EQ(c.take_output(), encode_u(UFunction::TestFrAct));
       },
       "TESTFR act unconfirmed"},
  };
  for (const Case &k : cases) {
    ScopedManualClock clk;
    Link c(Role::Controlling, LinkSettings{}, "c");
    k.provoke(c, *clk);
    c.take_events();
    // One millisecond short of t1 = 15 s the link must still be open; the last one closes it.
    clk->advance(14'999);
    c.on_time();
    EXPECT_FALSE(c.closed()) << k.what << ": " << c.close_reason();
    EXPECT_LE(c.next_deadline(), clk->mono_ms() + 1) << k.what;
    clk->advance(1);
    c.on_time();
    EXPECT_TRUE(c.closed()) << k.what;
    EXPECT_NE(closed_reason(c).find(k.reason), std::string::npos) << k.what << ": " << c.close_reason();
    EXPECT_EQ(c.send_asdu(kAsdu), SendResult::Closed);
    // closed_reason() took the Closed event, so anything found here would be an extra one.
    EXPECT_TRUE(c.take_events().empty()) << "a closed link emits nothing more";
  }
}

// A link of role, started when asked, fed bytes; its close reason.
std::string close_after(Role role, bool started, const Bytes &bytes) {
  Link l(role, LinkSettings{}, "peer");
  if (started) {
    if (role == Role::Controlling) {
      l.start_dt();
      l.on_bytes(encode_u(UFunction::StartDtCon));
    } else {
      l.on_bytes(encode_u(UFunction::StartDtAct));
    }
    // With N(S) 0 outstanding only N(R) 0 and 1 are valid. That makes 2 and 5 too high, and 32767
    // one step behind 0.
    l.send_asdu(kAsdu);  // one frame outstanding: N(S) 0
  }
  l.take_events();
  l.on_bytes(bytes);
  // A link that stayed open gives an empty string, which contains none of the expected reasons, so
  // the case fails.
  return l.closed() ? closed_reason(l) : "";
}

TEST(Iec104Link, FramesThatBreakTheRulesClose) {
  struct Case {
    const char *what;
    Role role;
    bool started;
    Bytes bytes;
    // Only a part of the reason has to match, so a case can name the words that matter to it.
    const char *reason;
  };
  const Case cases[] = {
      {"S N(R) for frames never sent", Role::Controlling, true, encode_s(2), "N(R) 2 acknowledges I-frames never sent"},
      {"I N(R) for frames never sent", Role::Controlled, true, encode_i(0, 5, kAsdu), "N(R) 5 acknowledges"},
      {"N(R) behind the window", Role::Controlled, true, encode_s(32767), "N(R) 32767 acknowledges"},
      {"wrong N(S)", Role::Controlling, true, encode_i(1, 0, kAsdu), "N(S) 1 received, 0 expected"},
      {"I-frame before STARTDT", Role::Controlled, false, encode_i(0, 0, kAsdu), "while data transfer is stopped"},
      {"I-frame to an unstarted client", Role::Controlling, false, encode_i(0, 0, kAsdu), "stopped"},
      {"STARTDT act to the client", Role::Controlling, false, encode_u(UFunction::StartDtAct),
       "STARTDT act received by the controlling station"},
      {"STOPDT act to the client", Role::Controlling, true, encode_u(UFunction::StopDtAct), "STOPDT act received"},
      {"STARTDT con to the server", Role::Controlled, false, encode_u(UFunction::StartDtCon),
       "STARTDT con received by the controlled station"},
      {"STOPDT con to the server", Role::Controlled, true, encode_u(UFunction::StopDtCon), "STOPDT con received"},
      {"wrong length", Role::Controlled, true, Bytes{0x68, 0x02, 0x01, 0x00}, "bad frame: APDU length 2"},
      {"unknown U function", Role::Controlling, true, Bytes{0x68, 0x04, 0x0F, 0x00, 0x00, 0x00},
       "bad frame: unknown U-format control field"},
      {"bad start byte", Role::Controlled, false, Bytes{0x10, 0x04}, "bad frame: start byte 0x10"},
  };
  for (const Case &c : cases) {
    ScopedManualClock clk;
    const std::string why = close_after(c.role, c.started, c.bytes);
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": \"" << why << "\"";
  }
}

TEST(Iec104Link, TestFrActIsAnsweredInEveryState) {
  ScopedManualClock clk;
  for (Role role : {Role::Controlling, Role::Controlled}) {
    Link l(role, LinkSettings{}, "l");
    l.on_bytes(encode_u(UFunction::TestFrAct));
    EXPECT_EQ(l.take_output(), encode_u(UFunction::TestFrCon));
    EXPECT_FALSE(l.closed());
  }
}

TEST(Iec104Link, TheServerConfirmsStopDtOnlyWhenItsFramesAreAcknowledged) {
  ScopedManualClock clk;
  Pair p;
  p.start();
  ASSERT_EQ(p.server.send_asdu(kAsdu), SendResult::Accepted);
  ASSERT_EQ(p.server.send_asdu(kAsdu), SendResult::Accepted);
  p.server.take_output();  // the two frames are "on the wire", not yet acknowledged
  ASSERT_EQ(p.client.send_asdu(kAsdu), SendResult::Accepted);  // the server acknowledges it before its con
  // Leaves the server owing an acknowledgement for one received frame, which must go out ahead of
  // its STOPDT con.
  p.server.on_bytes(p.client.take_output());
  p.server.take_events();
  ASSERT_TRUE(p.client.stop_dt());
  EXPECT_EQ(p.client.send_asdu(kAsdu), SendResult::NotStarted);
  p.server.on_bytes(p.client.take_output());
  EXPECT_TRUE(frames(p.server).empty());
  EXPECT_EQ(p.server.send_asdu(kAsdu), SendResult::NotStarted);  // it stops sending at the act
  // N(R) 2 acknowledges both server frames, the condition the con was waiting for.
  p.server.on_bytes(encode_s(2));
  const auto out = frames(p.server);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].format, Format::S);
  EXPECT_EQ(out[0].recv_seq, 1);
  EXPECT_TRUE(is_u(out[1], UFunction::StopDtCon));
  EXPECT_EQ(kinds(p.server), std::vector<Kind>{Kind::Stopped});
}

TEST(Iec104Link, EveryStopDtConIsReportedAndStartDtMayFollow) {
  ScopedManualClock clk;
  Link c(Role::Controlling, LinkSettings{}, "c");
  ASSERT_TRUE(c.start_dt());
  c.take_output();
  c.on_bytes(encode_u(UFunction::StopDtCon));  // the outstation answers STARTDT with STOPDT con
  EXPECT_EQ(kinds(c), std::vector<Kind>{Kind::Stopped});
  EXPECT_FALSE(c.started());
  // start_dt() refuses while an act is pending, so its success shows that the STOPDT con ended the
  // earlier one.
  ASSERT_TRUE(c.start_dt());
  EXPECT_EQ(c.take_output(), encode_u(UFunction::StartDtAct));
  c.on_bytes(encode_u(UFunction::StartDtCon));
  EXPECT_EQ(kinds(c), std::vector<Kind>{Kind::Started});
  c.on_bytes(encode_u(UFunction::StopDtCon));  // unasked while started
  EXPECT_EQ(kinds(c), std::vector<Kind>{Kind::Stopped});
  EXPECT_EQ(c.send_asdu(kAsdu), SendResult::NotStarted);
  // t1 has passed since both STARTDT acts, so neither may still be timed; t3 is not yet due.
  clk->advance(15'000);
  c.on_time();
  EXPECT_FALSE(c.closed()) << c.close_reason();
}

TEST(Iec104Link, NextDeadlineIsTheEarliestTimer) {
  ScopedManualClock clk;
  Pair p;
  const uint64_t t0 = clk->mono_ms();
  EXPECT_EQ(p.server.next_deadline(), t0 + 20'000);  // t3
  p.start();
  clk->advance(1'000);
  ASSERT_EQ(p.server.send_asdu(kAsdu), SendResult::Accepted);
  // Sent at 1 s, the frame has its t1 at 16 s, ahead of t3 at 20 s.
  EXPECT_EQ(p.server.next_deadline(), t0 + 16'000);  // t1 of the frame
  p.client.on_bytes(p.server.take_output());
  EXPECT_EQ(p.client.next_deadline(), t0 + 11'000);  // t2 of the received frame
  p.client.close("stopping");
  // A closed link has no timers left; the largest value tells a caller that waits for the deadline
  // that there is none.
  EXPECT_EQ(p.client.next_deadline(), UINT64_MAX);
  EXPECT_EQ(closed_reason(p.client), "stopping");
}

TEST(Iec104Link, UnusableSettingsFallBackToTheDefaults) {
  ScopedManualClock clk;
  std::string why;
  EXPECT_TRUE(valid_settings(LinkSettings{}, why));
  LinkSettings bad;
  // The acknowledgement threshold w may not exceed the window k, which is 12 here: the sender
  // would stop at 12 frames while the receiver waited for a thirteenth.
  bad.w = 13;
  EXPECT_FALSE(valid_settings(bad, why));
  Link l(Role::Controlled, bad, "l");
  EXPECT_EQ(l.settings().w, 8);
  EXPECT_EQ(l.settings().k, 12);
}

}  // namespace
}  // namespace vb::iec104
