/*
 * Turns received CAN frames into tag values and queued tag writes into frames, with the block's
 * 8-byte buffer as the meeting point of both directions. The channel's dispatch copies a frame
 * into that buffer and then calls extract_can_data, which decodes each tag whose rule accepts the
 * data. A write takes the opposite path: the tag's block is looked up, the value is encoded into
 * the same buffer, and a frame built from it goes to the caller's sender.
 */
#include "fieldbus/can_codec.h"

#include <cstring>

#include "fieldbus/frame_codec.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "records/records.h"
#include "tagdb/online.h"

namespace {

using vb::fieldbus::field_result;

const char *tag_key(const tag_t *tag) {
  if (tag->dev_tag_name != nullptr && tag->dev_tag_name[0] != '\0') return tag->dev_tag_name;
  return tag->name != nullptr ? tag->name : "";
}

const can_parser_info_t *rule_of(const tag_t *tag) {
  return tag != nullptr ? static_cast<const can_parser_info_t *>(tag->proto_ptr) : nullptr;
}

// The frame data agree with the rule's target on every masked bit.
bool gate_passes(const proto_can_poll &poll, const can_parser_info_t &rule) {
  // XOR leaves a 1 where data and target differ, and the mask drops the bits that don't matter.
  // With mask 0x0F and target 0x03, data 0x53 passes (0x50 & 0x0F is 0) and 0x54 fails (0x57 &
  // 0x0F is 7). A mask of 0 accepts every frame.
  return ((poll.data ^ rule.data_target) & rule.data_mask) == 0;
}

}  // namespace

int extract_can_data(proto_can_poll *poll, uint64_t cur_ms, channel_t *) {
  if (poll == nullptr || poll->p_tag.empty()) return 0;
  // Done before the gates, so a frame that no rule accepts still counts as a sign of life, for the
  // first tag's device only.
  if (poll->p_tag.front() != nullptr) refresh_online_state(poll->p_tag.front()->dev_ptr);
  for (tag_t *tag : poll->p_tag) {
    const can_parser_info_t *rule = rule_of(tag);
    if (rule == nullptr || !gate_passes(*poll, *rule)) continue;
    const vb::fieldbus::frame_field f = vb::fieldbus::frame_field_of(*rule);
    if (vb::fieldbus::decode_frame_tag(f, poll->buff, CAN_DATA_BYTES, tag, cur_ms) == field_result::type_error) {
      PROTO_LOG(LOG_ERR, "extract data error, date type isn't supported, data_type = %d, tag=%s, id:%d, index:%d",
                static_cast<int>(rule->data_type), tag->name, static_cast<int>(rule->id),
                static_cast<int>(rule->byte_index));
      BUSINESS_LOG(3, DAS_ID_CAN_4, tag_key(tag), "[数采]: id: %d, tag: %s, %d 不支持的协议数据类型, 请检查模板",
                   static_cast<int>(rule->id), tag->name, static_cast<int>(rule->data_type));
    }
  }
  // This is the block's own length, capped at 8; dispatch does not store the received frame's
  // length there.
  const int dlc = poll->dlc <= CAN_DATA_BYTES ? poll->dlc : CAN_DATA_BYTES;
  abnormal_log_match_record(poll->p_tag.data(), static_cast<int>(poll->p_tag.size()), poll->buff, dlc, poll->buff,
                            dlc);
  return 0;
}

// The tag's list type picks the list, 0 for interval and 1 for round-robin blocks, and its list
// number is the index there. Another type, or an index outside the list, gives null.
proto_can_poll *can_tag_block(const tag_t *tag) {
  if (tag == nullptr || tag->chan_ptr == nullptr || tag->poll_list_num < 0) return nullptr;
  const channel_t *chan = tag->chan_ptr;
  const auto i = static_cast<std::size_t>(tag->poll_list_num);
  switch (static_cast<unsigned char>(tag->poll_list_type)) {
    case 0: return i < chan->chunks_interv.size() ? static_cast<proto_can_poll *>(chan->chunks_interv[i]->chunk_proto_ptr) : nullptr;
    case 1:
      return i < chan->chunks_nonstop.size() ? static_cast<proto_can_poll *>(chan->chunks_nonstop[i]->chunk_proto_ptr)
                                             : nullptr;
    default: return nullptr;
  }
}

int can_tag_write_dev(const can_frame_sender &send, tag_t *write_tag) {
  const can_parser_info_t *rule = rule_of(write_tag);
  proto_can_poll *block = can_tag_block(write_tag);
  if (rule == nullptr || block == nullptr) {
    PROTO_LOG(LOG_ERR, "can write: no rule or block for tag %s", write_tag != nullptr ? tag_key(write_tag) : "");
    return -1;
  }
  const vb::fieldbus::frame_field f = vb::fieldbus::frame_field_of(*rule);
  field_result r = field_result::ok;
  // Encoding into the shared buffer lets the frame carry the block's other bytes along. The buffer
  // is changed before the send, so a failed send does not undo it.
  const int placed = vb::fieldbus::encode_frame_field(f, *write_tag, block->buff, CAN_DATA_BYTES, &r);
  if (r == field_result::type_error) {
    PROTO_LOG(LOG_ERR, "write reg type error, [id:%d, index:0x%x, type=%d]", static_cast<int>(rule->id),
              static_cast<unsigned>(rule->byte_index), static_cast<int>(rule->data_type));
    BUSINESS_LOG(2, DAS_ID_CAN_3, tag_key(write_tag), "[数采]: id: %d, %d 不支持的数据类型, 请检查模板配置",
                 static_cast<int>(rule->id), static_cast<int>(rule->data_type));
  }
  if (placed <= 0) return -1;

  can_frame frame{};
  // Without a send id the whole block goes out under its own id. Otherwise only the encoded bytes
  // go, moved to the front: byte_index 2 with 2 bytes placed sends buffer bytes 2 and 3 as data
  // bytes 0 and 1, dlc 2.
  if (rule->send_id == CAN_NO_SEND_ID) {
    frame.can_id = block->id;
    frame.can_dlc = block->dlc <= CAN_DATA_BYTES ? block->dlc : CAN_DATA_BYTES;
    std::memcpy(frame.data, block->buff, frame.can_dlc);
  } else {
    frame.can_id = rule->send_id;
    frame.can_dlc = static_cast<uint8_t>(placed);
    std::memcpy(frame.data, block->buff + rule->byte_index, static_cast<std::size_t>(placed));
  }
  if (!send) return -1;
  return send(frame);
}
