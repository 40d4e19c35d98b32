// The IEC 60870-5-101/104 ASDU with the field sizes of IEC 104: type
// identification 1 octet, variable structure qualifier 1 (SQ bit and object
// count 0..127), cause of transmission 2 (cause 0..63, P/N and T bits, then
// the originator address), common address 2, information object address 3;
// at most 249 bytes.
//
// The types below have decoded information objects (InfoObject); an ASDU of
// any other type is kept with its objects as raw bytes, so it can be sent
// back unchanged but for the cause (mirror()). parse_asdu() checks every
// count and length against the bytes it was given before reading them; the
// encoders refuse what the format cannot carry (more than 249 bytes, more
// than 127 objects, an IOA above 2^24-1, a non-finite set-point).
// Multi-octet values are little-endian. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iec104/apci.h"

namespace vb::iec104 {

// ---- type identifications --------------------------------------------------
inline constexpr uint8_t M_SP_NA_1 = 1;    // single point
inline constexpr uint8_t M_DP_NA_1 = 3;    // double point
inline constexpr uint8_t M_ME_NA_1 = 9;    // measured value, normalised
inline constexpr uint8_t M_ME_NB_1 = 11;   // measured value, scaled
inline constexpr uint8_t M_ME_NC_1 = 13;   // measured value, short floating point
inline constexpr uint8_t M_IT_NA_1 = 15;   // integrated totals
inline constexpr uint8_t M_SP_TB_1 = 30;   // single point with CP56Time2a
inline constexpr uint8_t M_ME_TE_1 = 35;   // scaled value with CP56Time2a
inline constexpr uint8_t M_ME_TF_1 = 36;   // short floating point with CP56Time2a
inline constexpr uint8_t C_SC_NA_1 = 45;   // single command
inline constexpr uint8_t C_DC_NA_1 = 46;   // double command
inline constexpr uint8_t C_SE_NA_1 = 48;   // set-point, normalised
inline constexpr uint8_t C_SE_NB_1 = 49;   // set-point, scaled
inline constexpr uint8_t C_SE_NC_1 = 50;   // set-point, short floating point
inline constexpr uint8_t M_EI_NA_1 = 70;   // end of initialisation
inline constexpr uint8_t C_IC_NA_1 = 100;  // (general) interrogation
inline constexpr uint8_t C_CI_NA_1 = 101;  // counter interrogation
inline constexpr uint8_t C_CS_NA_1 = 103;  // clock synchronisation

// ---- causes of transmission ------------------------------------------------
inline constexpr uint8_t kCotPeriodic = 1;
inline constexpr uint8_t kCotBackground = 2;
inline constexpr uint8_t kCotSpontaneous = 3;
inline constexpr uint8_t kCotInitialised = 4;
inline constexpr uint8_t kCotRequest = 5;
inline constexpr uint8_t kCotActivation = 6;
inline constexpr uint8_t kCotActivationCon = 7;
inline constexpr uint8_t kCotDeactivation = 8;
inline constexpr uint8_t kCotDeactivationCon = 9;
inline constexpr uint8_t kCotActivationTermination = 10;
inline constexpr uint8_t kCotInterrogatedByStation = 20;  // 21..36: groups 1..16
inline constexpr uint8_t kCotRequestedByGeneralCounter = 37;  // 38..41: counter groups 1..4
inline constexpr uint8_t kCotUnknownType = 44;
inline constexpr uint8_t kCotUnknownCause = 45;
inline constexpr uint8_t kCotUnknownCommonAddress = 46;
inline constexpr uint8_t kCotUnknownIoa = 47;

// ---- qualifiers ------------------------------------------------------------
inline constexpr uint8_t kQoiStation = 20;        // QOI of a station interrogation (21..36 groups)
inline constexpr uint8_t kQccGeneralCounter = 5;  // QCC: general request counter, no freeze/reset

// Quality bits of SIQ, DIQ and QDS (kQualityOverflow only in QDS) and the
// flag bits of the integrated totals' sequence octet.
inline constexpr uint8_t kQualityOverflow = 0x01;     // OV
inline constexpr uint8_t kQualityBlocked = 0x10;      // BL
inline constexpr uint8_t kQualitySubstituted = 0x20;  // SB
inline constexpr uint8_t kQualityNotTopical = 0x40;   // NT
inline constexpr uint8_t kQualityInvalid = 0x80;      // IV
inline constexpr uint8_t kCounterCarry = 0x20;        // CY
inline constexpr uint8_t kCounterAdjusted = 0x40;     // CA
inline constexpr uint8_t kCounterInvalid = 0x80;      // IV

inline constexpr std::size_t kAsduHeaderSize = 6;  // type, VSQ, COT (2), common address (2)
inline constexpr std::size_t kIoaSize = 3;
inline constexpr uint32_t kMaxIoa = 0xFFFFFF;
inline constexpr int kMaxObjects = 127;
inline constexpr uint16_t kBroadcastCommonAddress = 0xFFFF;

// True for the types with decoded objects (the list above).
bool known_type(uint8_t type);
// Size of one information element (without its IOA) of a known type; 0 else.
std::size_t element_size(uint8_t type);
// "M_SP_NA_1", ...; "unknown" for other types.
const char *type_name(uint8_t type);
// "activation", "activation confirmation", ...; "unknown" for other causes.
const char *cause_name(uint8_t cause);

// ---- CP56Time2a ------------------------------------------------------------
// Seven octets: milliseconds within the minute (2), minute with IV, hour with
// SU, day of month with day of week, month, year of the century. Decoded as
// sent (fields are not range-checked; valid() says whether they are a date).
struct Cp56Time {
  uint16_t ms = 0;       // 0..59999: seconds * 1000 + milliseconds
  uint8_t minute = 0;    // 0..59
  uint8_t hour = 0;      // 0..23
  uint8_t day = 1;       // 1..31
  uint8_t weekday = 0;   // 1..7 (Monday..Sunday), 0 when not used
  uint8_t month = 1;     // 1..12
  uint8_t year = 0;      // 0..99 (years after 2000)
  bool invalid = false;  // IV
  bool summer = false;   // SU
  bool operator==(const Cp56Time &) const = default;

  // UTC time of epoch milliseconds (weekday filled; year 2000..2099, other
  // years wrap modulo 100).
  static Cp56Time from_epoch_ms(int64_t epoch_ms);
  // Epoch milliseconds of the fields read as UTC, year 2000 + year; nullopt
  // when !valid().
  std::optional<int64_t> to_epoch_ms() const;
  bool valid() const;
};

// ---- normalised values -----------------------------------------------------
// raw * 2^-15: -1 .. 1 - 2^-15.
double normalised_to_double(int16_t raw);
// The nearest raw value of v; nullopt when v is not within -1 .. 1 - 2^-15
// (or is not a number).
std::optional<int16_t> normalised_from_double(double v);

// ---- information objects ---------------------------------------------------
// One information object. Which fields count depends on the ASDU's type:
//   1  M_SP_NA_1  on, quality (BL SB NT IV)        30 M_SP_TB_1  ... + time
//   3  M_DP_NA_1  dpi (0..3), quality
//   9  M_ME_NA_1  value (normalised raw), quality (OV BL SB NT IV)
//   11 M_ME_NB_1  value (scaled), quality          35 M_ME_TE_1  ... + time
//   13 M_ME_NC_1  fvalue, quality                  36 M_ME_TF_1  ... + time
//   15 M_IT_NA_1  counter, seq (0..31), quality (CY CA IV)
//   45 C_SC_NA_1  on (SCS), qualifier (QU 0..31), select (S/E)
//   46 C_DC_NA_1  dpi (DCS 0..3), qualifier (QU), select
//   48 C_SE_NA_1  value (normalised raw), qualifier (QL 0..127), select
//   49 C_SE_NB_1  value (scaled), qualifier (QL), select
//   50 C_SE_NC_1  fvalue, qualifier (QL), select
//   70 M_EI_NA_1  qualifier (COI, the whole octet)
//   100 C_IC_NA_1 qualifier (QOI)
//   101 C_CI_NA_1 qualifier (QCC, the whole octet)
//   103 C_CS_NA_1 time
// Fields a type does not use are left at their defaults by parse_asdu and
// ignored by the encoders.
struct InfoObject {
  uint32_t ioa = 0;
  bool on = false;
  uint8_t dpi = 0;
  int16_t value = 0;
  float fvalue = 0.0f;
  int32_t counter = 0;
  uint8_t seq = 0;
  uint8_t quality = 0;
  uint8_t qualifier = 0;
  bool select = false;
  Cp56Time time;
  bool operator==(const InfoObject &) const = default;
};

// ---- ASDU ------------------------------------------------------------------
struct Asdu {
  uint8_t type = 0;
  bool sequence = false;    // SQ = 1: one IOA, objects at consecutive IOAs
  uint8_t cause = 0;        // 0..63
  bool negative = false;    // P/N
  bool test = false;        // T
  uint8_t originator = 0;
  uint16_t common_address = 0;
  // Known types: the objects (for SQ = 1 their IOAs are consecutive).
  std::vector<InfoObject> objects;
  // Other types: the object count of the VSQ and every byte after the
  // common address.
  int raw_count = 0;
  std::vector<uint8_t> raw_objects;
  bool operator==(const Asdu &) const = default;

  // Number of objects of either kind.
  int count() const { return known_type(type) ? static_cast<int>(objects.size()) : raw_count; }
};

// Decodes an ASDU (the I-frame's bytes after the control field). False with
// the reason in error when the header is short, a known type's length does
// not match its count and form (also trailing bytes), or it has no object.
bool parse_asdu(std::span<const uint8_t> bytes, Asdu &out, std::string &error);

// Encodes an ASDU. False with the reason when it would pass 249 bytes or
// 127 objects, an IOA passes 2^24-1, an SQ = 1 list is not consecutive, a
// known type has no object, a cause passes 63, or a set-point (type 50) is
// not finite.
bool encode_asdu(const Asdu &asdu, std::vector<uint8_t> &out, std::string &error);

// A received ASDU's bytes with a new cause and P/N flag, everything else as
// received (the answer to a command of any type). Empty when bytes is
// shorter than the header or cause passes 63.
std::vector<uint8_t> mirror(std::span<const uint8_t> bytes, uint8_t cause, bool negative);

// Fills one ASDU object by object, refusing an object that would pass 249
// bytes or 127 objects (the caller sends what it holds and starts another).
class AsduBuilder {
 public:
  AsduBuilder(uint8_t type, uint8_t cause, uint16_t common_address, uint8_t originator = 0,
              bool sequence = false);
  // False (nothing added) when the object does not fit, the type is not a
  // known one, or (SQ = 1) its IOA does not follow the previous one.
  bool add(const InfoObject &obj);
  int count() const { return static_cast<int>(asdu_.objects.size()); }
  bool empty() const { return asdu_.objects.empty(); }
  // Bytes the ASDU has now.
  std::size_t size() const;
  const Asdu &asdu() const { return asdu_; }
  // The encoded ASDU (empty when no object was added); the builder then
  // starts again empty with the same header.
  std::vector<uint8_t> take();

 private:
  Asdu asdu_;
};

// ---- ready-made commands (cause 6 activation, direct execute) --------------
// Each returns the encoded ASDU, or empty when the value cannot be carried
// (normalised outside -1 .. 1-2^-15, a non-finite float, IOA above 2^24-1).
std::vector<uint8_t> interrogation(uint16_t common_address, uint8_t qoi = kQoiStation,
                                   uint8_t cause = kCotActivation);
std::vector<uint8_t> counter_interrogation(uint16_t common_address, uint8_t qcc = kQccGeneralCounter,
                                           uint8_t cause = kCotActivation);
std::vector<uint8_t> single_command(uint16_t common_address, uint32_t ioa, bool on, uint8_t qu = 0);
std::vector<uint8_t> setpoint_normalised(uint16_t common_address, uint32_t ioa, double v, uint8_t ql = 0);
std::vector<uint8_t> setpoint_scaled(uint16_t common_address, uint32_t ioa, int16_t v, uint8_t ql = 0);
std::vector<uint8_t> setpoint_float(uint16_t common_address, uint32_t ioa, float v, uint8_t ql = 0);
std::vector<uint8_t> clock_sync(uint16_t common_address, const Cp56Time &t, uint8_t cause = kCotActivation);

}  // namespace vb::iec104
