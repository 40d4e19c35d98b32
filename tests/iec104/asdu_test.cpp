/*
 * Checks the ASDU codec by encoding structures to octets, parsing them back and comparing, and by
 * comparing chosen messages with hand-written octets. sample and objects_of build two extreme
 * objects for a type, and the round-trip and truncation tests run them through each listed type,
 * both with one address per object and as a sequence. The remaining tests cover value conversion,
 * time checks, raw pass-through of unlisted types, mirrored replies and the limits of AsduBuilder.
 * Failures show up as a false return with a reason in err, or as an empty byte vector from the
 * helpers that build a whole message.
 */
#include "iec104/asdu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vb::iec104 {
namespace {

using Bytes = std::vector<uint8_t>;

// Each number sits at the top of its range; ms counts within the minute, so 59'999 includes the
// seconds. The weekday does not belong to the date, as 2099-12-31 is a Thursday (4), yet valid()
// accepts this time: neither a mismatched weekday nor the invalid flag makes it fail.
Cp56Time sample_time() {
  Cp56Time t;
  t.ms = 59'999;
  t.minute = 59;
  t.hour = 23;
  t.day = 31;
  t.weekday = 7;
  t.month = 12;
  t.year = 99;
  t.invalid = true;
  t.summer = true;
  return t;
}

// Two objects of type, with every field the type carries set away from its default.
std::vector<InfoObject> objects_of(uint8_t type) {
  InfoObject a, b;
  // The addresses are consecutive, so the same pair can also be sent as a sequence, where only the
  // first address is written. The second one is the last that fits in 24 bits.
  a.ioa = 0xFFFFFE;
  b.ioa = 0xFFFFFF;
  switch (type) {
    case M_SP_NA_1:
    case M_SP_TB_1:
      a.on = true;
      a.quality = kQualityBlocked | kQualityInvalid;
      b.quality = kQualitySubstituted | kQualityNotTopical;
      break;
    case M_DP_NA_1:
    case C_DC_NA_1:
      a.dpi = 2;
      b.dpi = 3;
      break;
    case M_ME_NA_1:
    case M_ME_NB_1:
    case M_ME_TE_1:
    case C_SE_NA_1:
    case C_SE_NB_1:
      a.value = -32768;
      b.value = 32767;
      break;
    case M_ME_NC_1:
    case M_ME_TF_1:
    case C_SE_NC_1:
      a.fvalue = -1.5e-38f;
      b.fvalue = 3.4e38f;
      break;
    case M_IT_NA_1:
      a.counter = std::numeric_limits<int32_t>::min();
      // The sequence number shares its octet with the three flags and has five bits, so 31 fills
      // it and any overlap with a flag would show in the round trip.
      a.seq = 31;
      a.quality = kCounterCarry | kCounterAdjusted | kCounterInvalid;
      b.counter = 123456789;
      break;
    default: break;
  }
  switch (type) {
    case M_ME_NA_1:
    case M_ME_NB_1:
    case M_ME_NC_1:
    case M_ME_TE_1:
    case M_ME_TF_1:
      a.quality = kQualityOverflow | kQualityInvalid;
      b.quality = kQualityBlocked;
      break;
    case C_SC_NA_1:
    case C_DC_NA_1:
      // A double command carries its state in dpi, so on must keep its default there; set to true,
      // it would be lost in encoding and the parsed object would differ from the input.
      a.on = type == C_SC_NA_1;
      a.qualifier = 31;
      a.select = true;
      b.qualifier = 1;
      break;
    case C_SE_NA_1:
    case C_SE_NB_1:
    case C_SE_NC_1:
      // Set-points have a seven-bit qualifier beside the select bit, where the single and double
      // commands above have five bits. With select set as well, the highest values show whether
      // the two run into each other.
      a.qualifier = 127;
      a.select = true;
      break;
    case M_EI_NA_1:
    case C_IC_NA_1:
    case C_CI_NA_1:
      a.qualifier = 0xFF;
      b.qualifier = kQoiStation;
      break;
    default: break;
  }
  if (type == M_SP_TB_1 || type == M_ME_TE_1 || type == M_ME_TF_1 || type == C_CS_NA_1) {
    a.time = sample_time();
    b.time = Cp56Time::from_epoch_ms(1'767'225'600'000);
  }
  return {a, b};
}

const uint8_t kAllTypes[] = {M_SP_NA_1, M_DP_NA_1, M_ME_NA_1, M_ME_NB_1, M_ME_NC_1, M_IT_NA_1,
                             M_SP_TB_1, M_ME_TE_1, M_ME_TF_1, C_SC_NA_1, C_DC_NA_1, C_SE_NA_1,
                             C_SE_NB_1, C_SE_NC_1, M_EI_NA_1, C_IC_NA_1, C_CI_NA_1, C_CS_NA_1};

Asdu sample(uint8_t type, bool sequence) {
  Asdu a;
  a.type = type;
  a.sequence = sequence;
  // 63 fills the six bits of the cause, and the negative and test flags take the other two bits of
  // the same octet, so it goes out as 0xFF.
  a.cause = 63;
  a.negative = true;
  a.test = true;
  a.originator = 0xAB;
  a.common_address = 0xFFFF;
  a.objects = objects_of(type);
  return a;
}

TEST(Iec104Asdu, EveryTypeRoundTripsInBothForms) {
  for (uint8_t type : kAllTypes) {
    ASSERT_TRUE(known_type(type)) << int(type);
    for (bool sq : {false, true}) {
      const Asdu in = sample(type, sq);
      Bytes bytes;
      std::string err;
      ASSERT_TRUE(encode_asdu(in, bytes, err)) << type_name(type) << ": " << err;
      const std::size_t e = element_size(type);
      // The header takes 6 octets. A sequence writes one 3-octet address for both elements, the
      // other form one address each: for a float with quality, where e is 5, that makes 19 against
      // 22.
      EXPECT_EQ(bytes.size(), sq ? 6 + 3 + 2 * e : 6 + 2 * (3 + e)) << type_name(type);
      Asdu out;
      ASSERT_TRUE(parse_asdu(bytes, out, err)) << type_name(type) << ": " << err;
      // Whole structures are compared, so a field that the type does not carry has to come back
      // with its default value.
      EXPECT_EQ(out, in) << type_name(type) << " SQ=" << sq;
    }
  }
}

TEST(Iec104Asdu, EncodingIsTheStandardOctets) {
  struct Case {
    const char *what;
    Bytes got;
    Bytes want;
  };
  // As octets: 30250 ms is 0x762A, written 2A 76; minute 45 is 2D and hour 13 is 0D; day 15 with
  // weekday 7 in the top three bits is 0F | E0 = EF; then month 03 and year 26 as 1A.
  Cp56Time t = Cp56Time::from_epoch_ms(1'773'582'330'250);  // 2026-03-15 13:45:30.250 UTC, a Sunday
  Asdu me;
  me.type = M_ME_TF_1;
  me.cause = kCotSpontaneous;
  me.common_address = 0x0102;
  InfoObject o;
  o.ioa = 0x030405;
  o.fvalue = 12.5f;
  o.quality = kQualityOverflow;
  o.time = t;
  me.objects = {o};
  Bytes me_bytes;
  std::string err;
  ASSERT_TRUE(encode_asdu(me, me_bytes, err)) << err;
  Asdu it;
  it.type = M_IT_NA_1;
  it.cause = kCotRequestedByGeneralCounter;
  it.common_address = 1;
  InfoObject c;
  c.ioa = 7;
  // Four different octets make the byte order visible: they go out as 04 03 02 01. The octet after
  // them joins the carry flag 0x20 and sequence number 5 into 0x25.
  c.counter = 0x01020304;
  c.seq = 5;
  c.quality = kCounterCarry;
  it.objects = {c};
  Bytes it_bytes;
  ASSERT_TRUE(encode_asdu(it, it_bytes, err)) << err;
  const Case cases[] = {
      {"general interrogation", interrogation(1), {0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}},
      {"counter interrogation", counter_interrogation(2), {0x65, 0x01, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x05}},
      {"single command on", single_command(1, 100, true), {0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x64, 0x00, 0x00, 0x01}},
      {"scaled set-point", setpoint_scaled(1, 0x010203, -2),
       {0x31, 0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0x00}},
      {"float set-point", setpoint_float(2, 5, 12.5f),
       {0x32, 0x01, 0x06, 0x00, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x48, 0x41, 0x00}},
      {"normalised set-point", setpoint_normalised(1, 1, -0.5),
       {0x30, 0x01, 0x06, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0xC0, 0x00}},
      {"clock synchronisation", clock_sync(1, t),
       {0x67, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x76, 0x2D, 0x0D, 0xEF, 0x03, 0x1A}},
      {"float with time", me_bytes,
       {0x24, 0x01, 0x03, 0x00, 0x02, 0x01, 0x05, 0x04, 0x03, 0x00, 0x00, 0x48, 0x41, 0x01, 0x2A, 0x76, 0x2D, 0x0D,
        0xEF, 0x03, 0x1A}},
      {"integrated totals", it_bytes,
       {0x0F, 0x01, 0x25, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x25}},
  };
  for (const Case &k : cases) EXPECT_EQ(k.got, k.want) << k.what;
}

TEST(Iec104Asdu, NormalisedValuesAtTheirEdges) {
  struct Case {
    double v;
    std::optional<int16_t> raw;
  };
  // The raw value is v * 32768. The range is tested before rounding: -1.0000001 would round to
  // -32768 and still has to be refused. At the upper end 1.0 - 0.5 / 32768 lies halfway to 32768,
  // which an int16_t cannot hold.
  const Case cases[] = {
      {-1.0, -32768},
      {1.0 - 1.0 / 32768, 32767},
      {0.0, 0},
      {0.5, 16384},
      {1.6 / 32768, 2},     // rounds to nearest
      {1.4 / 32768, 1},
      {-1.5 / 32768, -2},   // halves away from zero
      {1.0, std::nullopt},  // above 1 - 2^-15
      {1.0 - 0.5 / 32768, std::nullopt},
      {-1.0000001, std::nullopt},
      {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(normalised_from_double(c.v), c.raw) << c.v;
  EXPECT_EQ(normalised_to_double(-32768), -1.0);
  EXPECT_EQ(normalised_to_double(32767), 1.0 - 1.0 / 32768);
  EXPECT_EQ(normalised_to_double(16384), 0.5);
  EXPECT_TRUE(setpoint_normalised(1, 1, 1.0).empty());
}

TEST(Iec104Asdu, Cp56TimeRoundTripsAndChecksItsFields) {
  // The first and last rows are the two ends of the century that a two-digit year can express
  // here. The middle rows stand on the last millisecond of 28 and 29 February in a leap year,
  // where a day count that is off by one would show.
  const struct {
    int64_t ms;
    uint8_t day, weekday;
  } times[] = {
      {946'684'800'000, 1, 6},    // 2000-01-01 00:00:00.000, a Saturday
      {1'709'164'799'999, 28, 3},  // 2024-02-28 23:59:59.999, a Wednesday
      {1'709'251'199'999, 29, 4},  // 2024-02-29 23:59:59.999, a Thursday
      {4'102'444'799'999, 31, 4},  // 2099-12-31 23:59:59.999, a Thursday
  };
  for (const auto &c : times) {
    const Cp56Time t = Cp56Time::from_epoch_ms(c.ms);
    EXPECT_TRUE(t.valid()) << c.ms;
    EXPECT_EQ(t.day, c.day) << c.ms;
    EXPECT_EQ(t.weekday, c.weekday) << c.ms;
    EXPECT_EQ(t.to_epoch_ms(), c.ms);
    Bytes b = clock_sync(1, t);
    Asdu a;
    std::string err;
    ASSERT_TRUE(parse_asdu(b, a, err)) << err;
    EXPECT_EQ(a.objects.at(0).time, t);
  }
  Cp56Time bad = sample_time();
  EXPECT_TRUE(bad.valid());
  bad.ms = 60'000;
  EXPECT_FALSE(bad.valid());
  bad = sample_time();
  // Day 30 is within the general range of days, so this fails only if the length of the month is
  // checked too.
  bad.month = 2;
  bad.day = 30;
  EXPECT_FALSE(bad.valid());
  EXPECT_EQ(bad.to_epoch_ms(), std::nullopt);
  bad = sample_time();
  bad.month = 13;
  EXPECT_FALSE(bad.valid());
}

TEST(Iec104Asdu, TruncatedOrMiscountedAsdusAreRefused) {
  for (uint8_t type : kAllTypes) {
    for (bool sq : {false, true}) {
      Bytes good;
      std::string err;
      ASSERT_TRUE(encode_asdu(sample(type, sq), good, err)) << err;
      Asdu out;
      // Each shorter prefix is tried, the empty one included, so a cut inside the header, an
      // address or an element has to be noticed.
      for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(parse_asdu(std::span<const uint8_t>(good.data(), n), out, err))
            << type_name(type) << " cut to " << n;
      }
      Bytes longer = good;
      longer.push_back(0);
      EXPECT_FALSE(parse_asdu(longer, out, err)) << type_name(type) << " with a trailing byte";
      Bytes more = good;
      // The count is in the low seven bits and the sequence flag in bit 7. Adding 1 turns 0x02
      // into 0x03 or 0x82 into 0x83, so the flag stays as it was.
      more[1] = static_cast<uint8_t>(more[1] + 1);  // one object more than the bytes hold
      EXPECT_FALSE(parse_asdu(more, out, err)) << type_name(type);
      EXPECT_NE(err.find("expected"), std::string::npos) << err;
      Bytes none = good;
      none[1] &= 0x80;
      EXPECT_FALSE(parse_asdu(none, out, err)) << type_name(type) << " without objects";
    }
  }
  // A sequence running past the last IOA.
  Bytes seq{M_SP_NA_1, 0x82, 0x03, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x00};
  Asdu out;
  std::string err;
  EXPECT_FALSE(parse_asdu(seq, out, err));
  EXPECT_NE(err.find("passes 16777215"), std::string::npos) << err;
}

TEST(Iec104Asdu, OtherTypesKeepTheirRawObjects) {
  const Bytes in{58, 0x01, 0x06, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7};  // C_SC_TA_1
  Asdu a;
  std::string err;
  ASSERT_TRUE(parse_asdu(in, a, err)) << err;
  EXPECT_FALSE(known_type(a.type));
  EXPECT_EQ(a.count(), 1);
  // Without a known element size the codec cannot split the objects, so it keeps everything after
  // the 6 header octets, and encoding puts the same bytes back.
  EXPECT_EQ(a.raw_objects, Bytes(in.begin() + 6, in.end()));
  Bytes out;
  ASSERT_TRUE(encode_asdu(a, out, err)) << err;
  EXPECT_EQ(out, in);
  EXPECT_STREQ(type_name(58), "unknown");
}

TEST(Iec104Asdu, MirrorSetsTheCauseAndNegativeFlagOnly) {
  const Bytes in{58, 0x01, 0x86, 0x07, 0x01, 0x00, 0x10, 0x00, 0x00, 0x01};  // test bit, originator 7
  const Bytes out = mirror(in, kCotUnknownType, true);
  Bytes want = in;
  // Test flag, negative flag and cause share this octet: 0x86 becomes 0xEC. The test flag
  // survives, and the second call below shows that passing false clears a negative flag that was
  // set.
  want[2] = 0x80 | 0x40 | 44;
  EXPECT_EQ(out, want);
  EXPECT_EQ(mirror(out, kCotActivationCon, false)[2], 0x80 | 7);
  // Three bytes are less than a header, and cause 64 needs a seventh bit; both give an empty
  // result.
  EXPECT_TRUE(mirror(Bytes{1, 2, 3}, 7, false).empty());
  EXPECT_TRUE(mirror(in, 64, false).empty());
}

TEST(Iec104Asdu, EncodersRefuseWhatTheFormatCannotCarry) {
  struct Case {
    const char *what;
    Asdu asdu;
    const char *reason;
  };
  auto many = [](uint8_t type, int n, bool sq) {
    Asdu a;
    a.type = type;
    a.sequence = sq;
    for (int i = 0; i < n; ++i) {
      InfoObject o;
      o.ioa = static_cast<uint32_t>(i + 1);
      a.objects.push_back(o);
    }
    return a;
  };
  Asdu nan_sp = many(C_SE_NC_1, 1, false);
  nan_sp.objects[0].fvalue = std::numeric_limits<float>::quiet_NaN();
  Asdu big_ioa = many(M_SP_NA_1, 1, false);
  big_ioa.objects[0].ioa = 0x1000000;
  Asdu gap = many(M_SP_NA_1, 3, true);
  gap.objects[2].ioa = 9;
  Asdu cause = many(M_SP_NA_1, 1, false);
  cause.cause = 64;
  Asdu raw;
  raw.type = 200;
  raw.raw_count = 1;
  raw.raw_objects.assign(244, 0);
  // Several limits are tested apart. 31 floats need 6 + 31 * 8 = 254 octets, more than the 249
  // allowed, while 128 single points in sequence need only 137 and fail on the seven-bit count.
  // The raw case is 6 + 244 = 250 octets, one too many.
  const Case cases[] = {
      {"31 floats", many(M_ME_NC_1, 31, false), "passes 249"},
      {"128 single points in sequence", many(M_SP_NA_1, 128, true), "outside 0..127"},
      {"no object", many(M_SP_NA_1, 0, false), "without information object"},
      {"NaN set-point", nan_sp, "not a finite number"},
      {"IOA above 24 bits", big_ioa, "above 16777215"},
      {"broken sequence", gap, "breaks the sequence"},
      {"cause 64", cause, "above 63"},
      {"raw objects past 249", raw, "passes 249"},
  };
  for (const Case &c : cases) {
    Bytes out;
    std::string err;
    EXPECT_FALSE(encode_asdu(c.asdu, out, err)) << c.what;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
  }
  Bytes out;
  std::string err;
  EXPECT_TRUE(encode_asdu(many(M_ME_NC_1, 30, false), out, err)) << err;
  EXPECT_EQ(out.size(), 246u);
  EXPECT_TRUE(setpoint_float(1, 1, std::numeric_limits<float>::infinity()).empty());
}

TEST(Iec104Asdu, BuilderStopsAtTheLastObjectThatFits) {
  AsduBuilder b(M_ME_NC_1, kCotInterrogatedByStation, 3);
  InfoObject o;
  int added = 0;
  for (o.ioa = 1; b.add(o); ++o.ioa) ++added;
  EXPECT_EQ(added, 30);  // 6 + 30 * 8 = 246; one more would be 254
  EXPECT_LE(b.size(), kMaxAsduSize);
  const Bytes bytes = b.take();
  EXPECT_EQ(bytes.size(), 246u);
  EXPECT_TRUE(b.empty());
  Asdu a;
  std::string err;
  ASSERT_TRUE(parse_asdu(bytes, a, err)) << err;
  EXPECT_EQ(a.count(), 30);
  EXPECT_EQ(a.cause, kCotInterrogatedByStation);
  EXPECT_EQ(a.common_address, 3);

  AsduBuilder s(M_SP_NA_1, kCotSpontaneous, 1, 0, true);
  o.ioa = 10;
  EXPECT_TRUE(s.add(o));
  // Only 11 may follow 10. The refused add must leave the builder as it was, since the loop below
  // goes on from 11.
  o.ioa = 12;
  EXPECT_FALSE(s.add(o)) << "a sequence takes only the next IOA";
  for (o.ioa = 11; s.add(o); ++o.ioa) {
  }
  // Here the count is the limit and not the size: addresses 10 to 136 make 127 objects in 6 + 3 +
  // 127 = 136 octets.
  EXPECT_EQ(s.count(), kMaxObjects);
  // The builder needs the element layout of its type, so for type 58 it takes no object and has
  // nothing to hand out.
  AsduBuilder u(58, kCotActivation, 1);
  EXPECT_FALSE(u.add(o));
  EXPECT_TRUE(u.take().empty());
}

}  // namespace
}  // namespace vb::iec104
