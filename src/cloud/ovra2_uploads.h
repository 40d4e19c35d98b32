// The uploads the platform asks for: a device's daily snapshot file
// ("History", on a thread of its own per request) and the accident package
// of the handshake "AccidentCreateUpload" / "AccidentUploadInfo" /
// "AccidentFinishUpload" / "AccidentClear" (on the cloud client
// "mqtt_ovra2" only). Transfers go by FTP or HTTP upload to the place the
// platform names; passwords arrive base64-encoded, are decoded only for the
// transfer and never reach a log.
#pragma once

#include <memory>
#include <string>

#include "cloud/ovra2_client.h"

struct cJSON;

// One upload request. An empty text is an absent member; httpurl not empty
// means HTTP mode (the four FTP members are then empty).
struct QUEUE_MSG_S {
  std::string host;    // FTP server host
  int port = 0;        // FTP server port
  std::string user;    // FTP user
  std::string passwd;  // FTP password as received, base64-encoded
  std::string file;    // the remote file name the platform chose
  std::string no;      // device number (snapshot)
  std::string date;    // day directory, year-month-day (snapshot)
  std::string httpurl; // HTTP upload address
  int seq = 0;               // "seq" of the set command (snapshot)
  std::string function_id;   // "funcId" of the set command (snapshot)
  mqtt_ovra2_var_t *var = nullptr;  // the client that received the request

  QUEUE_MSG_S() = default;
  QUEUE_MSG_S(const QUEUE_MSG_S &) = delete;
  QUEUE_MSG_S &operator=(const QUEUE_MSG_S &) = delete;
  ~QUEUE_MSG_S();  // wipes the password text
};
using queue_msg_ptr = std::unique_ptr<QUEUE_MSG_S>;

// Frees the request (its password text wiped); nothing for nullptr.
void queue_smg_free(queue_msg_ptr msg);

// ---- snapshot upload ----

// The upload task of one request, on the thread "snapshoot_task": answers
// the platform and clears the client's snapshoot_thread_state at its end.
void snapshoot_data_task(queue_msg_ptr msg);
// The steps of the task: copy, compression, reply, transfer.
void msg_mqueue_deal(QUEUE_MSG_S *msg);
// 1 when the CPU stays at or below 70 % for one whole pass of 5 samples
// (up to 10 passes, each sample the sampler's own measurement), else 0.
int snapshoot_cpu_ok_for_zip(void);
// The remote name of an archive: a ".csv" ending (any case, name of 4
// characters or more) becomes ".zip", any other name gets ".zip" appended.
std::string snapshoot_derive_remote_upload_name(const char *file);
// The "History" answer on "ovra2/SetResp/<sn>/<function>": the publish
// result.
int snapshoot_response(mqtt_ovra2_var_t *var, int seq, int result, const char *function, long long size,
                       const char *md5);

// ---- accident package ----

// Sends the offered record's package as msg says and reports the end with
// "AccidentFinishUpload": 0, or -1 (logged).
int msg_accident_file_ftp_send(QUEUE_MSG_S *msg);
// Publishes "AccidentFinishUpload" on "ovra2/LcPost/<sn>/AccidentFinishUpload":
// 0, or -1 when not published.
int accident_finish_upload(mqtt_ovra2_var_t *var, const char *file_name, const char *md5, long long size);

namespace vb::cloud {

// Fills the transfer members of msg from a request's "info": "file", then
// "uploadurl" (HTTP mode when not empty) or "host", "port", "user" and
// "passwd" (FTP mode). false when one is missing (logged with what, prefix
// naming the request); the password is never logged.
bool upload_target_from_info(const cJSON *info, QUEUE_MSG_S *msg, const char *prefix);
// The FTP upload of local to "ftp://<host>:<port>/<remote>" with msg's user
// and its password decoded (at most 127 bytes; the decoded text and the
// credentials are wiped afterwards): ftp_upload_file's result, or -1 for a
// password that is not base64 or too long (logged without it).
int ftp_send_file(const QUEUE_MSG_S &msg, const char *remote, const char *local);
// text as a JSON string (quoted, escaped).
std::string json_quoted(const char *text);

// Waits until no snapshot upload task runs (at most limit_ms real time);
// false on time-out.
bool wait_snapshoot_tasks(int limit_ms);
// The orderly stop: a task waiting before its compression check stops
// waiting and ends with the failure answer.
void snapshoot_tasks_stop();
// Tests: waits for the running tasks, then forgets a stop asked before.
void snapshoot_tasks_reset_for_test();

}  // namespace vb::cloud
