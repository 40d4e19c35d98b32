// The core of the Modbus library: the context and its settings, the engine
// that sends and receives frames, the client requests, the server's answers
// and register image, the error texts and the data conversions.
#include "modbus/modbus_private.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "platform/log.h"

namespace vb::modbus::detail {

std::unique_ptr<modbus_t> new_context() { return std::make_unique<modbus_t>(); }

// Ownership passes to the caller as a raw pointer. From here on nothing frees the context until it
// reaches free_context or is wrapped again.
modbus_t *release(std::unique_ptr<modbus_t> ctx) { return ctx.release(); }

// Takes ownership back: the local unique_ptr destroys the context when the function returns, and a
// null pointer is harmless because unique_ptr then deletes nothing.
void free_context(modbus_t *ctx) { std::unique_ptr<modbus_t> owned(ctx); }

// Takes a printf format with its arguments and stays silent unless the context has debugging on. A
// null context counts as debugging off, so callers need no check of their own.
void debug_out(const modbus_t *ctx, const char *fmt, ...) {
  if (ctx == nullptr || !ctx->debug) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
}

void debug_err(const modbus_t *ctx, const char *fmt, ...) {
  if (ctx == nullptr || !ctx->debug) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// Prints the text of the current errno, with the optional context after it. The errno value is put
// back at the end because the stdio calls may change it, and callers such as send_msg read errno
// right after this to choose their recovery.
void error_print(const modbus_t *ctx, const char *context) {
  if (ctx == nullptr || !ctx->debug) return;
  const int saved = errno;
  fprintf(stderr, "ERROR %s", modbus_strerror(saved));
  if (context != nullptr)
    fprintf(stderr, ": %s\n", context);
  else
    fprintf(stderr, "\n");
  errno = saved;
}

void sleep_response_timeout(modbus_t *ctx) {
  struct timespec request {ctx->response_timeout.tv_sec, ctx->response_timeout.tv_usec * 1000};
  // A signal can end nanosleep early. It then leaves the unslept time in remaining, and the loop
  // sleeps on with that, so the pause keeps its full length.
  struct timespec remaining {};
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

// Records the reason for a failure in ctx->refusal, cut to the size of that buffer, and returns -1
// so that a caller can write "return refuse(...)". errno is set last, since the formatting could
// otherwise overwrite it.
int refuse(modbus_t *ctx, int err, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(ctx->refusal, sizeof ctx->refusal, fmt, ap);
  va_end(ap);
  errno = err;
  return -1;
}

}  // namespace vb::modbus::detail

using namespace vb::modbus::detail;

namespace {

// Marks a reply whose length cannot be worked out from its request. It is negative so that it
// cannot be mistaken for a real length.
constexpr int kMsgLengthUndefined = -1;
constexpr int kTraceLine = 4096;
// The answer to "report server ID": ID byte, run indicator, then this text.
constexpr uint8_t kServerId = 0xB4;
constexpr char kServerIdText[] = "QVR3.1.4";

// Shared guard of the public functions: true means the context is null and errno already holds
// EINVAL, so the caller just returns its failure value.
bool invalid_ctx(const modbus_t *ctx) {
  if (ctx != nullptr) return false;
  errno = EINVAL;
  return true;
}

// "[name]->Tx(n): 01 03 ..." on the program log, at the data-acquisition
// debug level only.
void trace_frame(const modbus_t *ctx, const char *direction, const uint8_t *msg, int length) {
  if (g_proto_log_level <= 6) return;
  char line[kTraceLine];
  int n = snprintf(line, sizeof line, "[%s]->%s(%d):", ctx->name, direction, length);
  if (n < 0) return;
  // Each byte takes three characters, two hex digits and a space. One place is kept for the space
  // after the colon and one for the terminator: with a 20-character prefix, (4096 - 1 - 20 - 1) /
  // 3 leaves room for 1358 bytes. Bytes beyond that are left out of the line, though the length
  // printed in the prefix is still the full one.
  const int max_bytes = (kTraceLine - 1 - n - 1) / 3;
  static const char kHex[] = "0123456789abcdef";
  line[n++] = ' ';
  for (int i = 0; i < length && i < max_bytes; ++i) {
    line[n++] = kHex[msg[i] >> 4];
    line[n++] = kHex[msg[i] & 0x0F];
    line[n++] = ' ';
  }
  line[n] = '\0';
  brelox_syslog_uid(LOG_USER | LOG_DEBUG, vb::LOG_STREAM_PROGRAM, "*%s:%d %s", vb::file_base(__FILE__), __LINE__,
                    line);
}

// Reads a big-endian 16-bit field as a non-negative int: the bytes 0x01 0x2C give 300. The int
// result lets callers add quantities to addresses without wrapping at 65536.
int get16(const uint8_t *p) { return (p[0] << 8) | p[1]; }

// Stores the low 16 bits of v, high byte first, the reverse of get16. Higher bits are dropped by
// the casts.
void put16(uint8_t *p, int v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Bytes after the function code before the byte count that sizes the rest.
int meta_length_after_function(int function, msg_type_t type) {
  // The counts come from the request layout. Codes 1 to 6 carry an address and a quantity or value
  // (2 + 2), 15 and 16 add a byte count (5), 22 has an address and two masks (6), and 23 has two
  // address and quantity pairs and a byte count (9).
  if (type == MSG_INDICATION) {
    if (function >= 1 && function <= 6) return 4;
    if (function == 15 || function == 16) return 5;
    if (function == 22) return 6;
    if (function == 23) return 9;
    return 0;  // 17, 0 and the rest
  }
  // For a reply this is the byte count of a read (1), the echoed address and value or quantity of
  // a write (4), or the echoed address and masks of code 22 (6). An exception reply has its
  // function code at 0x80 or above and so falls to the last line, where the single byte is the
  // exception code.
  if (function <= 4) return 1;  // 0 counts with 1..4
  if (function == 5 || function == 6 || function == 15 || function == 16) return 4;
  if (function == 22) return 6;
  return 1;  // 17, 23, exceptions and the rest
}

// Gives the number of data bytes announced by the byte count, which must already be in msg.
// receive_msg calls it once the bytes sized by meta_length_after_function have arrived, and adds
// the checksum itself.
int data_length_after_meta(const modbus_t *ctx, const uint8_t *msg, msg_type_t type) {
  const int h = static_cast<int>(ctx->backend->header_length);
  const int function = msg[h];
  if (type == MSG_INDICATION) {
    // Counting from the function code, the byte count of a multiple write lies behind the code,
    // the address and the quantity (1 + 2 + 2 = 5). In code 23 it lies behind two such pairs (1 +
    // 8 = 9).
    if (function == 15 || function == 16) return msg[h + 5];
    if (function == 23) return msg[h + 9];
    return 0;
  }
  if (function <= 4 || function == 17 || function == 23) return msg[h + 1];
  return 0;
}

// Expected length of the reply to req, or kMsgLengthUndefined.
int response_length_from_request(const modbus_t *ctx, const uint8_t *req) {
  const int offset = static_cast<int>(ctx->backend->header_length);
  // Counts from the function code on; header and checksum are added at the end. A request for 10
  // coils expects 2 + 1 + 1 = 4 bytes here (code, byte count, two data bytes), and one for 10
  // registers expects 2 + 20 = 22.
  int length;
  switch (req[offset]) {
    case 1:
    case 2: {
      const int nb = get16(req + offset + 3);
      length = 2 + (nb / 8) + ((nb % 8) ? 1 : 0);
      break;
    }
    case 3:
    case 4:
    case 23:
      length = 2 + 2 * get16(req + offset + 3);
      break;
    case 7:
      length = 3;
      break;
    case 17:
      // The server decides how long its identification is, so the request says nothing about it.
      // check_confirmation then uses the byte count in the reply.
      return kMsgLengthUndefined;
    case 22:
      length = 7;
      break;
    default:
      length = 5;
  }
  return offset + length + static_cast<int>(ctx->backend->checksum_length);
}

// The byte count a read's reply must carry: 1 per 8 bits, 2 per register;
// -1 for a request that is not a read.
int expected_byte_count(const uint8_t *req, int offset) {
  // For codes other than the reads, these two bytes hold something else or are unused. The value
  // is then ignored, because the default case returns -1.
  const int nb = get16(req + offset + 3);
  switch (req[offset]) {
    case 1:
    case 2: return (nb / 8) + ((nb % 8) ? 1 : 0);
    case 3:
    case 4: return 2 * nb;
    case 23: return 2 * nb;  // the read quantity comes first in the basis
    default: return -1;
  }
}

// Checks a reply against its request: the quantity it confirms, or -1 with
// the reason for modbus_get_refusal (exception replies: *exception set).
int check_confirmation(modbus_t *ctx, const uint8_t *req, const uint8_t *rsp, int rsp_length, bool *exception) {
  const modbus_backend_t *b = ctx->backend;
  const int offset = static_cast<int>(b->header_length);
  const int checksum = static_cast<int>(b->checksum_length);
  *exception = false;

  // The backend's own check comes first and is optional. When it fails, its -1 is passed on with
  // whatever errno and refusal it left.
  if (b->pre_check_confirmation != nullptr && b->pre_check_confirmation(ctx, req, rsp, rsp_length) == -1) return -1;

  const int function = rsp[offset];
  if (function >= 0x80) {
    // An exception reply is exactly a function code and an exception code, and its function code
    // is the requested one plus 0x80: a refused read of code 3 comes back as 0x83. A frame of
    // another length or for another code is treated as bad, and *exception stays false, so that
    // after_failure still brings the line back in step.
    if (rsp_length == offset + 2 + checksum && req[offset] + 0x80 == function) {
      const int code = rsp[offset + 1];
      *exception = true;
      // A known code becomes errno MODBUS_ERROR_BASE + code, which modbus_strerror turns into
      // text. Zero and codes from MODBUS_EXCEPTION_MAX up have no text of their own and share
      // MODBUS_ERROR_BAD_EXCEPTION, with the number kept in the refusal.
      if (code >= 1 && code < MODBUS_EXCEPTION_MAX) {
        refuse(ctx, MODBUS_ERROR_BASE + code, "exception %d (%s)", code, modbus_strerror(MODBUS_ERROR_BASE + code));
      } else {
        refuse(ctx, MODBUS_ERROR_BAD_EXCEPTION, "exception %d (%s)", code, modbus_strerror(MODBUS_ERROR_BAD_EXCEPTION));
      }
    } else {
      refuse(ctx, MODBUS_ERROR_BAD_EXCEPTION, "exception frame of function code 0x%02X (%d bytes), asked 0x%02X",
             function, rsp_length, req[offset]);
    }
    error_print(ctx, nullptr);
    return -1;
  }
  if (function != req[offset])
    return refuse(ctx, MODBUS_ERROR_BAD_DATA, "function code 0x%02X, expected 0x%02X", function, req[offset]);

  // A read's reply carries exactly the bytes its quantity implies.
  const int byte_count = expected_byte_count(req, offset);
  if (byte_count >= 0 && rsp[offset + 1] != byte_count)
    return refuse(ctx, MODBUS_ERROR_BAD_DATA, "byte count %d, expected %d", rsp[offset + 1], byte_count);

  // The total is checked even after the byte count matched, since the frame may still carry too
  // few or too many bytes around it. The length from the request is used where there is one. For
  // code 17 it is header, function code and byte count, then the announced bytes and the checksum.
  int expected = response_length_from_request(ctx, req);
  if (expected == kMsgLengthUndefined) expected = offset + 2 + rsp[offset + 1] + checksum;
  if (rsp_length != expected)
    return refuse(ctx, MODBUS_ERROR_BAD_DATA, "length %d, expected %d", rsp_length, expected);

  // The meaning of the result depends on the function: packed bytes for bit reads and code 17,
  // registers for codes 3, 4 and 23, the quantity for multiple writes, and 1 for a single write.
  // The callers of transaction rely on this when they unpack the reply.
  switch (function) {
    case 1:
    case 2:
      return rsp[offset + 1];
    case 3:
    case 4:
    case 23:
      return rsp[offset + 1] / 2;
    case 5:
    case 6:
    case 15:
    case 16: {
      // A write is answered by the echo of its address (and of its value,
      // or of its quantity).
      const int address = get16(rsp + offset + 1);
      if (address != get16(req + offset + 1))
        return refuse(ctx, MODBUS_ERROR_BAD_DATA, "address 0x%04X, expected 0x%04X", address,
                      get16(req + offset + 1));
      const int echoed = get16(rsp + offset + 3);
      const int asked = get16(req + offset + 3);
      if (echoed != asked)
        return refuse(ctx, MODBUS_ERROR_BAD_DATA, "%s 0x%04X, expected 0x%04X", function >= 15 ? "quantity" : "value",
                      echoed, asked);
      return function >= 15 ? echoed : 1;
    }
    case 17:
      return rsp[offset + 1];
    default:
      return 1;
  }
}

// Reports a quantity above the protocol limit before a frame is built, which also keeps the
// request and reply within their fixed buffers. errno is set after the message so that printing
// cannot disturb it.
int too_many(modbus_t *ctx, const char *what, int nb, int max) {
  debug_err(ctx, "ERROR %s (%d > %d)\n", what, nb, max);
  errno = MODBUS_ERROR_TOO_MANY_DATA;
  return -1;
}

int build_basis(modbus_t *ctx, int function, int addr, int nb, uint8_t *req) {
  return ctx->backend->build_request_basis(ctx, function, addr, nb, req);
}

// Codes 1 and 2: nb coils or discrete inputs, one byte each into dest.
int read_io_status(modbus_t *ctx, int function, int addr, int nb, uint8_t *dest) {
  // The zeroed request is filled by the backend's basis. The reply buffer is left uninitialised,
  // as it is read only after transaction has reported success.
  uint8_t req[MODBUS_MAX_ADU_LENGTH] = {};
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  const int req_length = build_basis(ctx, function, addr, nb, req);
  const int rc = transaction(ctx, req, req_length, rsp);
  if (rc <= 0) return rc;
  const int offset = static_cast<int>(ctx->backend->header_length) + 2;
  int pos = 0;
  // Here rc is the number of data bytes, eight entries to a byte with the lowest bit first. For nb
  // = 10 the reply has two bytes: the first fills dest[0] to dest[7], the second dest[8] and
  // dest[9], and pos < nb keeps its six padding bits out of dest.
  for (int i = 0; i < rc; ++i) {
    const uint8_t byte = rsp[offset + i];
    for (unsigned bit = 0x01; (bit & 0xFF) && pos < nb; bit <<= 1) dest[pos++] = (byte & bit) ? 1 : 0;
  }
  // Returns the number of entries and not the number of packed bytes that transaction gave.
  return nb;
}

// Codes 3 and 4: registers into dest.
int read_registers(modbus_t *ctx, int function, int addr, int nb, uint16_t *dest) {
  uint8_t req[MODBUS_MAX_ADU_LENGTH] = {};
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  const int req_length = build_basis(ctx, function, addr, nb, req);
  const int rc = transaction(ctx, req, req_length, rsp);
  if (rc <= 0) return rc;
  const int offset = static_cast<int>(ctx->backend->header_length);
  // check_confirmation has matched the byte count to 2 * nb, so rc equals nb and dest needs room
  // for exactly that many registers. The two bytes skipped are the function code and the byte
  // count.
  for (int i = 0; i < rc; ++i) dest[i] = static_cast<uint16_t>(get16(rsp + offset + 2 + (i << 1)));
  return rc;
}

// Shared by codes 5 and 6. Their frame has the value where a read has its quantity, so the value
// goes through the nb parameter of build_basis. A good reply echoes it and gives 1.
int write_single(modbus_t *ctx, int function, int addr, int value) {
  uint8_t req[MODBUS_MAX_ADU_LENGTH] = {};
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  const int req_length = build_basis(ctx, function, addr, value, req);
  return transaction(ctx, req, req_length, rsp);
}

// The exception reply of a request; flush (RTU framing) sleeps the response
// timeout and drops pending input first.
int response_exception(modbus_t *ctx, sft_t *sft, int exception_code, uint8_t *rsp, bool flush, const char *fmt,
                       ...) __attribute__((format(printf, 6, 7)));
// Returns the length of the finished frame, which the caller still has to send. The text goes to
// stderr when debugging is on and is not part of the answer.
int response_exception(modbus_t *ctx, sft_t *sft, int exception_code, uint8_t *rsp, bool flush, const char *fmt,
                       ...) {
  if (ctx->debug) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
  }
  // A TCP request is framed by its MBAP length, so what follows it is the
  // next request and is kept; an RTU stream is brought back in step.
  if (flush && ctx->backend->backend_type == MODBUS_BACKEND_TYPE_RTU) {
    sleep_response_timeout(ctx);
    modbus_flush(ctx);
  }
  // The code must be raised before build_response_basis runs, as that call writes the function
  // code into the frame. The change stays in the caller's sft, which is why modbus_reply keeps its
  // own copy of the function code.
  sft->function = sft->function + 0x80;
  int rsp_length = ctx->backend->build_response_basis(sft, rsp);
  rsp[rsp_length++] = static_cast<uint8_t>(exception_code);
  return rsp_length;
}

// The answer to a read of nb entries from address out of a table (coils or
// discrete inputs packed eight to a byte, registers big-endian).
template <class T>
int reply_read(modbus_t *ctx, sft_t *sft, uint8_t *rsp, int address, int nb, int start, int count, const T *tab,
               const char *name, int max) {
  // Tables begin at a configurable protocol address, so the index is the distance from start. With
  // start 100 and count 50, a read of 11 from address 140 gives index 40, and 40 + 11 = 51 > 50 is
  // refused as an illegal address, although address 140 itself exists.
  const int mapping_address = address - start;
  // The quantity is checked before the address, so a request wrong in both gets the data value
  // exception. The limit also bounds how far the loops below write into rsp.
  if (nb < 1 || nb > max)
    return response_exception(ctx, sft, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, rsp, true,
                              "Illegal nb of values %d in %s (max %d)\n", nb, name, max);
  if (mapping_address < 0 || mapping_address + nb > count)
    return response_exception(ctx, sft, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, rsp, false,
                              "Illegal data address 0x%0X in %s\n", mapping_address < 0 ? address : address + nb,
                              name);
  int rsp_length = ctx->backend->build_response_basis(sft, rsp);
  // The element type selects the packing at compile time: one-byte entries are coils or discrete
  // inputs, wider ones are registers.
  if constexpr (sizeof(T) == 1) {
    const int bytes = (nb / 8) + ((nb % 8) ? 1 : 0);
    rsp[rsp_length++] = static_cast<uint8_t>(bytes);
    for (int i = 0; i < bytes; ++i) {
      // The last byte may be partly used. For nb = 10 the first pass packs 8 entries and the
      // second 2, and the unused high bits of that byte are zero.
      const int n = nb - i * 8 < 8 ? nb - i * 8 : 8;
      rsp[rsp_length++] = modbus_get_byte_from_bits(tab, mapping_address + i * 8, static_cast<unsigned>(n));
    }
  } else {
    rsp[rsp_length++] = static_cast<uint8_t>(nb << 1);
    for (int i = 0; i < nb; ++i) {
      put16(rsp + rsp_length, tab[mapping_address + i]);
      rsp_length += 2;
    }
  }
  return rsp_length;
}

// Bytes of a request's data (checksum excluded) that its function needs
// before any byte count.
int request_fixed_length(int offset, int function) {
  // Counts the header and the function code as well. Codes 15 and 16 need address, quantity and
  // byte count (1 + 2 + 2 + 1 = 6), and code 23 needs two pairs and a byte count (1 + 8 + 1 = 10).
  // modbus_reply checks this before it reads fields at fixed positions, and then checks the
  // counted data separately.
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return offset + 5;
    case 15:
    case 16:
      return offset + 6;
    case 22:
      return offset + 7;
    case 23:
      return offset + 10;
    default:
      return offset + 1;
  }
}

}  // namespace

namespace vb::modbus::detail {

// Finishes and sends a frame that has been built in msg. The backend's send_msg_pre may change the
// length, so msg needs room beyond msg_length, and the trace, the callback and the send use the
// new length. Returns the bytes sent, or -1 with errno set.
int send_msg(modbus_t *ctx, uint8_t *msg, int msg_length) {
  msg_length = ctx->backend->send_msg_pre(msg, msg_length);
  trace_frame(ctx, "Tx", msg, msg_length);
  if (ctx->debug) {
    for (int i = 0; i < msg_length; ++i) printf("[%.2X]", msg[i]);
    printf("\n");
  }
  // Called once, before the first attempt, so it also sees a frame whose send then fails, and a
  // repeated attempt is not reported again.
  if (ctx->raw_send_cb != nullptr) ctx->raw_send_cb(ctx, msg, msg_length, ctx->raw_send_channel);

  ssize_t rc;
  // Without link recovery the first failure ends the call. With it the loop repairs the link and
  // sends the same frame again until a send succeeds, so the call can block for as long as the
  // link stays down.
  for (;;) {
    rc = ctx->backend->send(ctx, msg, msg_length);
    if (rc != -1) break;
    error_print(ctx, nullptr);
    if (!(ctx->error_recovery & MODBUS_ERROR_RECOVERY_LINK)) return -1;
    const int saved = errno;
    // These errors mean the connection itself is gone, so it is closed and opened again after a
    // pause. Other errors keep the connection and drop the pending input instead.
    if (saved == EBADF || saved == ECONNRESET || saved == EPIPE) {
      modbus_close(ctx);
      sleep_response_timeout(ctx);
      modbus_connect(ctx);
    } else {
      sleep_response_timeout(ctx);
      modbus_flush(ctx);
    }
    errno = saved;
  }
  // A frame sent in part is useless to the peer, so it counts as a failure and not as a short
  // success.
  if (rc > 0 && rc != msg_length) {
    errno = MODBUS_ERROR_BAD_DATA;
    return -1;
  }
  return static_cast<int>(rc);
}

// Reads one frame in up to three steps, each sized by what came before: header and function code,
// then the fixed fields, then data and checksum. With a one-byte header and a two-byte checksum,
// the reply to a read of two registers takes 3 bytes first (its byte count is 4), then 4 + 2 = 6.
// msg must hold the backend's largest frame. The result is that of check_integrity, or -1 with
// errno set.
int receive_msg(modbus_t *ctx, uint8_t *msg, msg_type_t type) {
  using clock = std::chrono::steady_clock;
  const modbus_backend_t *b = ctx->backend;
  const int h = static_cast<int>(b->header_length);
  // A TCP server frames each request by its MBAP length, so that a request
  // the library cannot parse still leaves the stream in step.
  const bool by_mbap = type == MSG_INDICATION && b->backend_type == MODBUS_BACKEND_TYPE_TCP;
  // A TCP reply is framed by its function code and byte count, and its MBAP
  // length must agree.
  const bool mbap_reply = type == MSG_CONFIRMATION && b->backend_type == MODBUS_BACKEND_TYPE_TCP;
  // A byte timeout of zero means there is none, not that later bytes must be there at once.
  const bool byte_timeout_on = ctx->byte_timeout.tv_sec > 0 || ctx->byte_timeout.tv_usec > 0;

  debug_out(ctx, type == MSG_INDICATION ? "Waiting for a indication...\n" : "Waiting for a confirmation...\n");

  enum { STEP_FUNCTION, STEP_META, STEP_DATA } step = STEP_FUNCTION;
  // Every reply has at least one byte after its function code, so a reply
  // is read with that byte from the start.
  const int ahead = type == MSG_CONFIRMATION ? 1 : 0;
  int length_to_read = h + 1 + ahead;
  int msg_length = 0;
  bool first_wait = true;
  bool read_ahead = false;  // the last read got all it asked for: try the next at once
  // Fixed once for the whole reply. Without a byte timeout the pieces share this one allowance, so
  // a slow sender cannot extend the wait by sending byte after byte.
  const auto deadline = clock::now() + std::chrono::seconds(ctx->response_timeout.tv_sec) +
                        std::chrono::microseconds(ctx->response_timeout.tv_usec);

  while (length_to_read != 0) {
    ssize_t rc = -1;
    bool got = false;
    // Saves a select call when the next bytes are probably there already. If they are not, recv
    // reports EAGAIN or EWOULDBLOCK and the normal wait below takes over.
    if (read_ahead) {
      rc = b->recv(ctx, msg + msg_length, length_to_read);
      got = !(rc == -1 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    if (!got) {
      // The first byte of a reply waits at most the response timeout, the
      // first of a request without limit; later pieces the byte timeout, or
      // with none what is left of the response timeout (a reply) or no limit.
      struct timeval tv {};
      const struct timeval *p_tv = nullptr;
      if (!first_wait && byte_timeout_on) {
        tv = ctx->byte_timeout;
        p_tv = &tv;
      } else if (type == MSG_CONFIRMATION) {
        // Past the deadline the time left would be negative, which is not a valid timeval, so it
        // becomes zero and select merely polls.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
        tv.tv_sec = left > 0 ? static_cast<time_t>(left / 1'000'000) : 0;
        tv.tv_usec = left > 0 ? static_cast<suseconds_t>(left % 1'000'000) : 0;
        p_tv = &tv;
      }
      if (b->select(ctx, p_tv, length_to_read) == -1) {
        error_print(ctx, "select");
        // Kept before recovery, because flushing, closing and connecting may all change errno, and
        // the caller must see the original cause.
        const int saved = errno;
        // Recovery repairs the link for the next exchange, but this receive still fails below; the
        // frame is not read again.
        if (ctx->error_recovery & MODBUS_ERROR_RECOVERY_LINK) {
          if (saved == ETIMEDOUT) {
            sleep_response_timeout(ctx);
            modbus_flush(ctx);
          } else if (saved == EBADF) {
            modbus_close(ctx);
            modbus_connect(ctx);
          }
        }
        // A timeout is split in two. With no byte received it is reported as ETIMEDOUT, while a
        // reply that began and stopped becomes MODBUS_ERROR_BAD_DATA, with the received part
        // traced.
        if (type == MSG_CONFIRMATION && saved == ETIMEDOUT) {
          // Part of a reply is not a late reply: its bytes stopped short.
          if (msg_length > 0) {
            trace_frame(ctx, "Rx", msg, msg_length);
            return refuse(ctx, MODBUS_ERROR_BAD_DATA, "short frame: %d bytes received, %d more awaited", msg_length,
                          length_to_read);
          }
          return refuse(ctx, ETIMEDOUT, "timeout, no reply");
        }
        if (type == MSG_CONFIRMATION) return refuse(ctx, saved, "wait: %s", strerror(saved));
        errno = saved;
        return -1;
      }
      rc = b->recv(ctx, msg + msg_length, length_to_read);
      // Nothing was consumed, so the loop starts over with its counters unchanged. first_wait also
      // keeps its value, and the wait for a first byte does not turn into the byte timeout.
      if (rc == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // woken for nothing
    }
    first_wait = false;
    // A read of zero bytes means the peer closed the connection. It is turned into ECONNRESET so
    // that the error branch below handles it together with the real read errors.
    if (rc == 0) {
      errno = ECONNRESET;
      rc = -1;
    }
    if (rc == -1) {
      error_print(ctx, "read");
      const int saved = errno;
      if ((ctx->error_recovery & MODBUS_ERROR_RECOVERY_LINK) &&
          (saved == ECONNRESET || saved == ECONNREFUSED || saved == EBADF)) {
        modbus_close(ctx);
        modbus_connect(ctx);
      }
      if (type == MSG_CONFIRMATION) return refuse(ctx, saved, "read: %s after %d bytes", strerror(saved), msg_length);
      errno = saved;
      return -1;
    }
    // A short read shows that the input was used up for now, so another read at once would be
    // pointless. This is limited to backends whose recv returns without waiting.
    read_ahead = b->recv_nowait && rc == length_to_read;
    if (ctx->debug)
      for (ssize_t i = 0; i < rc; ++i) printf("<%.2X>", msg[msg_length + i]);

    msg_length += static_cast<int>(rc);
    length_to_read -= static_cast<int>(rc);

    // One step may need several reads. The next one is sized only when the current one is
    // complete, since the fields it depends on must have arrived.
    if (length_to_read == 0) {
      if (mbap_reply && step == STEP_FUNCTION) {
        // A reply's MBAP length covers at least unit, function and one
        // byte, at most the largest frame.
        const int length = get16(msg + 4);
        if (length < 3 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6) {
          trace_frame(ctx, "Rx", msg, msg_length);
          return refuse(ctx, MODBUS_ERROR_BAD_DATA, "MBAP length %d out of range", length);
        }
      }
      // The whole request is sized from the MBAP length. Unit and function code are counted in it
      // and already read, hence the 2 taken off: a plain read request has length 6 and 4 bytes
      // remain. A length of exactly 2 leaves nothing, and the loop ends here.
      if (by_mbap && step == STEP_FUNCTION) {
        const int protocol = get16(msg + 2);
        const int length = get16(msg + 4);
        if (protocol != 0 || length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6) {
          trace_frame(ctx, "Rx", msg, msg_length);
          debug_err(ctx, "Invalid MBAP header (protocol 0x%X, length %d)\n", protocol, length);
          errno = MODBUS_ERROR_BAD_DATA;
          return -1;
        }
        length_to_read = length - 2;
        step = STEP_DATA;
      } else {
        switch (step) {
          case STEP_FUNCTION:
            // A reply has already brought one byte beyond its function code. For the echo of a
            // write that leaves 4 - 1 = 3 bytes, and for a read 1 - 1 = 0, in which case the byte
            // count is known and the code falls through to size the data at once.
            length_to_read = meta_length_after_function(msg[h], type) - ahead;
            if (length_to_read != 0) {
              step = STEP_META;
              break;
            }
            [[fallthrough]];
          case STEP_META:
            length_to_read = data_length_after_meta(ctx, msg, type) + static_cast<int>(b->checksum_length);
            // The byte count comes from the peer and can be up to 255. This check before the next
            // read keeps the data from running past the end of msg.
            if (msg_length + length_to_read > static_cast<int>(b->max_adu_length)) {
              refuse(ctx, MODBUS_ERROR_BAD_DATA, "byte count %d past the largest frame", msg[h + 1]);
              error_print(ctx, "too many data");
              return -1;
            }
            step = STEP_DATA;
            break;
          // After the data step length_to_read stays 0, which ends the loop.
          default:
            break;
        }
      }
    }

  }

  debug_out(ctx, "\n");
  // Traced before the integrity check, so that a frame with a bad checksum shows up in the log
  // too. The receive callback below gets only frames that passed the check.
  trace_frame(ctx, "Rx", msg, msg_length);
  const int rc = b->check_integrity(ctx, msg, msg_length);
  if (rc >= 0 && ctx->raw_receive_cb != nullptr) ctx->raw_receive_cb(ctx, msg, msg_length, ctx->raw_receive_channel);
  return rc;
}

namespace {

bool rtu_framing(const modbus_t *ctx) { return ctx->backend->backend_type == MODBUS_BACKEND_TYPE_RTU; }

// A negative duration becomes zero, as select does not accept a negative timeout. 1,500,000
// microseconds give 1 s and 500,000 us.
struct timeval to_timeval(std::chrono::microseconds us) {
  const auto n = us.count() > 0 ? us.count() : 0;
  return {static_cast<time_t>(n / 1'000'000), static_cast<suseconds_t>(n % 1'000'000)};
}

std::chrono::microseconds to_duration(const struct timeval &tv) {
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// How many timeouts of noise a line may carry before a request gives up
// waiting for it to fall silent.
constexpr int kSilenceTries = 3;

// RTU framing after a failed exchange: the line silent for that exchange's
// response timeout, counted from the last byte seen; what arrives meanwhile
// (the late reply, noise) is dropped and counted. 0, or -1 when the line
// stays busy (or its transport fails).
int wait_silent(modbus_t *ctx) {
  using clock = std::chrono::steady_clock;
  const modbus_backend_t *b = ctx->backend;
  const auto quiet = to_duration(ctx->resync_timeout);
  const auto give_up = clock::now() + quiet * kSilenceTries;
  for (;;) {
    // Silence is counted from the failure and not from now. With a timeout of 500 ms and a failure
    // 200 ms ago this waits 300 ms, and a program that polls more slowly than the timeout does not
    // wait at all.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(ctx->quiet_since + quiet - clock::now());
    if (left.count() <= 0) break;
    const struct timeval tv = to_timeval(left);
    if (b->select(ctx, &tv, 1) == -1) {
      // Here a timeout is the good outcome: nothing arrived for the whole remaining time, so the
      // line is silent.
      if (errno == ETIMEDOUT) break;
      return refuse(ctx, errno, "wait for a silent line: %s", strerror(errno));
    }
    uint8_t junk[MODBUS_MAX_ADU_LENGTH];
    int got = 0;
    ssize_t n;
    while ((n = b->recv(ctx, junk, sizeof junk)) > 0) got += static_cast<int>(n);
    // Readable with nothing to read: the transport has ended, which the
    // request itself will report.
    if (got == 0) break;
    // Bytes were seen, so the quiet period starts again. The total wait is bounded by give_up, 3 *
    // 500 = 1500 ms for a timeout of 500 ms, checked when bytes arrive.
    ctx->dropped += got;
    ctx->quiet_since = clock::now();
    if (ctx->quiet_since > give_up)
      return refuse(ctx, MODBUS_ERROR_BAD_DATA, "line not silent: %d bytes dropped", ctx->dropped);
  }
  // Cleared only when the wait succeeded. The failing returns above leave it set, so the next
  // request waits for silence again before it sends.
  ctx->resync_pending = false;
  return 0;
}

// After a failed exchange (checked: a whole reply failed the checks).
// RTU framing: the next request waits for a silent line. TCP: under
// PROTOCOL recovery what follows a reply that failed the checks is dropped
// after the response timeout, and a stream that keeps coming is closed (the
// next request reports it); a reply refused while it was read leaves its
// rest to the next request, which drops what is pending before it sends.
// An exception reply is a whole answer: nothing.
void after_failure(modbus_t *ctx, bool checked, bool exception) {
  if (exception) return;
  // The caller reports the errno of the failed exchange, which the sleep, the draining or the
  // close could replace. It is put back on the way out.
  const int saved = errno;
  if (rtu_framing(ctx)) {
    ctx->resync_pending = true;
    // The timeout is copied because the program may set another one before the next request, while
    // a late reply still belongs to this exchange.
    ctx->resync_timeout = ctx->response_timeout;
    ctx->quiet_since = std::chrono::steady_clock::now();
  } else if (checked && (ctx->error_recovery & MODBUS_ERROR_RECOVERY_PROTOCOL) && ctx->s != -1) {
    sleep_response_timeout(ctx);
    // Reaching four of the largest frames is taken as a sign that the stream will not end by
    // itself. The note is then appended behind the existing reason, within what is left of the
    // refusal buffer, so both can be read.
    constexpr int kResyncLimit = 4 * MODBUS_TCP_MAX_ADU_LENGTH;
    if (drain_socket(ctx->s, true, kResyncLimit) >= kResyncLimit) {
      const size_t used = strlen(ctx->refusal);
      snprintf(ctx->refusal + used, sizeof ctx->refusal - used, "; connection closed, the stream kept coming");
      modbus_close(ctx);
    }
  }
  errno = saved;
}

}  // namespace

// One complete client exchange: resynchronise if needed, drop old input, send, receive, check.
// Returns the quantity from check_confirmation, or -1 with errno set. req must have room for what
// send_msg_pre adds, and rsp for the largest frame.
int transaction(modbus_t *ctx, uint8_t *req, int req_length, uint8_t *rsp, int *rsp_length) {
  // Reset first, so that the refusal text and the count of dropped bytes describe this request and
  // not an earlier one.
  ctx->refusal[0] = '\0';
  ctx->dropped = 0;
  if (ctx->resync_pending && wait_silent(ctx) == -1) return -1;
  // Whatever is pending now answers an earlier request (a reply that came
  // after its timeout): it must not be taken for this one.
  if (ctx->backend->discard_input != nullptr) ctx->backend->discard_input(ctx);
  int rc = send_msg(ctx, req, req_length);
  // A failed send returns without after_failure, so it does not itself make the next request wait
  // for a silent line.
  if (rc <= 0) return rc;
  rc = receive_msg(ctx, rsp, MSG_CONFIRMATION);
  if (rc == -1) {
    after_failure(ctx, false, false);
    return -1;
  }
  // Stored before the check, so a caller that passes rsp_length also gets the length of a reply
  // that is then refused.
  if (rsp_length != nullptr) *rsp_length = rc;
  bool exception = false;
  const int quantity = check_confirmation(ctx, req, rsp, rc, &exception);
  if (quantity == -1) {
    after_failure(ctx, true, exception);
    return -1;
  }
  // The unit identifier is the last byte of the header. It is recorded after a successful check,
  // so a failed exchange leaves the previous value in place.
  ctx->reply_slave = rsp[ctx->backend->header_length - 1];
  return quantity;
}

}  // namespace vb::modbus::detail

// ---- errors ------------------------------------------------------------------

const char *modbus_strerror(int errnum) {
  // The library's own numbers start at MODBUS_ERROR_BASE, apart from the system's, so one errno
  // can carry both kinds. Whatever is not listed goes to strerror, whose text may be overwritten
  // by a later strerror call.
  switch (errnum) {
    case MODBUS_ERROR_BASE + MODBUS_EXCEPTION_ILLEGAL_FUNCTION: return "Illegal function";
    case MODBUS_ERROR_BASE + MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS: return "Illegal data address";
    case MODBUS_ERROR_BASE + MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE: return "Illegal data value";
    case MODBUS_ERROR_BASE + MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE: return "Slave device or server failure";
    case MODBUS_ERROR_BASE + MODBUS_EXCEPTION_ACKNOWLEDGE: return "Acknowledge";
    case MODBUS_ERROR_BASE + MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY: return "Slave device or server is busy";
    case MODBUS_ERROR_BASE + MODBUS_EXCEPTION_NEGATIVE_ACKNOWLEDGE: return "Negative acknowledge";
    case MODBUS_ERROR_BASE + MODBUS_EXCEPTION_MEMORY_PARITY: return "Memory parity error";
    case MODBUS_ERROR_BASE + MODBUS_EXCEPTION_GATEWAY_PATH: return "Gateway path unavailable";
    case MODBUS_ERROR_BASE + MODBUS_EXCEPTION_GATEWAY_TARGET: return "Target device failed to respond";
    case MODBUS_ERROR_BAD_CRC: return "Invalid CRC";
    case MODBUS_ERROR_BAD_DATA: return "Invalid data";
    case MODBUS_ERROR_BAD_EXCEPTION: return "Invalid exception code";
    case MODBUS_ERROR_TOO_MANY_DATA: return "Too many data";
    case MODBUS_ERROR_BAD_SLAVE: return "Response not from requested slave";
    default: return strerror(errnum);
  }
}

// ---- context and settings ------------------------------------------------------

int modbus_connect(modbus_t *ctx) {
  if (invalid_ctx(ctx)) return -1;
  return ctx->backend->connect(ctx);
}

void modbus_close(modbus_t *ctx) {
  // A descriptor of -1 means there is nothing open, so the call does nothing and the backend's
  // close is skipped.
  if (ctx == nullptr || ctx->s == -1) return;
  ctx->backend->close(ctx);
}

// The backend releases the context, after which the pointer must not be used. A null pointer is
// accepted, as with free.
void modbus_free(modbus_t *ctx) {
  if (ctx == nullptr) return;
  ctx->backend->free(ctx);
}

// Drops pending input through the backend and returns its count, or -1. The count is printed only
// when debugging is on.
int modbus_flush(modbus_t *ctx) {
  if (invalid_ctx(ctx)) return -1;
  const int rc = ctx->backend->flush(ctx);
  if (rc != -1) debug_out(ctx, "Bytes flushed (%d)\n", rc);
  return rc;
}

// Which unit numbers are valid is decided by the backend, whose result is passed on.
int modbus_set_slave(modbus_t *ctx, int slave) {
  if (invalid_ctx(ctx)) return -1;
  return ctx->backend->set_slave(ctx, slave);
}

int modbus_get_slave(modbus_t *ctx) {
  if (invalid_ctx(ctx)) return -1;
  return ctx->slave;
}

// The mode is a set of bits. The link bit is tested in send_msg and receive_msg for reconnecting
// and flushing, the protocol bit in after_failure for draining a TCP stream; zero turns both off.
int modbus_set_error_recovery(modbus_t *ctx, modbus_error_recovery_mode mode) {
  if (invalid_ctx(ctx)) return -1;
  ctx->error_recovery = static_cast<uint8_t>(mode);
  return 0;
}

// Replaces the descriptor without closing the one held before, so a caller that still needs that
// closed must do it itself.
int modbus_set_socket(modbus_t *ctx, int s) {
  if (invalid_ctx(ctx)) return -1;
  ctx->s = s;
  return 0;
}

int modbus_get_socket(modbus_t *ctx) {
  if (invalid_ctx(ctx)) return -1;
  return ctx->s;
}

int get_fd_by_ctx(modbus_t *ctx) { return modbus_get_socket(ctx); }

namespace {

// The member pointer selects which of the two timeouts is set, so both share the same checks. usec
// must stay below one second. Zero in both parts is allowed only for the byte timeout, where it
// means none; a zero response timeout would leave a reply no time to arrive.
int set_timeout(modbus_t *ctx, struct timeval modbus_t::*field, uint32_t sec, uint32_t usec, bool zero_ok) {
  if (ctx == nullptr || (!zero_ok && sec == 0 && usec == 0) || usec > 999999) {
    errno = EINVAL;
    return -1;
  }
  (ctx->*field).tv_sec = sec;
  (ctx->*field).tv_usec = usec;
  return 0;
}

// Either output pointer may be null when the caller needs just the other part.
int get_timeout(modbus_t *ctx, struct timeval modbus_t::*field, uint32_t *sec, uint32_t *usec) {
  if (invalid_ctx(ctx)) return -1;
  if (sec) *sec = static_cast<uint32_t>((ctx->*field).tv_sec);
  if (usec) *usec = static_cast<uint32_t>((ctx->*field).tv_usec);
  return 0;
}

}  // namespace

int modbus_set_response_timeout(modbus_t *ctx, uint32_t sec, uint32_t usec) {
  return set_timeout(ctx, &modbus_t::response_timeout, sec, usec, false);
}

int modbus_get_response_timeout(modbus_t *ctx, uint32_t *sec, uint32_t *usec) {
  return get_timeout(ctx, &modbus_t::response_timeout, sec, usec);
}

int modbus_set_byte_timeout(modbus_t *ctx, uint32_t sec, uint32_t usec) {
  return set_timeout(ctx, &modbus_t::byte_timeout, sec, usec, true);
}

int modbus_get_byte_timeout(modbus_t *ctx, uint32_t *sec, uint32_t *usec) {
  return get_timeout(ctx, &modbus_t::byte_timeout, sec, usec);
}

// This is also the index of the function code in a received frame. The unit identifier is the byte
// before it.
int modbus_get_header_length(modbus_t *ctx) {
  if (invalid_ctx(ctx)) return -1;
  return static_cast<int>(ctx->backend->header_length);
}

int modbus_set_debug(modbus_t *ctx, int flag) {
  if (invalid_ctx(ctx)) return -1;
  ctx->debug = flag;
  return 0;
}

// Copies the name into the context, cut to fit, so the caller's string need not live on. It
// appears in front of each traced frame.
int modbus_set_name(modbus_t *ctx, const char *name) {
  if (invalid_ctx(ctx)) return -1;
  snprintf(ctx->name, sizeof ctx->name, "%s", name != nullptr ? name : "");
  return 0;
}

const char *modbus_get_name(modbus_t *ctx) { return ctx != nullptr ? ctx->name : ""; }

// The text lives in the context: it changes with the next request and is gone once the context is
// freed. After a successful exchange it is empty, because transaction clears it at the start.
const char *modbus_get_refusal(modbus_t *ctx) { return ctx != nullptr ? ctx->refusal : ""; }

// Counts the bytes wait_silent threw away before the latest request, which shows late replies or
// noise on an RTU line.
int modbus_get_dropped(modbus_t *ctx) { return ctx != nullptr ? ctx->dropped : 0; }

int modbus_get_reply_slave(modbus_t *ctx) { return ctx != nullptr ? ctx->reply_slave : -1; }

// The channel pointer is kept as it is and handed back on each call, so what it points to must
// outlive the callback's use. A null cb turns the reporting off.
void modbus_set_raw_send_callback(modbus_t *ctx, modbus_raw_send_cb_t cb, void *channel) {
  if (ctx == nullptr) return;
  ctx->raw_send_cb = cb;
  ctx->raw_send_channel = channel;
}

void modbus_set_raw_receive_callback(modbus_t *ctx, modbus_raw_receive_cb_t cb, void *channel) {
  if (ctx == nullptr) return;
  ctx->raw_receive_cb = cb;
  ctx->raw_receive_channel = channel;
}

// ---- client requests -------------------------------------------------------------

int modbus_read_bits(modbus_t *ctx, int addr, int nb, uint8_t *dest) {
  if (invalid_ctx(ctx)) return -1;
  // The check guards the upper limit. dest needs one byte for each bit asked for, not one for each
  // eight.
  if (nb > MODBUS_MAX_READ_BITS) return too_many(ctx, "Too many bits requested", nb, MODBUS_MAX_READ_BITS);
  return read_io_status(ctx, 1, addr, nb, dest);
}

int modbus_read_input_bits(modbus_t *ctx, int addr, int nb, uint8_t *dest) {
  if (invalid_ctx(ctx)) return -1;
  if (nb > MODBUS_MAX_READ_BITS) return too_many(ctx, "Too many discrete inputs requested", nb, MODBUS_MAX_READ_BITS);
  return read_io_status(ctx, 2, addr, nb, dest);
}

int modbus_read_registers(modbus_t *ctx, int addr, int nb, uint16_t *dest) {
  if (invalid_ctx(ctx)) return -1;
  if (nb > MODBUS_MAX_READ_REGISTERS)
    return too_many(ctx, "Too many registers requested", nb, MODBUS_MAX_READ_REGISTERS);
  return read_registers(ctx, 3, addr, nb, dest);
}

int modbus_read_input_registers(modbus_t *ctx, int addr, int nb, uint16_t *dest) {
  if (invalid_ctx(ctx)) return -1;
  if (nb > MODBUS_MAX_READ_REGISTERS) {
    fprintf(stderr, "ERROR Too many input registers requested (%d > %d)\n", nb, MODBUS_MAX_READ_REGISTERS);
    errno = MODBUS_ERROR_TOO_MANY_DATA;
    return -1;
  }
  return read_registers(ctx, 4, addr, nb, dest);
}

int modbus_write_bit(modbus_t *ctx, int addr, int status) {
  if (invalid_ctx(ctx)) return -1;
  // On the wire a coil is 0xFF00 for on and 0 for off, so a non-zero status is mapped to 0xFF00.
  // modbus_reply accepts just these two values as well.
  return write_single(ctx, 5, addr, status ? 0xFF00 : 0);
}

int modbus_write_register(modbus_t *ctx, int addr, int value) {
  if (invalid_ctx(ctx)) return -1;
  return write_single(ctx, 6, addr, value);
}

int modbus_write_bits(modbus_t *ctx, int addr, int nb, const uint8_t *src) {
  if (invalid_ctx(ctx)) return -1;
  if (nb > MODBUS_MAX_WRITE_BITS) return too_many(ctx, "Writing too many bits", nb, MODBUS_MAX_WRITE_BITS);
  uint8_t req[MODBUS_MAX_ADU_LENGTH] = {};
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  int req_length = build_basis(ctx, 15, addr, nb, req);
  // Rounded up to whole bytes: 10 bits need 2. A quantity of zero or less adds no data, and src is
  // then not read.
  const int byte_count = nb > 0 ? (nb / 8) + ((nb % 8) ? 1 : 0) : 0;
  req[req_length++] = static_cast<uint8_t>(byte_count);
  int pos = 0;
  // Packs the entries with the lowest bit first, counting a non-zero one as 1. The ten entries
  // 1,0,1,1,0,0,0,0,1,1 become 0x0D and 0x03, and the unused high bits of the last byte stay zero.
  for (int i = 0; i < byte_count; ++i) {
    req[req_length] = 0;
    for (unsigned bit = 0x01; (bit & 0xFF) && pos < nb; bit <<= 1)
      if (src[pos++]) req[req_length] |= static_cast<uint8_t>(bit);
    ++req_length;
  }
  return transaction(ctx, req, req_length, rsp);
}

int modbus_write_registers(modbus_t *ctx, int addr, int nb, const uint16_t *src) {
  if (invalid_ctx(ctx)) return -1;
  if (nb > MODBUS_MAX_WRITE_REGISTERS)
    return too_many(ctx, "Trying to write to too many registers", nb, MODBUS_MAX_WRITE_REGISTERS);
  uint8_t req[MODBUS_MAX_ADU_LENGTH] = {};
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  int req_length = build_basis(ctx, 16, addr, nb, req);
  const int count = nb > 0 ? nb : 0;
  // The byte count goes between the quantity and the data: three registers give 6. It is a single
  // byte, which the limit on nb above takes into account.
  req[req_length++] = static_cast<uint8_t>(count * 2);
  for (int i = 0; i < count; ++i) {
    put16(req + req_length, src[i]);
    req_length += 2;
  }
  return transaction(ctx, req, req_length, rsp);
}

int modbus_mask_write_register(modbus_t *ctx, int addr, uint16_t and_mask, uint16_t or_mask) {
  if (invalid_ctx(ctx)) return -1;
  uint8_t req[MODBUS_MAX_ADU_LENGTH] = {};
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  // The basis ends with an address and a quantity, but this function has no quantity. Stepping
  // back two bytes lets the AND mask overwrite it, and the OR mask follows.
  int req_length = build_basis(ctx, 22, addr, 0, req) - 2;
  put16(req + req_length, and_mask);
  put16(req + req_length + 2, or_mask);
  req_length += 4;
  return transaction(ctx, req, req_length, rsp);
}

int modbus_write_and_read_registers(modbus_t *ctx, int write_addr, int write_nb, const uint16_t *src,
                                    int read_addr, int read_nb, uint16_t *dest) {
  if (invalid_ctx(ctx)) return -1;
  if (write_nb > MODBUS_MAX_WR_WRITE_REGISTERS)
    return too_many(ctx, "Too many registers to write", write_nb, MODBUS_MAX_WR_WRITE_REGISTERS);
  if (read_nb > MODBUS_MAX_WR_READ_REGISTERS)
    return too_many(ctx, "Too many registers requested", read_nb, MODBUS_MAX_WR_READ_REGISTERS);
  uint8_t req[MODBUS_MAX_ADU_LENGTH] = {};
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  // The read range goes first in the frame, so the basis is built from it and the write range is
  // added behind. expected_byte_count relies on this order when it takes the quantity from the
  // usual place.
  int req_length = build_basis(ctx, 23, read_addr, read_nb, req);
  put16(req + req_length, write_addr);
  put16(req + req_length + 2, write_nb);
  req_length += 4;
  const int count = write_nb > 0 ? write_nb : 0;
  req[req_length++] = static_cast<uint8_t>(count * 2);
  for (int i = 0; i < count; ++i) {
    put16(req + req_length, src[i]);
    req_length += 2;
  }
  const int rc = transaction(ctx, req, req_length, rsp);
  // transaction returns the number of registers read, so dest needs room for read_nb; the number
  // written is not reported back.
  if (rc <= 0) return rc;
  const int offset = static_cast<int>(ctx->backend->header_length);
  for (int i = 0; i < rc; ++i) dest[i] = static_cast<uint16_t>(get16(rsp + offset + 2 + (i << 1)));
  return rc;
}

int modbus_report_slave_id(modbus_t *ctx, int max_dest, uint8_t *dest) {
  if (ctx == nullptr || max_dest <= 0) {
    errno = EINVAL;
    return -1;
  }
  uint8_t req[MODBUS_MAX_ADU_LENGTH] = {};
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  // The request is just the function code, so the address and the quantity that the basis added,
  // four bytes in all, are cut off again.
  const int req_length = build_basis(ctx, 17, 0, 0, req) - 4;
  const int rc = transaction(ctx, req, req_length, rsp);
  if (rc <= 0) return rc;
  const int offset = static_cast<int>(ctx->backend->header_length) + 2;
  // Copies at most max_dest bytes but returns the full length the server sent. A result above
  // max_dest tells the caller that the answer was cut, and dest must not be read beyond max_dest.
  for (int i = 0; i < rc && i < max_dest; ++i) dest[i] = rsp[offset + i];
  return rc;
}

int modbus_send_raw_request(modbus_t *ctx, const uint8_t *raw_req, int raw_req_length) {
  if (ctx == nullptr || raw_req == nullptr || raw_req_length < 2 ||
      raw_req_length > MODBUS_TCP_MAX_ADU_LENGTH - 6) {
    errno = EINVAL;
    return -1;
  }
  // raw_req starts with the unit identifier, then the function code and its data. The basis
  // supplies the bytes in front, and the copy goes to h - 1, the place of the unit identifier, and
  // overwrites the rest of the basis.
  uint8_t req[MODBUS_MAX_ADU_LENGTH] = {};
  build_basis(ctx, raw_req[1], 0, 0, req);
  const int h = static_cast<int>(ctx->backend->header_length);
  std::memcpy(req + h - 1, raw_req, static_cast<size_t>(raw_req_length));
  // As in transaction, old input is dropped before sending so that it is not taken for the reply.
  // This function does not wait for one; modbus_receive_confirmation fetches it.
  if (ctx->backend->discard_input != nullptr) ctx->backend->discard_input(ctx);
  return send_msg(ctx, req, h - 1 + raw_req_length);
}

int modbus_receive_confirmation(modbus_t *ctx, uint8_t *rsp) {
  if (invalid_ctx(ctx)) return -1;
  // Only the framing and integrity are checked here, as there is no request to compare with. An
  // exception reply therefore comes back as an ordinary frame, and rsp must hold the largest one.
  return receive_msg(ctx, rsp, MSG_CONFIRMATION);
}

int modbus_communication_transparent(modbus_t *ctx, const uint8_t *buf, int len, uint8_t *dest) {
  if (invalid_ctx(ctx)) return -1;
  if (len > MODBUS_TRANSPARENT_MAX_LENGTH) {
    debug_err(ctx, "ERROR Too many registers requested (%d > %d)\n", len, MODBUS_TRANSPARENT_MAX_LENGTH);
    errno = MODBUS_ERROR_TOO_MANY_DATA;
    return -1;
  }
  if (ctx->backend->build_request_basis_communication_transparent == nullptr) return -1;
  if (len < 0 || (buf == nullptr && len > 0) || dest == nullptr) {
    errno = EINVAL;
    return -1;
  }
  uint8_t req[MODBUS_MAX_ADU_LENGTH] = {};
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  const int req_length = ctx->backend->build_request_basis_communication_transparent(ctx, buf, len, req);
  int rsp_length = 0;
  // The frame length is needed here and not the quantity, so it comes through the optional last
  // argument. A negative result covers a failed send or receive and an exception reply alike.
  if (transaction(ctx, req, req_length, rsp, &rsp_length) < 0) return -1;
  // From the unit identifier on, in RTU form with its CRC.
  const int length = rsp_length - 6;
  std::memcpy(dest, rsp + 6, static_cast<size_t>(length));
  return modbus_calculate_crc(dest, length);
}

// ---- server role -----------------------------------------------------------------

int modbus_receive(modbus_t *ctx, uint8_t *req) {
  if (invalid_ctx(ctx)) return -1;
  return ctx->backend->receive(ctx, req);
}

// Answers one request: check its size, pick the function, check quantity and address, work on the
// mapping, send. Bad requests get an exception reply, except those without a function code and
// function 7, which return -1 unanswered. Register and coil changes go straight into mb_mapping,
// without a lock here.
int modbus_reply(modbus_t *ctx, const uint8_t *req, int req_length, modbus_mapping_t *mb_mapping) {
  if (ctx == nullptr || req == nullptr || mb_mapping == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int offset = static_cast<int>(ctx->backend->header_length);
  if (req_length < offset + 1) {
    errno = MODBUS_ERROR_BAD_DATA;
    return -1;
  }
  sft_t sft;
  sft.slave = req[offset - 1];
  sft.function = req[offset];
  // The backend receives the length by pointer and may change it, which is why the test for a
  // function code is repeated just below.
  sft.t_id = ctx->backend->prepare_response_tid(req, &req_length);
  if (req_length < offset + 1) {
    errno = MODBUS_ERROR_BAD_DATA;
    return -1;
  }
  // Copies are kept because response_exception raises sft.function by 0x80.
  const int function = sft.function;
  const int slave = sft.slave;
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  int rsp_length = 0;

  if (function == 7) {
    debug_err(ctx, "FIXME Not implemented\n");
    errno = ENOPROTOOPT;
    return -1;
  }

  const bool known = (function >= 1 && function <= 6) || function == 15 || function == 16 || function == 17 ||
                     function == 22 || function == 23;
  if (known && req_length < request_fixed_length(offset, function)) {
    // Too short for its function code: nothing of it is read.
    rsp_length = response_exception(ctx, &sft, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, rsp, false,
                                    "Request too short for function 0x%X (%d bytes)\n", function, req_length);
  } else {
    // Code 17 and unknown codes may have no address at all, so the field is read only when its two
    // bytes are there. Zero stands in for it, and those cases do not use it.
    const int address = req_length >= offset + 3 ? get16(req + offset + 1) : 0;
    switch (function) {
      case 1:
      case 2: {
        const bool input = function == 2;
        rsp_length = reply_read(ctx, &sft, rsp, address, get16(req + offset + 3),
                                input ? mb_mapping->start_input_bits : mb_mapping->start_bits,
                                input ? mb_mapping->nb_input_bits : mb_mapping->nb_bits,
                                input ? mb_mapping->tab_input_bits : mb_mapping->tab_bits,
                                input ? "read_input_bits" : "read_bits", MODBUS_MAX_READ_BITS);
        break;
      }
      case 3:
      case 4: {
        const bool input = function == 4;
        rsp_length = reply_read(ctx, &sft, rsp, address, get16(req + offset + 3),
                                input ? mb_mapping->start_input_registers : mb_mapping->start_registers,
                                input ? mb_mapping->nb_input_registers : mb_mapping->nb_registers,
                                input ? mb_mapping->tab_input_registers : mb_mapping->tab_registers,
                                input ? "read_input_registers" : "read_registers", MODBUS_MAX_READ_REGISTERS);
        break;
      }
      case 5: {
        const int mapping_address = address - mb_mapping->start_bits;
        const int data = get16(req + offset + 3);
        if (mapping_address < 0 || mapping_address >= mb_mapping->nb_bits) {
          rsp_length = response_exception(ctx, &sft, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, rsp, false,
                                          "Illegal data address 0x%0X in write_bit\n", address);
        } else if (data == 0xFF00 || data == 0) {
          // The table holds one byte per coil, so the wire value 0xFF00 is stored as 1.
          mb_mapping->tab_bits[mapping_address] = data ? 1 : 0;
          // The answer to a single write is the request itself up to the end of its value, header
          // included, so it is copied and not built.
          rsp_length = offset + 5;
          std::memcpy(rsp, req, static_cast<size_t>(rsp_length));
        } else {
          rsp_length = response_exception(ctx, &sft, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, rsp, false,
                                          "Illegal data value 0x%0X in write_bit request at address %0X\n", data,
                                          address);
        }
        break;
      }
      case 6: {
        const int mapping_address = address - mb_mapping->start_registers;
        if (mapping_address < 0 || mapping_address >= mb_mapping->nb_registers) {
          rsp_length = response_exception(ctx, &sft, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, rsp, false,
                                          "Illegal data address 0x%0X in write_register\n", address);
        } else {
          mb_mapping->tab_registers[mapping_address] = static_cast<uint16_t>(get16(req + offset + 3));
          rsp_length = offset + 5;
          std::memcpy(rsp, req, static_cast<size_t>(rsp_length));
        }
        break;
      }
      case 15:
      case 16: {
        const bool coils = function == 15;
        const int max = coils ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS;
        const int start = coils ? mb_mapping->start_bits : mb_mapping->start_registers;
        const int count = coils ? mb_mapping->nb_bits : mb_mapping->nb_registers;
        const char *name = coils ? "write_bits" : "write_registers";
        const int nb = get16(req + offset + 3);
        const int byte_count = req[offset + 5];
        // The bytes the quantity calls for: 10 coils need 2, 10 registers need 20. The tests below
        // run in the order quantity, byte count, address, and the tables are touched only after
        // all three have passed.
        const int needed = coils ? (nb / 8) + ((nb % 8) ? 1 : 0) : nb * 2;
        const int mapping_address = address - start;
        if (nb < 1 || nb > max) {
          rsp_length = response_exception(ctx, &sft, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, rsp, true,
                                          "Illegal number of values %d in %s (max %d)\n", nb, name, max);
        } else if (byte_count != needed || offset + 6 + byte_count > req_length) {
          // The data must be exactly what the quantity needs and all there.
          rsp_length = response_exception(ctx, &sft, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, rsp, true,
                                          "Illegal byte count %d for %d values in %s\n", byte_count, nb, name);
        } else if (mapping_address < 0 || mapping_address + nb > count) {
          rsp_length = response_exception(ctx, &sft, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, rsp, false,
                                          "Illegal data address 0x%0X in %s\n",
                                          mapping_address < 0 ? address : address + nb, name);
        } else {
          if (coils) {
            modbus_set_bits_from_bytes(mb_mapping->tab_bits, mapping_address, static_cast<unsigned>(nb),
                                       req + offset + 6);
          } else {
            for (int i = 0; i < nb; ++i)
              mb_mapping->tab_registers[mapping_address + i] =
                  static_cast<uint16_t>(get16(req + offset + 6 + (i << 1)));
          }
          rsp_length = ctx->backend->build_response_basis(&sft, rsp);
          // The response basis ends right behind the function code, and the request has its
          // address and quantity at the same position. These four bytes are copied as the
          // confirmation; the data is not echoed.
          std::memcpy(rsp + rsp_length, req + rsp_length, 4);
          rsp_length += 4;
        }
        break;
      }
      case 17: {
        rsp_length = ctx->backend->build_response_basis(&sft, rsp);
        // sizeof counts the terminating zero, which is not sent. The eight characters of the text
        // plus ID and run indicator give a byte count of 10.
        const int text = static_cast<int>(sizeof kServerIdText) - 1;
        rsp[rsp_length++] = static_cast<uint8_t>(2 + text);
        rsp[rsp_length++] = kServerId;
        rsp[rsp_length++] = 0xFF;
        std::memcpy(rsp + rsp_length, kServerIdText, static_cast<size_t>(text));
        rsp_length += text;
        break;
      }
      case 22: {
        const int mapping_address = address - mb_mapping->start_registers;
        if (mapping_address < 0 || mapping_address >= mb_mapping->nb_registers) {
          rsp_length = response_exception(ctx, &sft, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, rsp, false,
                                          "Illegal data address 0x%0X in write_register\n", address);
        } else {
          // Bits set in the AND mask keep their old value, and the others are taken from the OR
          // mask. With 0x00AB in the register, AND 0xFFF0 and OR 0x0005 the result is 0x00A0 |
          // 0x0005 = 0x00A5.
          const int data = mb_mapping->tab_registers[mapping_address];
          const int and_mask = get16(req + offset + 3);
          const int or_mask = get16(req + offset + 5);
          mb_mapping->tab_registers[mapping_address] =
              static_cast<uint16_t>((data & and_mask) | (or_mask & (~and_mask)));
          rsp_length = offset + 7;
          std::memcpy(rsp, req, static_cast<size_t>(rsp_length));
        }
        break;
      }
      case 23: {
        const int nb = get16(req + offset + 3);
        const int address_write = get16(req + offset + 5);
        const int nb_write = get16(req + offset + 7);
        const int nb_write_bytes = req[offset + 9];
        // Both ranges lie in the holding registers and are checked before anything is written, so
        // a bad read range does not leave a half-done request behind.
        const int mapping_address = address - mb_mapping->start_registers;
        const int mapping_address_write = address_write - mb_mapping->start_registers;
        if (nb_write < 1 || nb_write > MODBUS_MAX_WR_WRITE_REGISTERS || nb < 1 || nb > MODBUS_MAX_WR_READ_REGISTERS ||
            nb_write_bytes != nb_write * 2 || offset + 10 + nb_write_bytes > req_length) {
          rsp_length = response_exception(ctx, &sft, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, rsp, true,
                                          "Illegal nb of values (W%d, R%d) in write_and_read_registers (max W%d, "
                                          "R%d)\n",
                                          nb_write, nb, MODBUS_MAX_WR_WRITE_REGISTERS, MODBUS_MAX_WR_READ_REGISTERS);
        } else if (mapping_address < 0 || mapping_address + nb > mb_mapping->nb_registers ||
                   mapping_address_write < 0 || mapping_address_write + nb_write > mb_mapping->nb_registers) {
          rsp_length = response_exception(ctx, &sft, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, rsp, false,
                                          "Illegal data read address 0x%0X or write address 0x%0X "
                                          "write_and_read_registers\n",
                                          mapping_address < 0 ? address : address + nb,
                                          mapping_address_write < 0 ? address_write : address_write + nb_write);
        } else {
          // The write comes before the read, so where the two ranges overlap the reply carries the
          // new values.
          for (int i = 0; i < nb_write; ++i)
            mb_mapping->tab_registers[mapping_address_write + i] =
                static_cast<uint16_t>(get16(req + offset + 10 + (i << 1)));
          rsp_length = ctx->backend->build_response_basis(&sft, rsp);
          rsp[rsp_length++] = static_cast<uint8_t>(nb << 1);
          for (int i = 0; i < nb; ++i) {
            put16(rsp + rsp_length, mb_mapping->tab_registers[mapping_address + i]);
            rsp_length += 2;
          }
        }
        break;
      }
      default:
        rsp_length = response_exception(ctx, &sft, MODBUS_EXCEPTION_ILLEGAL_FUNCTION, rsp, true,
                                        "Unknown Modbus function code: 0x%0X\n", function);
        break;
    }
  }

  // A request to the broadcast unit is applied but never answered.
  if (slave == MODBUS_BROADCAST_ADDRESS) return 0;
  return send_msg(ctx, rsp, rsp_length);
}

// Lets a server program refuse a request itself. req must hold at least the header and the
// function code, because no length is passed to check it with.
int modbus_reply_exception(modbus_t *ctx, const uint8_t *req, unsigned int exception_code) {
  if (ctx == nullptr || req == nullptr || exception_code >= MODBUS_EXCEPTION_MAX) {
    errno = EINVAL;
    return -1;
  }
  const int offset = static_cast<int>(ctx->backend->header_length);
  // prepare_response_tid wants a length to work on. The caller has given none, so the largest one
  // is passed and the result is not used.
  int req_length = MODBUS_MAX_ADU_LENGTH;
  sft_t sft;
  sft.slave = req[offset - 1];
  sft.function = req[offset] + 0x80;
  sft.t_id = ctx->backend->prepare_response_tid(req, &req_length);
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  int rsp_length = ctx->backend->build_response_basis(&sft, rsp);
  rsp[rsp_length++] = static_cast<uint8_t>(exception_code);
  return send_msg(ctx, rsp, rsp_length);
}

// ---- register image ----------------------------------------------------------------

namespace {

// The image and the storage of its four tables, freed together.
struct mapping_storage : modbus_mapping_t {
  // The tab_ pointers of the base point into these vectors, so they must not be resized after the
  // image has been set up, or the pointers would dangle.
  std::vector<uint8_t> bits, input_bits;
  std::vector<uint16_t> input_registers, registers;
};

template <class T>
T *table(std::vector<T> &v, int count) {
  // An empty table gives a null pointer, matching a count of 0 in the image. The range checks in
  // modbus_reply refuse an access to it before the pointer is used. Other tables start filled with
  // zeros.
  if (count <= 0) return nullptr;
  v.assign(static_cast<size_t>(count), T{});
  return v.data();
}

}  // namespace

modbus_mapping_t *modbus_mapping_new_start_address(int start_bits, int nb_bits, int start_input_bits,
                                                   int nb_input_bits, int start_registers, int nb_registers,
                                                   int start_input_registers, int nb_input_registers) {
  try {
    // The unique_ptr holds the storage until the end, so an allocation that fails halfway frees
    // what was already obtained. Negative counts are stored as 0 in the image.
    auto m = std::make_unique<mapping_storage>();
    modbus_mapping_t &image = *m;
    image = modbus_mapping_t{};
    image.nb_bits = nb_bits > 0 ? nb_bits : 0;
    image.start_bits = start_bits;
    image.nb_input_bits = nb_input_bits > 0 ? nb_input_bits : 0;
    image.start_input_bits = start_input_bits;
    image.nb_input_registers = nb_input_registers > 0 ? nb_input_registers : 0;
    image.start_input_registers = start_input_registers;
    image.nb_registers = nb_registers > 0 ? nb_registers : 0;
    image.start_registers = start_registers;
    image.tab_bits = table(m->bits, nb_bits);
    image.tab_input_bits = table(m->input_bits, nb_input_bits);
    image.tab_input_registers = table(m->input_registers, nb_input_registers);
    image.tab_registers = table(m->registers, nb_registers);
    return m.release();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}

// Shorthand for tables that start at protocol address 0, where address and index are the same.
modbus_mapping_t *modbus_mapping_new(int nb_bits, int nb_input_bits, int nb_registers, int nb_input_registers) {
  return modbus_mapping_new_start_address(0, nb_bits, 0, nb_input_bits, 0, nb_registers, 0, nb_input_registers);
}

void modbus_mapping_free(modbus_mapping_t *mb_mapping) {
  if (mb_mapping == nullptr) return;
  // The cast back to the full type is needed so that the vectors are destroyed as well. It is
  // valid only for images made by the two functions above; one built by hand must not be passed
  // here.
  std::unique_ptr<mapping_storage> owned(static_cast<mapping_storage *>(mb_mapping));
}

// ---- data conversion -------------------------------------------------------------

void modbus_set_bits_from_byte(uint8_t *dest, int idx, uint8_t value) {
  // Spreads a byte over eight entries, lowest bit first: 0x05 gives 1,0,1,0,0,0,0,0. dest must
  // have room up to idx + 7.
  for (int i = 0; i < 8; ++i) dest[idx + i] = (value & (1u << i)) ? 1 : 0;
}

void modbus_set_bits_from_bytes(uint8_t *dest, int idx, unsigned int nb_bits, const uint8_t *tab_byte) {
  // The source is read from its first bit whatever idx is, so the target need not begin on a
  // multiple of eight. Entry 9, for example, comes from bit 1 of tab_byte[1].
  for (unsigned i = 0; i < nb_bits; ++i) dest[idx + static_cast<int>(i)] = (tab_byte[i / 8] >> (i % 8)) & 1;
}

uint8_t modbus_get_byte_from_bits(const uint8_t *src, int idx, unsigned int nb_bits) {
  // More than eight entries do not fit in the result, so the rest is ignored. With fewer, the
  // missing high bits are zero, and a non-zero entry counts as 1.
  if (nb_bits > 8) nb_bits = 8;
  unsigned value = 0;
  for (unsigned i = 0; i < nb_bits; ++i) value |= (src[idx + static_cast<int>(i)] ? 1u : 0u) << i;
  return static_cast<uint8_t>(value);
}

namespace {

// Copies the bit pattern and does not convert the number. memcpy is the defined way to do this;
// reading through a cast pointer would break the aliasing rules.
float float_of(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t bits_of(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// The cast comes before the shift because a uint16_t is promoted to int, and a set top bit would
// then be shifted into the sign.
uint32_t words(uint16_t high, uint16_t low) { return (static_cast<uint32_t>(high) << 16) | low; }

// The reverse of words: the high half goes into the first register. Setters that need the low half
// first store the two halves themselves.
void split(uint32_t v, uint16_t *dest_high_first) {
  dest_high_first[0] = static_cast<uint16_t>(v >> 16);
  dest_high_first[1] = static_cast<uint16_t>(v);
}

}  // namespace

// The getters differ in which register holds the high half and whether the bytes are swapped. For
// 1.0, bit pattern 0x3F800000, the two registers are 0x0000 0x803F for abcd, 0x3F80 0x0000 for
// dcba, 0x0000 0x3F80 for badc and 0x803F 0x0000 for cdab. modbus_get_float reads the same layout
// as badc.
float modbus_get_float_abcd(const uint16_t *src) { return float_of(__builtin_bswap32(words(src[0], src[1]))); }
float modbus_get_float_dcba(const uint16_t *src) { return float_of(words(src[0], src[1])); }
float modbus_get_float_badc(const uint16_t *src) { return float_of(words(src[1], src[0])); }
float modbus_get_float_cdab(const uint16_t *src) { return float_of(__builtin_bswap32(words(src[1], src[0]))); }
float modbus_get_float(const uint16_t *src) { return float_of(words(src[1], src[0])); }

// Each setter writes the layout that the getter with the same suffix reads, so a value survives
// the round trip bit for bit. Swapping the bytes of 0x3F800000 gives 0x0000803F, stored here as
// 0x0000 and 0x803F. dest needs room for two registers.
void modbus_set_float_abcd(float f, uint16_t *dest) { split(__builtin_bswap32(bits_of(f)), dest); }
void modbus_set_float_dcba(float f, uint16_t *dest) { split(bits_of(f), dest); }
void modbus_set_float_badc(float f, uint16_t *dest) {
  const uint32_t v = bits_of(f);
  // Low half first, the opposite of split: 1.0 is stored as 0x0000 and then 0x3F80.
  dest[0] = static_cast<uint16_t>(v);
  dest[1] = static_cast<uint16_t>(v >> 16);
}
void modbus_set_float_cdab(float f, uint16_t *dest) {
  // Here the bytes are swapped as well and the low half of the result goes first, so 1.0 becomes
  // 0x803F and then 0x0000.
  const uint32_t v = __builtin_bswap32(bits_of(f));
  dest[0] = static_cast<uint16_t>(v);
  dest[1] = static_cast<uint16_t>(v >> 16);
}
void modbus_set_float(float f, uint16_t *dest) { modbus_set_float_badc(f, dest); }
