// The accident package handshake of the cloud client "mqtt_ovra2": the
// announcement of the offered record's package, the upload the platform's
// instructions ask for (on the receive path, which it blocks until the
// transfer ends), the finish report and the platform's clear. A package
// that could not be delivered stays in place for the next offer.
#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cloud/ovra2_commands.h"
#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_uploads.h"
#include "common/file_transfer.h"
#include "platform/log.h"
#include "platform/root.h"
#include "records/accident.h"
#include "records/accident_pack.h"
#include "records/accident_upload.h"

namespace {

// The path is passed through vb_path before use, like the other fixed paths in these sources, so
// it is not opened as it stands here.
constexpr const char *kDataDisk = "/mnt/ssd";

// The package of the offered record.
std::string package_of(const vb::records::accident_upload_offer_t &offer) {
  // Just the record's time id and code id are filled in and the rest stays zero, so those two
  // values and the disk root decide which file is looked up.
  Accident_dispose_t rec{};
  rec.taos_timeid = offer.taos_timeid;
  rec.code_id = offer.code_id;
  return vb::records::accident_package_path(vb_path(kDataDisk), rec);
}

// The offered record's package and its size; false (logged) when it is
// gone.
bool find_package(const vb::records::accident_upload_offer_t &offer, std::string *package, long long *size) {
  *package = package_of(offer);
  EMS_LOG(LOG_INFO, "check file:%s", package->c_str());
  struct stat st {};
  // A directory or other non-regular entry under that name counts as gone too, so a size is handed
  // on for a regular file and nothing else. On false, size keeps the caller's value.
  if (::stat(package->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    EMS_LOG(LOG_ERR, "file '%s' already no exists.", package->c_str());
    return false;
  }
  *size = static_cast<long long>(st.st_size);
  return true;
}

}  // namespace

// First step of the handshake. The offered record is looked up, its package measured, and the md5
// and size are published under the topic that ends in funcId. The return is -1 when no record is
// offered, the package is gone or the publish fails.
int accident_info_report_upload(mqtt_ovra2_var_t *var, const char *funcId, const char *md5) {
  if (var == nullptr || funcId == nullptr) return -1;
  vb::records::accident_upload_offer_t offer{};
  if (!vb::records::accident_upload_offer(&offer)) {
    EMS_LOG(LOG_WARNING, "accident info report: no record is offered");
    return -1;
  }
  std::string package;
  long long size = 0;
  if (!find_package(offer, &package, &size)) return -1;
  EMS_LOG(LOG_INFO, "File copy successfully to '%s'", package.c_str());
  // A missing md5 is sent as an empty text and not left out. With no md5 and a 2048-byte package
  // the member reads "messages":{"md5":"", "fileSize":2048}.
  const std::string members =
      vb::cloud::format("\"messages\":{\"md5\":\"%s\", \"fileSize\":%lld}", md5 != nullptr ? md5 : "", size);
  const std::string text = package_based_field(var, funcId, 0, members.c_str());
  const std::string topic = vb::cloud::format("ovra2/LcPost/%s/%s", var->topic_sn, funcId);
  if (publish_logged(var, topic.c_str(), text) != 0) {
    EMS_LOG(LOG_ERR, "send accident info report data error!!");
    return -1;
  }
  // Time and state move after the publish has succeeded. A failed announcement returns earlier and
  // leaves both as they were, so nothing waits for an upload instruction that was never asked for.
  update_accident_send_md5_time();
  accident_upload_control.accident_upload_state.store(ACCIDENT_STATE_WAITING_FTP);
  EMS_LOG(LOG_INFO, "accident state ACCIDENT_STATE_WAITING_FTP!");
  return 0;
}

// Last message of an upload, sent by msg_accident_file_ftp_send once the transfer has succeeded.
// The file name goes through json_quoted, which supplies its own quotes, and that is why its
// placeholder has none while the md5's has.
int accident_finish_upload(mqtt_ovra2_var_t *var, const char *file_name, const char *md5, long long size) {
  if (var == nullptr) return -1;
  const std::string members =
      vb::cloud::format("\"messages\":{\"fileName\":%s,\"md5\":\"%s\",\"fileSize\":%lld}",
                        vb::cloud::json_quoted(file_name).c_str(), md5 != nullptr ? md5 : "", size);
  const std::string text = package_based_field(var, "AccidentFinishUpload", 0, members.c_str());
  const std::string topic = vb::cloud::format("ovra2/LcPost/%s/AccidentFinishUpload", var->topic_sn);
  if (publish_logged(var, topic.c_str(), text) != 0) {
    EMS_LOG(LOG_ERR, "send accident finish upload error!!");
    return -1;
  }
  return 0;
}

// The message supplies the target and the remote file name, while the package comes from the
// record offered at this moment. Success means both transferred and reported: if either part fails
// the result is -1 and the caller leaves the upload state alone.
int msg_accident_file_ftp_send(QUEUE_MSG_S *msg) {
  if (msg == nullptr) return -1;
  vb::records::accident_upload_offer_t offer{};
  // An offer without a time id or md5 is refused before any transfer, because the time id helps to
  // name the package and the md5 is repeated in the finish report.
  if (!vb::records::accident_upload_offer(&offer) || offer.taos_timeid == 0 || offer.md5[0] == '\0') {
    EMS_LOG(LOG_ERR, "accident upload: no packed record is offered");
    return -1;
  }
  std::string package;
  long long size = 0;
  if (!find_package(offer, &package, &size)) return -1;

  // A non-empty httpurl selects the HTTP post and returns from this block. The FTP transfer below
  // runs when it is empty, so one instruction never uses both ways.
  if (!msg->httpurl.empty()) {
    if (http_post_upload_file(msg->httpurl.c_str(), msg->file.c_str(), package.c_str(), nullptr, nullptr) != 0) {
      EMS_LOG(LOG_ERR, "http post upload data error!");
      return -1;
    }
    EMS_LOG(LOG_INFO, "http file upload success!");
    if (accident_finish_upload(msg->var, msg->file.c_str(), offer.md5, size) != 0) {
      EMS_LOG(LOG_ERR, "http send accident finish upload message error!");
      return -1;
    }
    update_accident_send_file_time();
    return 0;
  }

  if (vb::cloud::ftp_send_file(*msg, msg->file.c_str(), package.c_str()) != 0) {
    // The package stays: the record is offered again later.
    EMS_LOG(LOG_ERR, "file upload error!");
    return -1;
  }
  EMS_LOG(LOG_INFO, "file upload success!");
  // The report goes out before the package is removed. If it fails, the function returns here with
  // the file still on disk, and a later offer can send it again.
  if (accident_finish_upload(msg->var, msg->file.c_str(), offer.md5, size) != 0) {
    EMS_LOG(LOG_ERR, "send accident finish upload message error!");
    return -1;
  }
  // Delivered and reported: the platform holds the package now.
  std::remove(package.c_str());
  update_accident_send_file_time();
  return 0;
}

// Handles the platform's upload instruction from start to end: read the target out of "info",
// transfer, report, then change state. The message object is owned here and freed on return, which
// works because the transfer has ended by then.
int deal_accident_upload_info(mqtt_ovra2_var_t *var, cJSON *root) {
  if (var == nullptr) return -1;
  const cJSON *info = cJSON_GetObjectItemCaseSensitive(root, "info");
  if (!cJSON_IsObject(info)) {
    EMS_LOG(LOG_ERR, "no info!");
    return -1;
  }
  queue_msg_ptr msg = std::make_unique<QUEUE_MSG_S>();
  msg->var = var;
  if (!vb::cloud::upload_target_from_info(info, msg.get(), "accident upload info")) return -1;
  if (msg_accident_file_ftp_send(msg.get()) != 0) {
    EMS_LOG(LOG_ERR, "msg_accident_file_ftp_send false!");
    return -1;
  }
  // Reached after transfer and finish report have both succeeded. The clear flag is lowered for
  // this upload, and deal_accident_clear raises it when the platform's clear arrives.
  accident_upload_control.accident_upload_state.store(ACCIDENT_STATE_WAITING_CLEAR);
  accident_upload_control.rcv_accident_clear_flag.store(false);
  EMS_LOG(LOG_INFO, "accident state ACCIDENT_STATE_WAITING_CLEAR!");
  return 0;
}

// Closes the handshake: the platform names the md5 it has taken, and that md5 is passed to
// accident_del_api. A missing or non-text md5 ends in -1 with the flag and the stored md5
// untouched.
int deal_accident_clear(cJSON *root) {
  const cJSON *info = cJSON_GetObjectItemCaseSensitive(root, "info");
  if (!cJSON_IsObject(info)) {
    EMS_LOG(LOG_ERR, "no info!");
    return -1;
  }
  const cJSON *md5 = cJSON_GetObjectItemCaseSensitive(info, "md5");
  if (!cJSON_IsString(md5) || md5->valuestring == nullptr) {
    EMS_LOG(LOG_ERR, "no report md5!");
    return -1;
  }
  // The comparison keeps one byte for the terminator: a field of 33 bytes would take 32 characters
  // and refuse 33. A longer text is rejected instead of cut, since a cut md5 would name another
  // record.
  if (std::strlen(md5->valuestring) >= sizeof accident_upload_control.rcv_md5) {
    EMS_LOG(LOG_ERR, "MD5 string too long!");
    return -1;
  }
  Accident_Upload_Control_t &c = accident_upload_control;
  std::snprintf(c.rcv_md5, sizeof c.rcv_md5, "%s", md5->valuestring);
  EMS_LOG(LOG_INFO, "accident rcv celar md5 %s!", c.rcv_md5);
  const int res = accident_del_api(c.rcv_md5);
  EMS_LOG(LOG_INFO, "accident del api res = [%d]!", res);
  // Raised last, so a thread that sees the flag set also finds rcv_md5 complete and the delete
  // call finished. The delete result is logged and does not influence the flag or the return
  // value.
  c.rcv_accident_clear_flag.store(true);
  return 0;
}
