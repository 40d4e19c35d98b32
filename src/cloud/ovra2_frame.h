// The cloud link's message framing: topics "ovra2/<type>/<sn>/<funcId>",
// the JSON envelope every message begins with, the reply to a set request,
// the result message of the management and maintenance answers, LZ4 blocks
// (the text and its NUL; sent on "<topic>/lz4/<length with the NUL>",
// received on any topic holding "lz4") and the subscriptions of a client.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cloud/ovra2_client.h"

struct cJSON;

inline constexpr int OVRA2_TOPIC_PART_MAX = 63;  // type, serial number, function name
inline constexpr int OVRA2_REPLY_MAX = 1023;     // a reply or result message, characters

// Sends len bytes of text on topic: plain with disable_lz4, else one LZ4
// block of the text and its NUL on "<topic>/lz4/<len + 1>". The session's
// publish result (0 sent), or -1 when compression gives nothing. The state
// of the client is not looked at.
int mqtt_publish_message(mqtt_ovra2_var_t *var, const char *topic, const char *text, int len);

// The envelope "{"funcId":"%s","lcSN":"%s","seq": %d,"time":%ld,<members>}".
// seq 0 takes the client's next own number (fetch-and-add, so no two
// messages share one).
std::string package_based_field(mqtt_ovra2_var_t *var, const char *funcId, int seq, const char *members);

// The reply to a set request: the envelope with "result" on
// "ovra2/SetResp/<sn>/<funcId>". The publish result.
int write_response(mqtt_ovra2_var_t *var, int seq, int result, const char *funcId);

// The result message "{"funcId":"%s","lcSN": "%s","seq": %d,"time":%lu,
// "result": %d[,"<info_name>":<info, formatted>]}" of at most 1023
// characters. An info member that would make it longer is left out
// (logged), so the message stays whole JSON; info_name and info may be
// nullptr.
std::string simple_result_text(const char *sn, const char *funcId, int seq, int result, const char *info_name,
                               const cJSON *info);
// The result message on "ovra2/<type>/<sn>/<funcId>" through the client.
int mqtt_publish_simple_result(mqtt_ovra2_var_t *var, const char *type, const char *funcId, int seq, int result,
                               const char *info_name, const cJSON *info);

// The parts of "ovra2/<type>/<sn>/<rest>" into three 64-byte buffers: type
// and serial number end at the next "/"; rest is what follows the third
// "/" up to the first blank, or (compressed) up to the next "/", the level
// before "lz4". Missing parts stay empty, as a scan of the topic would
// leave them; an empty part ends the scan. false for a part longer than 63
// characters.
bool ovra2_split_topic(const char *topic, bool compressed, char *type, char *sn, char *func);

// A received message as text (up to its first NUL), with the topic's parts
// in the three 64-byte buffers. nullopt for a malformed LZ4 block, one that
// expands beyond 1000 times its size or mqtt_payload_limit_bytes(), and a
// topic part longer than 63 characters (all logged).
std::optional<std::string> get_payload_data(const char *topic, const void *payload, int len, char *message_type,
                                            char *function_id, char *sn);

// Logs topic and text ("pub topic [...] data:[...]", level 6), publishes
// them, and logs a failure ("send data error!!", level 4): the publish result.
int publish_logged(mqtt_ovra2_var_t *var, const char *topic, const std::string &text);

namespace vb::cloud {

// printf into a new text.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vb::cloud

// Adds the client's subscriptions (the set topics only with its write
// switch) before its session starts.
void mqtt_ovra2_subscribe_all(mqtt_ovra2_var_t *var);
