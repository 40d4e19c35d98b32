/*
 * Converts between Asdu records and their octets, led by a table that gives the element size of
 * each known type. Parsing reads the header, demands the exact length this size implies and then
 * decodes object by object; encoding makes all its checks before it writes. Types not in the table
 * travel as raw bytes with their count. AsduBuilder gathers objects under the encoder's limits
 * until take() encodes them, and the ready-made commands wrap one object and return an empty
 * vector when it is refused.
 */
#include "iec104/asdu.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace vb::iec104 {

namespace {

// element is the size of one object without its address, time tag included.
struct TypeInfo {
  uint8_t type;
  std::size_t element;
  const char *name;
};

// The sizes must match what put_element writes and get_element reads, since parsing steps through
// the objects by them. M_ME_TF_1 has 12: a 4-byte float, 1 quality octet and 7 of time. A new type
// needs a row here and a case in both functions.
constexpr TypeInfo kTypes[] = {
    {M_SP_NA_1, 1, "M_SP_NA_1"},  {M_DP_NA_1, 1, "M_DP_NA_1"},  {M_ME_NA_1, 3, "M_ME_NA_1"},
    {M_ME_NB_1, 3, "M_ME_NB_1"},  {M_ME_NC_1, 5, "M_ME_NC_1"},  {M_IT_NA_1, 5, "M_IT_NA_1"},
    {M_SP_TB_1, 8, "M_SP_TB_1"},  {M_ME_TE_1, 10, "M_ME_TE_1"}, {M_ME_TF_1, 12, "M_ME_TF_1"},
    {C_SC_NA_1, 1, "C_SC_NA_1"},  {C_DC_NA_1, 1, "C_DC_NA_1"},  {C_SE_NA_1, 3, "C_SE_NA_1"},
    {C_SE_NB_1, 3, "C_SE_NB_1"},  {C_SE_NC_1, 5, "C_SE_NC_1"},  {M_EI_NA_1, 1, "M_EI_NA_1"},
    {C_IC_NA_1, 1, "C_IC_NA_1"},  {C_CI_NA_1, 1, "C_CI_NA_1"},  {C_CS_NA_1, 7, "C_CS_NA_1"},
};

const TypeInfo *type_info(uint8_t type) {
  for (const TypeInfo &t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

constexpr uint8_t kSelect = 0x80;  // S/E of SCO, DCO and QOS

// Bytes of an ASDU of count objects of element size e.
std::size_t asdu_size(std::size_t e, std::size_t count, bool sequence) {
  // Without this, an empty sequence would be counted with an address it does not have.
  if (count == 0) return kAsduHeaderSize;
  // A sequence carries one address for all its objects. Three 5-byte elements take 3 + 15 = 18
  // bytes after the header as a sequence, but 3 * 8 = 24 with an address each.
  return kAsduHeaderSize + (sequence ? kIoaSize + count * e : count * (kIoaSize + e));
}

// The low octet goes first; the wider writers below build on this order.
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put24(std::vector<uint8_t> &v, uint32_t x) {
  put16(v, static_cast<uint16_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 16));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
  put16(v, static_cast<uint16_t>(x));
  put16(v, static_cast<uint16_t>(x >> 16));
}
// memcpy takes over the float's bit pattern without a numeric conversion and without breaking the
// aliasing rules.
void put_float(std::vector<uint8_t> &v, float f) {
  uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  put32(v, x);
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get24(const uint8_t *p) { return get16(p) | (static_cast<uint32_t>(p[2]) << 16); }
uint32_t get32(const uint8_t *p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }
float get_float(const uint8_t *p) {
  const uint32_t x = get32(p);
  float f;
  std::memcpy(&f, &x, sizeof f);
  return f;
}

// Several fields share an octet with a flag or with each other, and the masks keep one from
// spilling into the next. Day 15 with weekday 3 becomes 15 | 96 = 0x6F. Seconds have no octet of
// their own: they are part of ms, 0 to 59999.
void put_time(std::vector<uint8_t> &v, const Cp56Time &t) {
  put16(v, t.ms);
  v.push_back(static_cast<uint8_t>((t.minute & 0x3F) | (t.invalid ? 0x80 : 0)));
  v.push_back(static_cast<uint8_t>((t.hour & 0x1F) | (t.summer ? 0x80 : 0)));
  v.push_back(static_cast<uint8_t>((t.day & 0x1F) | ((t.weekday & 0x07) << 5)));
  v.push_back(static_cast<uint8_t>(t.month & 0x0F));
  v.push_back(static_cast<uint8_t>(t.year & 0x7F));
}

// Only splits the octets and drops the reserved bits. Whether the result is a real date is for
// Cp56Time::valid() to tell.
Cp56Time get_time(const uint8_t *p) {
  Cp56Time t;
  t.ms = get16(p);
  t.minute = p[2] & 0x3F;
  t.invalid = (p[2] & 0x80) != 0;
  t.hour = p[3] & 0x1F;
  t.summer = (p[3] & 0x80) != 0;
  t.day = p[4] & 0x1F;
  t.weekday = static_cast<uint8_t>(p[4] >> 5);
  t.month = p[5] & 0x0F;
  t.year = p[6] & 0x7F;
  return t;
}

// The state takes bits 0 and 1, the qualifier bits 2 to 6 and select bit 7: "on" with qualifier 1
// and select gives 1 | 4 | 0x80 = 0x85.
uint8_t command_octet(const InfoObject &o, uint8_t state) {
  return static_cast<uint8_t>(state | ((o.qualifier & 0x1F) << 2) | (o.select ? kSelect : 0));
}
uint8_t qos_octet(const InfoObject &o) { return static_cast<uint8_t>((o.qualifier & 0x7F) | (o.select ? kSelect : 0)); }

// Must append exactly the number of bytes kTypes gives for the type, as the encoder has checked
// the ASDU's size with that figure.
void put_element(std::vector<uint8_t> &v, uint8_t type, const InfoObject &o) {
  switch (type) {
    case M_SP_NA_1:
    case M_SP_TB_1:
      // The quality mask differs by type because the low bits have other uses: here they hold the
      // state, in a counter the 5-bit sequence number. Measured values have a separate quality
      // octet, so bit 0, the overflow flag, is kept there.
      v.push_back(static_cast<uint8_t>((o.on ? 1 : 0) | (o.quality & 0xF0)));
      if (type == M_SP_TB_1) put_time(v, o.time);
      break;
    case M_DP_NA_1: v.push_back(static_cast<uint8_t>((o.dpi & 0x03) | (o.quality & 0xF0))); break;
    case M_ME_NA_1:
    case M_ME_NB_1:
    case M_ME_TE_1:
      // The cast keeps the two's complement pattern, so -2 goes out as FE FF.
      put16(v, static_cast<uint16_t>(o.value));
      v.push_back(o.quality & 0xF1);
      if (type == M_ME_TE_1) put_time(v, o.time);
      break;
    case M_ME_NC_1:
    case M_ME_TF_1:
      put_float(v, o.fvalue);
      v.push_back(o.quality & 0xF1);
      if (type == M_ME_TF_1) put_time(v, o.time);
      break;
    case M_IT_NA_1:
      put32(v, static_cast<uint32_t>(o.counter));
      v.push_back(static_cast<uint8_t>((o.seq & 0x1F) | (o.quality & 0xE0)));
      break;
    case C_SC_NA_1: v.push_back(command_octet(o, o.on ? 1 : 0)); break;
    case C_DC_NA_1: v.push_back(command_octet(o, o.dpi & 0x03)); break;
    case C_SE_NA_1:
    case C_SE_NB_1:
      put16(v, static_cast<uint16_t>(o.value));
      v.push_back(qos_octet(o));
      break;
    case C_SE_NC_1:
      put_float(v, o.fvalue);
      v.push_back(qos_octet(o));
      break;
    case M_EI_NA_1:
    case C_IC_NA_1:
    case C_CI_NA_1: v.push_back(o.qualifier); break;
    case C_CS_NA_1: put_time(v, o.time); break;
    default: break;
  }
}

// Reads as many bytes at p as kTypes gives for the type; parse_asdu has checked the total length
// before it calls. Fields the type does not carry keep their defaults, and the address is left to
// the caller.
InfoObject get_element(uint8_t type, const uint8_t *p) {
  InfoObject o;
  switch (type) {
    case M_SP_NA_1:
    case M_SP_TB_1:
      o.on = (p[0] & 0x01) != 0;
      o.quality = p[0] & 0xF0;
      if (type == M_SP_TB_1) o.time = get_time(p + 1);
      break;
    case M_DP_NA_1:
      o.dpi = p[0] & 0x03;
      o.quality = p[0] & 0xF0;
      break;
    case M_ME_NA_1:
    case M_ME_NB_1:
    case M_ME_TE_1:
      // Going through int16_t brings the sign back: FE FF is read as 65534 and becomes -2.
      o.value = static_cast<int16_t>(get16(p));
      o.quality = p[2] & 0xF1;
      if (type == M_ME_TE_1) o.time = get_time(p + 3);
      break;
    case M_ME_NC_1:
    case M_ME_TF_1:
      o.fvalue = get_float(p);
      o.quality = p[4] & 0xF1;
      if (type == M_ME_TF_1) o.time = get_time(p + 5);
      break;
    case M_IT_NA_1:
      o.counter = static_cast<int32_t>(get32(p));
      o.seq = p[4] & 0x1F;
      o.quality = p[4] & 0xE0;
      break;
    case C_SC_NA_1:
    case C_DC_NA_1:
      if (type == C_SC_NA_1)
        o.on = (p[0] & 0x01) != 0;
      else
        o.dpi = p[0] & 0x03;
      o.qualifier = (p[0] >> 2) & 0x1F;
      o.select = (p[0] & kSelect) != 0;
      break;
    case C_SE_NA_1:
    case C_SE_NB_1:
      o.value = static_cast<int16_t>(get16(p));
      o.qualifier = p[2] & 0x7F;
      o.select = (p[2] & kSelect) != 0;
      break;
    case C_SE_NC_1:
      o.fvalue = get_float(p);
      o.qualifier = p[4] & 0x7F;
      o.select = (p[4] & kSelect) != 0;
      break;
    case M_EI_NA_1:
    case C_IC_NA_1:
    case C_CI_NA_1: o.qualifier = p[0]; break;
    case C_CS_NA_1: o.time = get_time(p); break;
    default: break;
  }
  return o;
}

// Why obj cannot go into an ASDU of type ("" when it can).
std::string object_refusal(uint8_t type, const InfoObject &obj) {
  // put24 would cut off the higher bits and so address another object.
  if (obj.ioa > kMaxIoa) return "IOA " + std::to_string(obj.ioa) + " above 16777215";
  // Only set-points are held to finite numbers; a measured float may be NaN or infinite.
  if (type == C_SE_NC_1 && !std::isfinite(obj.fvalue)) return "set-point value is not a finite number";
  return {};
}

// Drops the reason for a refusal, so callers of the ready-made commands see only an empty vector.
std::vector<uint8_t> encode_or_empty(const Asdu &a) {
  std::vector<uint8_t> out;
  std::string why;
  if (!encode_asdu(a, out, why)) return {};
  return out;
}

Asdu one_object(uint8_t type, uint8_t cause, uint16_t common_address, const InfoObject &o) {
  Asdu a;
  a.type = type;
  a.cause = cause;
  a.common_address = common_address;
  a.objects.push_back(o);
  return a;
}

// A command of one object at ioa with qualifier (QU or QL), cause activation.
std::vector<uint8_t> command(uint8_t type, uint16_t common_address, uint32_t ioa, InfoObject o, uint8_t qualifier) {
  // o is a copy, so filling in the address and qualifier does not touch the caller's object.
  o.ioa = ioa;
  o.qualifier = qualifier;
  return encode_or_empty(one_object(type, kCotActivation, common_address, o));
}

}  // namespace

bool known_type(uint8_t type) { return type_info(type) != nullptr; }

// Gives 0 for a type not in the table, which no known type has.
std::size_t element_size(uint8_t type) {
  const TypeInfo *t = type_info(type);
  return t ? t->element : 0;
}

const char *type_name(uint8_t type) {
  const TypeInfo *t = type_info(type);
  return t ? t->name : "unknown";
}

const char *cause_name(uint8_t cause) {
  switch (cause) {
    case kCotPeriodic: return "periodic";
    case kCotBackground: return "background scan";
    case kCotSpontaneous: return "spontaneous";
    case kCotInitialised: return "initialised";
    case kCotRequest: return "request";
    case kCotActivation: return "activation";
    case kCotActivationCon: return "activation confirmation";
    case kCotDeactivation: return "deactivation";
    case kCotDeactivationCon: return "deactivation confirmation";
    case kCotActivationTermination: return "activation termination";
    case 11: return "return information, remote command";
    case 12: return "return information, local command";
    case 13: return "file transfer";
    case kCotInterrogatedByStation: return "interrogated by station";
    case kCotRequestedByGeneralCounter: return "requested by general counter request";
    case kCotUnknownType: return "unknown type identification";
    case kCotUnknownCause: return "unknown cause of transmission";
    case kCotUnknownCommonAddress: return "unknown common address";
    case kCotUnknownIoa: return "unknown information object address";
    default: break;
  }
  // The switch has already answered for the station-wide and general requests, so these ranges
  // hold only the group numbers that follow them.
  if (cause > kCotInterrogatedByStation && cause <= 36) return "interrogated by group";
  if (cause > kCotRequestedByGeneralCounter && cause <= 41) return "requested by group counter request";
  return "unknown";
}

// ---- CP56Time2a ------------------------------------------------------------

Cp56Time Cp56Time::from_epoch_ms(int64_t epoch_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> tp{milliseconds(epoch_ms)};
  // floor, unlike truncation, keeps the time within the day positive before 1970 too: -1 ms falls
  // on 1969-12-31 with 86399999 ms, which gives 23:59 and 59999 ms.
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  const int64_t in_day = (tp - day).count();
  Cp56Time t;
  t.hour = static_cast<uint8_t>(in_day / 3'600'000);
  t.minute = static_cast<uint8_t>(in_day / 60'000 % 60);
  // The remainder of the minute holds seconds and milliseconds together: 12:34:56.789 gives 56789.
  t.ms = static_cast<uint16_t>(in_day % 60'000);
  t.day = static_cast<uint8_t>(static_cast<unsigned>(ymd.day()));
  t.month = static_cast<uint8_t>(static_cast<unsigned>(ymd.month()));
  // The second % 100 is needed because a remainder in C++ takes the sign of the dividend: 1969
  // gives -31, then 69.
  t.year = static_cast<uint8_t>(((static_cast<int>(ymd.year()) - 2000) % 100 + 100) % 100);
  // ISO numbering, Monday 1 to Sunday 7.
  t.weekday = static_cast<uint8_t>(std::chrono::weekday(day).iso_encoding());
  return t;
}

// Checks ranges and the calendar, so 30 February, day 0 and month 0 fail. Weekday 0 passes, and
// the weekday is not compared with the date. The invalid flag plays no part here.
bool Cp56Time::valid() const {
  using namespace std::chrono;
  if (ms > 59'999 || minute > 59 || hour > 23 || year > 99 || weekday > 7) return false;
  const year_month_day ymd{std::chrono::year(2000 + year), std::chrono::month(month), std::chrono::day(day)};
  return ymd.ok();
}

// Takes the fields as UTC and the year as 2000 to 2099, so only times in that span come back
// unchanged from from_epoch_ms. The summer flag does not shift the result.
std::optional<int64_t> Cp56Time::to_epoch_ms() const {
  using namespace std::chrono;
  if (!valid()) return std::nullopt;
  const sys_days d{year_month_day{std::chrono::year(2000 + year), std::chrono::month(month), std::chrono::day(day)}};
  const milliseconds since = d.time_since_epoch() + hours(hour) + minutes(minute) + milliseconds(ms);
  return since.count();
}

// ---- normalised values -----------------------------------------------------

double normalised_to_double(int16_t raw) { return raw / 32768.0; }

// The negated form also refuses NaN, for which both comparisons are false. The upper limit is
// 32767/32768, because 1.0 would need 32768, one more than an int16_t holds. 0.5 gives 16384, and
// -1.0 gives -32768.
std::optional<int16_t> normalised_from_double(double v) {
  if (!(v >= -1.0 && v <= 1.0 - 1.0 / 32768.0)) return std::nullopt;
  return static_cast<int16_t>(std::lround(v * 32768.0));
}

// ---- ASDU ------------------------------------------------------------------

bool parse_asdu(std::span<const uint8_t> b, Asdu &out, std::string &error) {
  if (b.size() < kAsduHeaderSize) {
    error = "ASDU of " + std::to_string(b.size()) + " bytes is shorter than its header";
    return false;
  }
  // Decoding goes into a local record, so out stays untouched when the ASDU is refused.
  Asdu a;
  a.type = b[0];
  // The top bit of this octet is the sequence flag and the rest the count: 0x83 means three
  // objects in sequence.
  a.sequence = (b[1] & 0x80) != 0;
  const std::size_t count = b[1] & 0x7F;
  a.cause = b[2] & 0x3F;
  a.negative = (b[2] & 0x40) != 0;
  a.test = (b[2] & 0x80) != 0;
  a.originator = b[3];
  a.common_address = get16(&b[4]);
  const TypeInfo *t = type_info(a.type);
  // Without an element size neither the length nor the objects can be checked, so the rest is kept
  // as it came and the call succeeds. encode_asdu can write such a record out again from raw_count
  // and raw_objects.
  if (t == nullptr) {
    a.raw_count = static_cast<int>(count);
    a.raw_objects.assign(b.begin() + kAsduHeaderSize, b.end());
    out = std::move(a);
    return true;
  }
  if (count == 0) {
    error = std::string(t->name) + " ASDU without information object";
    return false;
  }
  const std::size_t expected = asdu_size(t->element, count, a.sequence);
  // This exact match is what keeps every read in the loop below inside the buffer.
  if (b.size() != expected) {
    error = std::string(t->name) + " ASDU of " + std::to_string(b.size()) + " bytes, " + std::to_string(expected) +
            " expected for " + std::to_string(count) + " objects (SQ=" + (a.sequence ? "1" : "0") + ")";
    return false;
  }
  const uint8_t *p = b.data() + kAsduHeaderSize;
  uint32_t ioa = 0;
  if (a.sequence) {
    ioa = get24(p);
    p += kIoaSize;
    // The last address must still fit 24 bits: three objects from 16777214 would end at 16777216
    // and are refused.
    if (ioa + count - 1 > kMaxIoa) {
      error = std::string(t->name) + " sequence of " + std::to_string(count) + " objects from IOA " +
              std::to_string(ioa) + " passes 16777215";
      return false;
    }
  }
  a.objects.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!a.sequence) {
      ioa = get24(p);
      p += kIoaSize;
    }
    InfoObject o = get_element(a.type, p);
    // In a sequence only the first address was sent, and the others count up from it: the third
    // object from 100 gets 102.
    o.ioa = a.sequence ? ioa + static_cast<uint32_t>(i) : ioa;
    p += t->element;
    a.objects.push_back(o);
  }
  out = std::move(a);
  return true;
}

bool encode_asdu(const Asdu &a, std::vector<uint8_t> &out, std::string &error) {
  // The cause shares its octet with the negative and test flags; 64 would set the negative flag.
  if (a.cause > 63) {
    error = "cause of transmission " + std::to_string(a.cause) + " above 63";
    return false;
  }
  const TypeInfo *t = type_info(a.type);
  // raw_count is signed, so a negative value is taken as 0 here and refused by the next check,
  // before it can turn into a huge unsigned count.
  const std::size_t count = t ? a.objects.size() : static_cast<std::size_t>(a.raw_count < 0 ? 0 : a.raw_count);
  if (count > static_cast<std::size_t>(kMaxObjects) || (!t && a.raw_count < 0)) {
    error = "object count " + std::to_string(t ? a.objects.size() : a.raw_count) + " outside 0..127";
    return false;
  }
  const std::size_t size = t ? asdu_size(t->element, count, a.sequence) : kAsduHeaderSize + a.raw_objects.size();
  // For small elements without a sequence this limit comes before the 127 objects: each single
  // point takes 4 bytes, so 60 fit into the 243 after the header.
  if (size > kMaxAsduSize) {
    error = "ASDU of " + std::to_string(size) + " bytes passes 249";
    return false;
  }
  if (t) {
    if (count == 0) {
      error = std::string(t->name) + " ASDU without information object";
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const InfoObject &o = a.objects[i];
      std::string why = object_refusal(a.type, o);
      // Only the first address of a sequence is written, so a gap would give the later objects
      // wrong addresses at the receiver.
      if (why.empty() && a.sequence && o.ioa != a.objects[0].ioa + i)
        why = "IOA " + std::to_string(o.ioa) + " breaks the sequence from " + std::to_string(a.objects[0].ioa);
      if (!why.empty()) {
        error = std::string(t->name) + ": " + why;
        return false;
      }
    }
  }
  // Nothing can be refused from here on; until now out still held the caller's old content.
  out.clear();
  out.reserve(size);
  out.push_back(a.type);
  out.push_back(static_cast<uint8_t>(count | (a.sequence ? 0x80 : 0)));
  out.push_back(static_cast<uint8_t>(a.cause | (a.negative ? 0x40 : 0) | (a.test ? 0x80 : 0)));
  out.push_back(a.originator);
  put16(out, a.common_address);
  if (!t) {
    out.insert(out.end(), a.raw_objects.begin(), a.raw_objects.end());
    return true;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!a.sequence || i == 0) put24(out, a.objects[i].ioa);
    put_element(out, a.type, a.objects[i]);
  }
  return true;
}

// Works on the received octets without parsing them, so a request of an unknown type can be
// answered too. Gives an empty vector for less than a header or a cause above 63.
std::vector<uint8_t> mirror(std::span<const uint8_t> bytes, uint8_t cause, bool negative) {
  if (bytes.size() < kAsduHeaderSize || cause > 63) return {};
  std::vector<uint8_t> v(bytes.begin(), bytes.end());
  // Keeps the test flag and replaces the rest: 0x86 with cause 7 and negative becomes 0x80 | 0x40
  // | 7 = 0xC7.
  v[2] = static_cast<uint8_t>((v[2] & 0x80) | (negative ? 0x40 : 0) | cause);
  return v;
}

// ---- builder ---------------------------------------------------------------

AsduBuilder::AsduBuilder(uint8_t type, uint8_t cause, uint16_t common_address, uint8_t originator,
                         bool sequence) {
  // An unknown type is not refused here; add() then turns down every object and take() returns
  // nothing.
  asdu_.type = type;
  asdu_.cause = cause;
  asdu_.common_address = common_address;
  asdu_.originator = originator;
  asdu_.sequence = sequence;
}

std::size_t AsduBuilder::size() const {
  return asdu_size(element_size(asdu_.type), asdu_.objects.size(), asdu_.sequence);
}

// False means the object was not taken, whether the ASDU is full or the object itself does not
// fit. When it is full, the caller can take() what is there and add the same object again.
bool AsduBuilder::add(const InfoObject &obj) {
  const TypeInfo *t = type_info(asdu_.type);
  if (t == nullptr || asdu_.objects.size() >= static_cast<std::size_t>(kMaxObjects)) return false;
  // Counts the new object in, so the ASDU never grows past its limit, not even for a moment.
  if (asdu_size(t->element, asdu_.objects.size() + 1, asdu_.sequence) > kMaxAsduSize) return false;
  if (!object_refusal(asdu_.type, obj).empty()) return false;
  // Comparing with the last object is enough, as the earlier ones were checked in the same way
  // when they were added.
  if (asdu_.sequence && !asdu_.objects.empty() && obj.ioa != asdu_.objects.back().ioa + 1) return false;
  asdu_.objects.push_back(obj);
  return true;
}

// Clears the objects but keeps type, cause and addresses, so the same builder can go on with the
// next ASDU. The objects are dropped even if the encoder refuses, for example for a cause above
// 63.
std::vector<uint8_t> AsduBuilder::take() {
  if (asdu_.objects.empty()) return {};
  std::vector<uint8_t> out = encode_or_empty(asdu_);
  asdu_.objects.clear();
  return out;
}

// ---- ready-made commands ---------------------------------------------------

std::vector<uint8_t> interrogation(uint16_t common_address, uint8_t qoi, uint8_t cause) {
  // The caller picks the cause, so the same function serves for the activation and for its
  // answers.
  InfoObject o;
  o.qualifier = qoi;
  return encode_or_empty(one_object(C_IC_NA_1, cause, common_address, o));
}

std::vector<uint8_t> counter_interrogation(uint16_t common_address, uint8_t qcc, uint8_t cause) {
  InfoObject o;
  o.qualifier = qcc;
  return encode_or_empty(one_object(C_CI_NA_1, cause, common_address, o));
}

std::vector<uint8_t> single_command(uint16_t common_address, uint32_t ioa, bool on, uint8_t qu) {
  InfoObject o;
  o.on = on;
  return command(C_SC_NA_1, common_address, ioa, o, qu);
}

std::vector<uint8_t> setpoint_normalised(uint16_t common_address, uint32_t ioa, double v, uint8_t ql) {
  // A value outside the range gives an empty vector rather than a clamped command; 1.0 is already
  // outside.
  const std::optional<int16_t> raw = normalised_from_double(v);
  if (!raw) return {};
  InfoObject o;
  o.value = *raw;
  return command(C_SE_NA_1, common_address, ioa, o, ql);
}

std::vector<uint8_t> setpoint_scaled(uint16_t common_address, uint32_t ioa, int16_t v, uint8_t ql) {
  InfoObject o;
  o.value = v;
  return command(C_SE_NB_1, common_address, ioa, o, ql);
}

// NaN or an infinite v is refused by object_refusal during encoding, so the result is empty.
std::vector<uint8_t> setpoint_float(uint16_t common_address, uint32_t ioa, float v, uint8_t ql) {
  InfoObject o;
  o.fvalue = v;
  return command(C_SE_NC_1, common_address, ioa, o, ql);
}

std::vector<uint8_t> clock_sync(uint16_t common_address, const Cp56Time &t, uint8_t cause) {
  InfoObject o;
  o.time = t;
  return encode_or_empty(one_object(C_CS_NA_1, cause, common_address, o));
}

}  // namespace vb::iec104
