// The settings file of a virtual local controller: loaded and completed
// with the defaults, pushed into the controller's tags on a running "LC"
// channel (whose carried-out writes run the watch), and saved by the sync
// thread's step once the settings were left alone for more than 10 s of the
// injected clock.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "ems/ems_fixture.h"
#include "group/vlc_cfg.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "tagdb/short_interface.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::eventually;

// One setting as the list or the file holds it; keys is the file object's
// member names in order.
struct Setting {
  int type;
  std::string name;
  double value;
  std::string keys;
  bool operator==(const Setting &) const = default;
};

std::string keys_for(int type) {
  return type == 0 ? "type,name,int_value" : type == 1 ? "type,name,double_value" : "type,name";
}
Setting setting(int type, const std::string &name, double value) { return {type, name, value, keys_for(type)}; }

std::ostream &operator<<(std::ostream &os, const Setting &s) {
  return os << "{" << s.type << " " << s.name << " " << s.value << " [" << s.keys << "]}";
}

std::vector<Setting> entries(const vlc_cfg_it_list *l) {
  std::vector<Setting> out;
  for (int i = 0; i < l->it_sum; ++i) {
    const vlc_cfg_it &it = l->it[static_cast<std::size_t>(i)];
    out.push_back(setting(it.type, it.name, it.type == 0 ? it.int_value : it.double_value));
  }
  return out;
}

// The settings of the file; a formatted JSON array is expected.
std::vector<Setting> file_settings(const std::string &path) {
  const std::string text = vb::test::slurp(path);
  EXPECT_NE(text.find('\n'), std::string::npos) << "formatted: " << text;
  const vb::JsonPtr arr(cJSON_Parse(text.c_str()));
  EXPECT_TRUE(cJSON_IsArray(arr.get())) << text;
  std::vector<Setting> out;
  const cJSON *o = nullptr;
  cJSON_ArrayForEach(o, arr.get()) {
    Setting s{-9, "", 0, ""};
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, o) {
      s.keys += (s.keys.empty() ? "" : ",") + std::string(m->string);
      if (std::string(m->string) == "type") s.type = m->valueint;
      if (std::string(m->string) == "name") s.name = m->valuestring;
      if (cJSON_IsNumber(m) && std::string(m->string).ends_with("_value")) s.value = m->valuedouble;
    }
    out.push_back(s);
  }
  return out;
}

const Setting kPowerLimit = setting(1, "PowerLimit", 100);
const Setting kCoeff = setting(1, "Installedcab_coeff", 100);

using save_hook = vb::group::vlc_cfg_save_hook;

// Every write queued to device no so far has been carried out, with its
// callbacks (the channel carries them out in order).
bool settled(const std::string &no) {
  static int marker = 0;
  const int want = ++marker;
  dev_set_dev_tag_int(no.c_str(), "TestMarker", want);
  return eventually([&] { return dev_get_dev_tag_int(no.c_str(), "TestMarker") == want; });
}

// A VLC device on an "LC" channel of its own, the member folders under a
// temporary root, the injected clock, and the sync thread's step.
class VlcCfg : public ::testing::Test {
 protected:
  VlcCfg() : chan_(channel()), saved_hook_(vb::group::vlc_cfg_set_save_hook_for_test(nullptr)) {}
  ~VlcCfg() override {
    vb::tagdb::stop_channel_thread(chan_);
    vb::group::vlc_cfg_set_save_hook_for_test(saved_hook_);
  }

  // Made again once a test emptied the database; its devices go with each test.
  static channel_t *channel() {
    static channel_t *chan = nullptr;
    if (chan == nullptr || !vb::test::in_root(chan))
      chan = vb::tagdb::add_channel(vb::tagdb::make_root(), "VLCCFG", PROTOCOL_TYPE_LC, "lc");
    return chan;
  }

  // Device no with the setting tags of the template ("Installedcab_coeff"
  // an integer tag) and an extra integer one, its member folder, and the
  // settings file when given; the file's path.
  std::string member(const std::string &no, const std::optional<std::string> &file = std::nullopt) {
    device_t *d = vb::tagdb::add_device(chan_, no.c_str(), "LC");
    vb::tagdb::add_tag(d, "PowerLimit", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
    vb::tagdb::add_tag(d, "Installedcab_coeff", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    vb::tagdb::add_tag(d, "EnAutoCtrl", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    vb::tagdb::add_tag(d, "TestMarker", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    const std::string dir = dir_of(no);
    std::filesystem::create_directories(dir);
    if (file) vb::test::spit(dir + "/lc_user_cfg.json", *file);
    return dir + "/lc_user_cfg.json";
  }
  std::string dir_of(const std::string &no) const { return root_.path("/app/config/lc_devs/" + no); }

  void start() { ASSERT_EQ(vb::tagdb::start_channel_thread(chan_), 0); }
  // Controller no without a settings file: its list made (list_, path_),
  // the channel running and the first push carried out.
  void running(const char *no) {
    path_ = member(no);
    list_ = new_vlc_cfg_it_list(path_.c_str(), no);
    ASSERT_NE(list_, nullptr);
    start();
    ASSERT_TRUE(settled(no));
  }
  // A write to a setting tag from outside, carried out.
  static void write(const std::string &no, const char *tag, double v) {
    dev_set_dev_tag_float(no.c_str(), tag, v);
    ASSERT_TRUE(settled(no));
  }

  // One second of the sync thread: the clock moves on, a due save runs.
  int second(vlc_cfg_it_list *l) {
    clock_->advance(1000);
    return vlc_cfg_it_list_save_if_due(l);
  }
  // The seconds of the sync thread, up to limit, until a save was tried
  // (its result in *result); 0 when none was.
  int seconds_to_save(vlc_cfg_it_list *l, int limit, int *result = nullptr) {
    for (int s = 1; s <= limit; ++s) {
      const int r = second(l);
      if (r != 1) {
        if (result != nullptr) *result = r;
        return s;
      }
    }
    return 0;
  }
  int failures() const { return log_.count(vb::LOG_STREAM_PROGRAM, "vlc_cfg save"); }

  vb::ScopedManualClock clock_;
  vb::test::TempRoot root_;
  vb::LogCapture log_;
  vb::test::TagDbGuard tags_;
  channel_t *chan_;
  std::string path_;
  vlc_cfg_it_list *list_ = nullptr;

 private:
  save_hook saved_hook_;
};

}  // namespace

TEST(VlcCfgMerge, DefaultsAppendedForNamesTheSourceLacks) {
  struct Row {
    const char *what;
    const char *source;
    const char *def;
    const char *merged;  // nullptr: no result
  };
  const Row rows[] = {
      {"no source", nullptr, R"([{"name":"A","v":1}])", R"([{"name":"A","v":1}])"},
      {"stored value wins", R"([{"name":"A","v":2}])", R"([{"name":"A","v":1},{"name":"B"}])",
       R"([{"name":"A","v":2},{"name":"B"}])"},
      {"name not a string", R"([{"name":5}])", R"([{"name":"A"}])", R"([{"name":5},{"name":"A"}])"},
      {"default without a name", "[]", R"([{"v":1},{"name":"A"}])", R"([{"name":"A"}])"},
      {"case counts", R"([{"name":"a"}])", R"([{"name":"A"}])", R"([{"name":"a"},{"name":"A"}])"},
      {"source not an array", R"({"name":"A"})", R"([{"name":"A"}])", R"([{"name":"A"}])"},
      {"source with comments", R"([/* c */{"name":"A","v":2}])", R"([{"name":"A","v":1}])",
       R"([{"name":"A","v":1}])"},
      {"no default", "[]", nullptr, nullptr},
      {"default not JSON", "[]", "[{", nullptr},
  };
  for (const Row &row : rows) {
    char *got = merge_json_cfg_with_default(row.source, row.def);
    if (row.merged == nullptr)
      EXPECT_EQ(got, nullptr) << row.what;
    else
      EXPECT_STREQ(got, row.merged) << row.what;
    cJSON_free(got);
  }
}

TEST_F(VlcCfg, LoadedCompletedPushedAndSavedElevenSecondsAfterTheChannelStarts) {
  struct Row {
    const char *what;
    std::optional<std::string> file;
    std::vector<Setting> loaded;  // the list
    double power_limit;           // pushed into its tag
    std::vector<Setting> saved;   // the file after the first save
  };
  const Setting broken = setting(-1, "", 0);
  const std::vector<Row> rows = {
      {"no file", std::nullopt, {kPowerLimit, kCoeff}, 100, {kPowerLimit, kCoeff}},
      {"a stored 80",
       R"([{"type":1,"name":"PowerLimit","double_value":80}])",
       {setting(1, "PowerLimit", 80), kCoeff},
       80,
       {setting(1, "PowerLimit", 80), kCoeff}},
      {"an extra setting",
       R"([{"type":0,"name":"EnAutoCtrl","int_value":3}])",
       {setting(0, "EnAutoCtrl", 3), kPowerLimit, kCoeff},
       100,
       {setting(0, "EnAutoCtrl", 3), kPowerLimit, kCoeff}},
      {"a name that is not a string",
       R"([{"type":1,"name":5,"double_value":80}])",
       {broken, kPowerLimit, kCoeff},
       100,
       {broken, kPowerLimit, kCoeff}},
      {"a file with comments",
       R"([/* lowered */ {"type":1,"name":"PowerLimit","double_value":80}])",
       {kPowerLimit, kCoeff},
       100,
       {kPowerLimit, kCoeff}},
  };
  // Each row a controller of its own, all set up before the channel runs,
  // as at start-up.
  std::vector<std::pair<vlc_cfg_it_list *, std::string>> lists;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string no = "VLC" + std::to_string(i + 1);
    const std::string path = member(no, rows[i].file);
    vlc_cfg_it_list *l = new_vlc_cfg_it_list(path.c_str(), no.c_str());
    ASSERT_NE(l, nullptr) << rows[i].what;
    EXPECT_EQ(entries(l), rows[i].loaded) << rows[i].what;
    EXPECT_EQ(vlc_cfg_it_list_get_update_time(l), 0u) << rows[i].what << ": nothing carried out yet";
    lists.emplace_back(l, path);
  }
  start();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string no = "VLC" + std::to_string(i + 1);
    ASSERT_TRUE(settled(no));
    EXPECT_EQ(dev_get_dev_tag_float(no.c_str(), "PowerLimit"), rows[i].power_limit)
        << rows[i].what << ": pushed";
    EXPECT_EQ(dev_get_dev_tag_int(no.c_str(), "Installedcab_coeff"), 100) << rows[i].what;
    EXPECT_NE(vlc_cfg_it_list_get_update_time(lists[i].first), 0u) << rows[i].what << ": the push stamped it";
  }
  EXPECT_EQ(dev_get_dev_tag_int("VLC3", "EnAutoCtrl"), 3) << "the extra setting pushed as well";

  for (int s = 1; s <= 11; ++s) {
    clock_->advance(1000);
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(vlc_cfg_it_list_save_if_due(lists[i].first), s < 11 ? 1 : 0) << rows[i].what << " at " << s << " s";
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(file_settings(lists[i].second), rows[i].saved) << rows[i].what;
    EXPECT_EQ(vlc_cfg_it_list_get_update_time(lists[i].first), 0u) << rows[i].what;
  }
}

TEST_F(VlcCfg, TenQuickWritesGiveOneSaveElevenSecondsAfterTheLast) {
  ASSERT_NO_FATAL_FAILURE(running("VLC1"));
  vlc_cfg_it_list *l = list_;
  const std::string &path = path_;
  for (int k = 1; k <= 10; ++k) {
    write("VLC1", "PowerLimit", 80 + k);
    EXPECT_EQ(second(l), 1) << "write " << k << ": the quiet period starts again";
  }
  int result = 99;
  EXPECT_EQ(seconds_to_save(l, 30, &result), 10) << "one second already passed after the last write";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(file_settings(path), (std::vector<Setting>{setting(1, "PowerLimit", 90), kCoeff}));
  EXPECT_EQ(seconds_to_save(l, 30), 0) << "nothing more to save";
}

TEST_F(VlcCfg, ASaveHoldsTheTagValueAndARestartKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(running("VLC1"));
  vlc_cfg_it_list *l = list_;
  const std::string &path = path_;
  write("VLC1", "PowerLimit", 55);
  EXPECT_EQ(entries(l)[0], kPowerLimit) << "the list holds what was loaded";
  EXPECT_EQ(seconds_to_save(l, 20), 11);
  EXPECT_EQ(file_settings(path)[0], setting(1, "PowerLimit", 55)) << "the tag's value, not the loaded one";

  // The restart: a new list from the saved file, pushed again.
  write("VLC1", "PowerLimit", 0);
  vlc_cfg_it_list *again = new_vlc_cfg_it_list(path.c_str(), "VLC1");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(entries(again), (std::vector<Setting>{setting(1, "PowerLimit", 55), kCoeff}));
  ASSERT_TRUE(settled("VLC1"));
  EXPECT_EQ(dev_get_dev_tag_float("VLC1", "PowerLimit"), 55);
}

namespace {
// The write that lands while a save runs, between its reading the tags
// and its writing the file.
void write_during_save(vlc_cfg_it_list *) {
  dev_set_dev_tag_float("VLC1", "PowerLimit", 77);
  EXPECT_TRUE(settled("VLC1"));
}
}  // namespace

TEST_F(VlcCfg, AWriteDuringASaveIsWrittenByTheNextSave) {
  ASSERT_NO_FATAL_FAILURE(running("VLC1"));
  vlc_cfg_it_list *l = list_;
  const std::string &path = path_;
  vb::group::vlc_cfg_set_save_hook_for_test(write_during_save);
  EXPECT_EQ(seconds_to_save(l, 20), 11);
  vb::group::vlc_cfg_set_save_hook_for_test(nullptr);
  EXPECT_EQ(file_settings(path)[0], kPowerLimit) << "read before the write landed";
  EXPECT_NE(vlc_cfg_it_list_get_update_time(l), 0u) << "the write is still pending";
  EXPECT_EQ(seconds_to_save(l, 20), 11) << "after its own quiet period";
  EXPECT_EQ(file_settings(path)[0], setting(1, "PowerLimit", 77));
  EXPECT_EQ(vlc_cfg_it_list_get_update_time(l), 0u);
}

TEST_F(VlcCfg, AFailedSaveIsTriedAgainAfterEachQuietPeriodUntilTheFolderIsBack) {
  ASSERT_NO_FATAL_FAILURE(running("VLC1"));
  vlc_cfg_it_list *l = list_;
  const std::string &path = path_;
  write("VLC1", "PowerLimit", 60);
  // The member folder is replaced by a plain file.
  std::filesystem::remove_all(dir_of("VLC1"));
  vb::test::spit(dir_of("VLC1"), "not a folder");

  int result = 0;
  EXPECT_EQ(seconds_to_save(l, 20, &result), 11);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(failures(), 1) << "one line for the failure";
  EXPECT_NE(vlc_cfg_it_list_get_update_time(l), 0u) << "still pending";
  EXPECT_EQ(seconds_to_save(l, 20, &result), 11) << "tried again after a quiet period";
  EXPECT_EQ(result, -1);
  EXPECT_EQ(failures(), 2);
  EXPECT_EQ(vb::test::slurp(dir_of("VLC1")), "not a folder");

  std::filesystem::remove(dir_of("VLC1"));
  std::filesystem::create_directories(dir_of("VLC1"));
  EXPECT_EQ(seconds_to_save(l, 20, &result), 11);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(file_settings(path), (std::vector<Setting>{setting(1, "PowerLimit", 60), kCoeff}));
  EXPECT_EQ(vlc_cfg_it_list_get_update_time(l), 0u);
  EXPECT_EQ(failures(), 2);
}

TEST(VlcCfgNull, ANullListIsRefusedAndNeverDue) {
  EXPECT_EQ(vlc_cfg_it_list_register_cb(nullptr), -1);
  EXPECT_EQ(vlc_cfg_it_list_sync_to_tag(nullptr), -1);
  EXPECT_EQ(vlc_cfg_it_list_sync_to_file(nullptr), -1);
  EXPECT_EQ(vlc_cfg_it_list_get_update_time(nullptr), 0u);
  EXPECT_FALSE(vlc_cfg_it_list_save_due(nullptr));
  EXPECT_EQ(new_vlc_cfg_it_list(nullptr, "VLC1"), nullptr);
}
