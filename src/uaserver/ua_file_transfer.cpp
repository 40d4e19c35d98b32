// "Download" and "Upload": the judgement of a target, the transfer and the
// two method nodes.
#include "uaserver/ua_file_transfer.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "logs/event_log.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/language.h"
#include "uaserver/ua_methods.h"
#include "uaserver/ua_server.h"

namespace vb::uaserver {
namespace {

namespace ua = vb::ua;

constexpr std::size_t kNameMax = 255;
constexpr std::size_t kPathMax = 255;
constexpr std::size_t kTargetMax = 511;
constexpr const char *kDefaultDir = "/app";
// Downloads into it are refused on the factory password.
constexpr const char *kConfigDir = "/app/config";
constexpr const char *kNameMissing = "Error:File name missing";
constexpr const char *kEventSource = "EMS";
constexpr int kEventDownload = 2;
constexpr int kEventUpload = 1;

std::mutex g_mu;
file_transfer_settings_t g_settings;

std::optional<std::string> real_path(const std::string &p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The real place of the file at full (a rooted path): its folder resolved,
// its last component as given; nullopt (errno set) when the folder does
// not resolve.
std::optional<std::string> real_target(const std::string &full) {
  const std::size_t slash = full.rfind('/');
  const std::optional<std::string> folder = real_path(slash == 0 ? "/" : full.substr(0, slash));
  if (!folder) return std::nullopt;
  return *folder + "/" + full.substr(slash + 1);
}

// A pattern as the real paths read: its folder resolved when it exists.
std::string real_pattern(const std::string &pattern) {
  const std::string rooted = vb_path(pattern);
  const std::size_t slash = rooted.rfind('/');
  if (slash == std::string::npos || slash == 0) return rooted;
  return real_target(rooted).value_or(rooted);
}

bool is_protected(const file_transfer_settings_t &s, const std::string &real, const std::string &last) {
  for (const std::string &p : s.refused) {
    if (p.find('/') == std::string::npos) {
      if (::fnmatch(p.c_str(), last.c_str(), FNM_PERIOD) == 0) return true;
    } else if (::fnmatch(real_pattern(p).c_str(), real.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) {
      return true;
    }
  }
  return false;
}

// Whether the last component of a target names a file.
bool names_a_file(const std::string &last) { return !last.empty() && last != "." && last != ".."; }

// Why a target inside the allowed directories is refused: a protected
// name, or something other than a regular file in its place; nullptr when
// it may be written.
const char *target_refusal(const file_transfer_settings_t &s, const std::string &real, const std::string &last) {
  if (is_protected(s, real, last)) return "protected file";
  struct stat st {};
  if (::lstat(real.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return S_ISLNK(st.st_mode) ? "a link" : "not a regular file";
  return nullptr;
}

// An absolute path with its ".", ".." and empty components resolved as text.
std::string lexical(const std::string &p) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string c = p.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string &c : parts) out += "/" + c;
  return out.empty() ? "/" : out;
}

// Whether path lies below one of dirs; real: path is resolved, else it is
// judged as text (a folder that does not exist).
bool in_configured_dir(const std::vector<std::string> &dirs, const std::string &path, bool real) {
  for (const std::string &d : dirs) {
    const std::optional<std::string> rd = real ? real_path(vb_path(d)) : lexical(vb_path(d));
    if (rd && vb::path_is_under(path, *rd) && path != *rd) return true;
  }
  return false;
}

// The real place of a folder, or of the folder it would be when made one
// level below an existing one (*planned then true).
std::optional<std::string> real_or_planned(const std::string &folder, bool *planned) {
  *planned = false;
  if (std::optional<std::string> real = real_path(folder)) return real;
  const std::size_t up = folder.rfind('/');
  if (up == std::string::npos) return std::nullopt;
  const std::string name = folder.substr(up + 1);
  const std::optional<std::string> parent = real_path(up == 0 ? "/" : folder.substr(0, up));
  if (!parent || name.empty() || name == "." || name == "..") return std::nullopt;
  *planned = true;
  return (*parent == "/" ? "" : *parent) + "/" + name;
}

// A target that passed the judgement: the text the client gave and its
// real place; or the error number of its refusal.
struct Target {
  std::string shown;
  std::string real;
  int error = 0;
};

Target refuse(Target t, int error, const char *why) {
  EMS_LOG(LOG_WARNING, "file transfer of %s refused: %s", t.shown.c_str(), why);
  t.error = error;
  return t;
}

// The target's text as the client named it: "<path>/<name>".
std::string shown_target(const std::string &name, const std::string &path) {
  return (path.empty() ? std::string(kDefaultDir) : path) + "/" + name;
}

Target judge(const std::string &name, const std::string &path) {
  Target t;
  t.shown = shown_target(name, path);
  if (name.size() > kNameMax || path.size() > kPathMax || t.shown.size() > kTargetMax)
    return refuse(std::move(t), EACCES, "name or path too long");
  const std::string full = vb_path(t.shown);
  const std::size_t slash = full.rfind('/');
  const std::string last = full.substr(slash + 1);
  if (!names_a_file(last)) return refuse(std::move(t), EACCES, "no file name");
  const file_transfer_settings_t s = file_transfer_settings();
  const std::optional<std::string> real = real_target(full);
  if (!real) {
    const int error = errno;
    if (!in_configured_dir(s.dirs, lexical(full), false))
      return refuse(std::move(t), EACCES, "outside the transfer directories");
    return refuse(std::move(t), error, "folder not found");
  }
  t.real = *real;
  if (!in_configured_dir(s.dirs, t.real, true)) return refuse(std::move(t), EACCES, "outside the transfer directories");
  if (const char *why = target_refusal(s, t.real, last)) return refuse(std::move(t), EACCES, why);
  return t;
}

// Whether a download's target lies in the configuration ("/app/config",
// on its resolved folder). Nothing is logged: the judgement follows.
bool into_configuration(const std::string &name, const std::string &path) {
  const std::optional<std::string> real = real_target(vb_path(shown_target(name, path)));
  const std::optional<std::string> config = real_path(vb_path(kConfigDir));
  if (!real || !config) return false;
  return vb::path_is_under(*real, *config) || *real == *config;
}

file_transfer_result failed(int error) {
  file_transfer_result r;
  r.error_code = static_cast<int16_t>(error);
  r.error_str = std::strerror(error);
  return r;
}

// The judged target of a transfer, logged ("<verb> file:%s") and recorded
// as event 70213 with value event; or nothing, answer holding the refusal.
std::optional<Target> admit(const std::string &name, const std::string &path, const char *verb, int event,
                            file_transfer_result &answer) {
  if (name.empty()) {
    answer.error_code = EINVAL;
    answer.error_str = kNameMissing;
    return std::nullopt;
  }
  Target t = judge(name, path);
  if (t.error != 0) {
    answer = failed(t.error);
    return std::nullopt;
  }
  EMS_LOG(LOG_INFO, "%s file:%s", verb, t.shown.c_str());
  server_add_new_log(LOG_CODE_OPC_FILE, kEventSource, LOG_MODE_TRIG, event, t.shown.c_str());
  return t;
}

std::string text_input(const std::vector<ua::Variant> &in, std::size_t i) {
  if (i >= in.size()) return {};
  const auto *v = in[i].values<std::string>();
  return v != nullptr && v->size() == 1 ? (*v)[0] : std::string();
}

vb::ByteString bytes_input(const std::vector<ua::Variant> &in, std::size_t i) {
  if (i >= in.size()) return {};
  const auto *v = in[i].values<vb::ByteString>();
  return v != nullptr && v->size() == 1 ? (*v)[0] : vb::ByteString();
}

void answer(const file_transfer_result &r, std::vector<ua::Variant> &out, bool with_content) {
  out.push_back(ua::Variant::scalar<int16_t>(r.error_code));
  out.push_back(ua::Variant::scalar<std::string>(r.error_str));
  if (with_content) out.push_back(ua::Variant::scalar<vb::ByteString>(r.content));
}

ua::Argument argument(const char *name, uint32_t type, const char *description) {
  return createUA_Argment_Scalar(name, type, language_translate(description));
}

int add_transfer_method(UA_SERVER_PARAM *ua_param, const UA_NodeId &parent, const char *name, const char *label,
                        std::vector<ua::Argument> in, std::vector<ua::Argument> out, ua::MethodHandler handler) {
  if (ua_param == nullptr || !ua_param->ua_server) return -1;
  ua::Server::MethodSpec m;
  m.id = ua::NodeId::string(1, name);
  m.browse_name = {1, name};
  m.display_name = {"zh_CN", language_translate(label)};
  m.description = {"zh_CN", name};
  m.input_arguments = std::move(in);
  m.output_arguments = std::move(out);
  m.handler = std::move(handler);
  set_method_role(m.id, Role::admin);
  const ua::StatusCode s = ua_param->ua_server->add_method(m, parent, ua::ns0_id(ua::ns0::HasComponent));
  if (s != ua::status::Good)
    EMS_LOG(LOG_ERR, "method:%s  UA_Server_addMethodNode %s", name, ua::status_text(s).c_str());
  return static_cast<int>(s.value);
}

std::vector<ua::Argument> name_and_path(const char *name_description) {
  return {argument("Name", ua::ns0::String, name_description),
          argument("Path", ua::ns0::String, "File path[default /app/]")};
}

std::vector<ua::Argument> error_results() {
  return {argument("ErrorCode", ua::ns0::Int16, "Upgrade response code"),
          argument("ErrorStr", ua::ns0::String, "Upgrade response code characters")};
}

}  // namespace

int read_regular_file(const std::string &real, vb::ByteString &out) {
  vb::UniqueFd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ELOOP ? EACCES : errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  out = vb::ByteString(std::move(bytes));
  return 0;
}

std::optional<confined_target> confine_write_target(const std::string &path, const std::vector<std::string> &dirs,
                                                    const char *what) {
  auto refused = [&](const char *why) -> std::optional<confined_target> {
    EMS_LOG(LOG_WARNING, "%s of %s refused: %s", what, path.c_str(), why);
    return std::nullopt;
  };
  const std::string full = vb_path(path);
  const std::size_t slash = full.rfind('/');
  if (slash == std::string::npos) return refused("not an absolute path");
  const std::string last = full.substr(slash + 1);
  if (!names_a_file(last)) return refused("no file name");
  confined_target t;
  const std::optional<std::string> folder = real_or_planned(slash == 0 ? "/" : full.substr(0, slash), &t.make_folder);
  if (!folder) return refused("folder not found");
  t.folder = *folder;
  t.real = t.folder + "/" + last;
  const bool below = std::any_of(dirs.begin(), dirs.end(), [&](const std::string &d) {
    bool planned = false;
    const std::optional<std::string> rd = real_or_planned(vb_path(d), &planned);
    return rd && vb::path_is_under(t.real, *rd) && t.real != *rd;
  });
  if (!below) return refused("outside the allowed directories");
  if (const char *why = target_refusal(file_transfer_settings(), t.real, last)) return refused(why);
  return t;
}

file_transfer_settings_t file_transfer_settings() {
  std::lock_guard lk(g_mu);
  return g_settings;
}

void set_file_transfer_settings(file_transfer_settings_t s) {
  std::lock_guard lk(g_mu);
  g_settings = std::move(s);
}

file_transfer_result file_download(const std::string &name, const std::string &path, const vb::ByteString &file) {
  EMS_LOG(LOG_INFO, "receive file length:%lu", static_cast<unsigned long>(file.length()));
  file_transfer_result r;
  const std::optional<Target> t = admit(name, path, "Create", kEventDownload, r);
  if (!t) return r;
  vb::WriteOptions opt;
  opt.create_dirs = false;
  if (vb::atomic_write_file(t->real, file.data(), file.length(), opt) != 0) {
    const int error = errno;
    EMS_LOG(LOG_WARNING, "Failed to write file:%s", t->shown.c_str());
    return failed(error);
  }
  r.error_str = language_translate("Download completed");
  return r;
}

file_transfer_result file_upload(const std::string &name, const std::string &path) {
  file_transfer_result r;
  const std::optional<Target> t = admit(name, path, "Read", kEventUpload, r);
  if (!t) return r;
  if (const int error = read_regular_file(t->real, r.content); error != 0) {
    EMS_LOG(LOG_WARNING, "Failed to read file:%s", t->shown.c_str());
    return failed(error);
  }
  r.error_str = language_translate("Upload completed");
  return r;
}

}  // namespace vb::uaserver

int addDownloadMethod(UA_SERVER_PARAM *ua_param, const UA_NodeId &parent) {
  namespace ua = vb::ua;
  using namespace vb::uaserver;
  std::vector<ua::Argument> in = name_and_path("File name");
  in.push_back(argument("File", ua::ns0::ByteString, "File content"));
  return add_transfer_method(
      ua_param, parent, "Download", "Download file", std::move(in), error_results(),
      [](const ua::SessionInfo &session, const ua::NodeId &, const ua::NodeId &, void *,
         const std::vector<ua::Variant> &input, std::vector<ua::Variant> &output) {
        const std::string name = text_input(input, 0), path = text_input(input, 1);
        if (into_configuration(name, path) && ua_refused_on_factory_password(session, "Download"))
          return ua::status::BadUserAccessDenied;
        answer(file_download(name, path, bytes_input(input, 2)), output, false);
        return ua::status::Good;
      });
}

int addUploadMethod(UA_SERVER_PARAM *ua_param, const UA_NodeId &parent) {
  namespace ua = vb::ua;
  using namespace vb::uaserver;
  std::vector<ua::Argument> out = error_results();
  out.push_back(argument("Content", ua::ns0::ByteString, "File content"));
  return add_transfer_method(
      ua_param, parent, "Upload", "Upload files", name_and_path("File Name"), std::move(out),
      [](const ua::SessionInfo &, const ua::NodeId &, const ua::NodeId &, void *, const std::vector<ua::Variant> &input,
         std::vector<ua::Variant> &output) {
        answer(file_upload(text_input(input, 0), text_input(input, 1)), output, true);
        return ua::status::Good;
      });
}
