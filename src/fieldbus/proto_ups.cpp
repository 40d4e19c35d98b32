// The UPS family's table: commands and answer fields of templates, the
// channel's transport, the blocks of points by their command, and the
// channel function (fieldbus/ups_channel.h).
#include "fieldbus/proto_ups.h"

#include <cstring>

#include "fieldbus/ups_channel.h"
#include "platform/log.h"
#include "tagdb/family_support.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;
using vb::tagdb::alloc_rec;
using vb::tagdb::fit;
using vb::tagdb::no_fit;
using vb::tagdb::prot_len_ok;
using vb::tagdb::rule_result;

// Builds the records for a UPS that is polled with short text commands, and writes them back as
// JSON. The write flag decides a point's record type: point_rule makes a ups_down_info_t for a
// write point and a ups_up_info_t for a read point. point_json and block_matches cast by the same
// distinction, so they must be told the same kind as the rule was built with. poll_record stores
// the command and its length, and block_matches compares exactly that many characters to find a
// block's points.
ups_data_t analysis_ups_type(const char *t) {
  if (t != nullptr && std::strcmp(t, "num") == 0) return UPS_DATA_FLOAT;
  if (t != nullptr && std::strcmp(t, "bits") == 0) return UPS_DATA_BIT;
  return UPS_DATA_MAX;
}

namespace {

rule_result point_rule(cJSON *prot, const device_t *, int, bool write, int idx) {
  const char *cmd = tj::text(tj::at(prot, 0));
  if (write) {
    // A write rule has exactly two elements, the command and the flag for appending the value; a
    // read rule is a different shape and is checked separately below.
    if (!prot_len_ok(prot, "ups write reg", 2, 2)) return no_fit();
    auto r = alloc_rec<ups_down_info_t>("ups_down_info");
    if (!r) return {true, nullptr};
    r->cmd = cmd ? cmd : "";
    r->need_par = tj::num(tj::at(prot, 1));
    PROTO_LOG(LOG_DEBUG, "ups_down_info[%d]:cmd=%s, need_par=%d", idx, r->cmd.c_str(), r->need_par);
    return fit(std::move(r));
  }
  // The array must have exactly five elements, although the record is filled from the first four.
  if (!prot_len_ok(prot, "ups read reg", 5, 5)) return no_fit();
  auto r = alloc_rec<ups_up_info_t>("ups_up_info");
  if (!r) return {true, nullptr};
  r->cmd = cmd ? cmd : "";
  // An unknown type word does not refuse the point: it is stored as UPS_DATA_MAX.
  r->type = analysis_ups_type(tj::text(tj::at(prot, 1)));
  r->pos = tj::num(tj::at(prot, 2));
  r->bit_pos = tj::num(tj::at(prot, 3));
  PROTO_LOG(LOG_DEBUG, "ups_up_info[%d]:cmd=%s, type=%d, pos=%d, bit_pos=%d", idx, r->cmd.c_str(), r->type, r->pos,
            r->bit_pos);
  return fit(std::move(r));
}

rule_result poll_record(cJSON *prot, const device_t *dev, int, const void *, int idx) {
  if (!prot_len_ok(prot, "ups_poll", 1, 1)) return no_fit();
  // The block is matched with its points over the command's length, so an
  // empty command would take every point and a cut one would be sent as
  // another command.
  const char *cmd = tj::text(tj::at(prot, 0));
  // The count includes the command's own line end, so "Q1" followed by a carriage return counts as
  // 3 of the 7 characters allowed.
  const std::size_t n = cmd ? std::strlen(cmd) : 0;
  if (n == 0 || n > static_cast<std::size_t>(UPS_POLL_CMD_MAX)) {
    PROTO_LOG(LOG_ERR, "device %s ups poll list[%d] refused: the command must have 1 to %d characters: %s", dev->no,
              idx, UPS_POLL_CMD_MAX, cmd ? cmd : "(none)");
    return no_fit();
  }
  auto r = alloc_rec<ups_poll_info_t>("ups_poll");
  if (!r) return {true, nullptr};
  // Copies the terminator too. A command of 7 characters fills all 8 bytes of cmd, which is why
  // the length check must come first.
  std::memcpy(r->cmd, cmd, n + 1);
  r->cmd_len = static_cast<int>(n);
  PROTO_LOG(LOG_DEBUG, "ups poll list[%d], cmd:%s, cmd_len:%d", idx, r->cmd, r->cmd_len);
  return fit(std::move(r));
}

// Read and write rules differ.
cJSON *point_json(const void *p, int, bool write) {
  cJSON *j = cJSON_CreateObject();
  // The flag picks the cast, so it must agree with the one point_rule had when it made the record.
  if (write) {
    const auto *r = static_cast<const ups_down_info_t *>(p);
    cJSON_AddStringToObject(j, "cmd", r->cmd.c_str());
    cJSON_AddNumberToObject(j, "need_par", r->need_par);
  } else {
    const auto *r = static_cast<const ups_up_info_t *>(p);
    cJSON_AddStringToObject(j, "cmd", r->cmd.c_str());
    cJSON_AddNumberToObject(j, "type", r->type);
    cJSON_AddNumberToObject(j, "pos", r->pos);
    cJSON_AddNumberToObject(j, "bit_pos", r->bit_pos);
  }
  return j;
}

cJSON *poll_json(const void *p, int) {
  const auto *r = static_cast<const ups_poll_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddStringToObject(j, "cmd", r->cmd);
  cJSON_AddNumberToObject(j, "cmd_len", r->cmd_len);
  return j;
}

std::shared_ptr<void> channel_transport(const channel_t *chan) {
  return vb::tagdb::serial_or_tcp<ups_proto_t>(chan->channel, "ups");
}

// A point belongs to the block whose command begins its own.
bool block_matches(const void *block, const void *rule, bool readonly) {
  const auto *b = static_cast<const ups_poll_info_t *>(block);
  // readonly has the opposite sense of point_rule's write flag: true means the rule is a
  // ups_up_info_t.
  const std::string &cmd =
      readonly ? static_cast<const ups_up_info_t *>(rule)->cmd : static_cast<const ups_down_info_t *>(rule)->cmd;
  // A block with command "Q1" takes points whose command is "Q1" or "Q1X". The reverse does not
  // hold: a block whose command is "Q1" plus a carriage return does not take a point written as
  // plain "Q1". With a cmd_len of 0 the comparison would succeed for every point, hence the
  // refusal in poll_record.
  return std::strncmp(cmd.c_str(), b->cmd, static_cast<std::size_t>(b->cmd_len)) == 0;
}

}  // namespace

// The table is created once and shared by all callers. Hooks not named here, such as
// device_address and bind_blocks, keep the defaults of protocol_family.
const protocol_family *ups_family() {
  static const protocol_family f{
      .name = "ups",
      .types = {PROTOCOL_TYPE_UPS},
      .point_rule = point_rule,
      .poll_record = poll_record,
      .point_json = point_json,
      .poll_json = poll_json,
      .channel_transport = channel_transport,
      .block_matches = block_matches,
      .channel = {.function = ups_channel},
  };
  return &f;
}
