// The lookup of the north sort lists and the file that replaces the
// built-in ones ("/app/config/north/fixed_tags_config.json").
#include "north/sort_lists.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "common/file_util.h"
#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"

namespace {

// Finds, for a device type, the list of rows that leads its north points, either from the built-in
// lists or from a JSON file. init_sort_tag_list starts a run: asked for the file, it parses it
// into plain structs, checks the row counts and converts the structs into pointer-based lists held
// by one shared store. A file that fails on this way is logged and the built-in lists are used.
// get_mq_north_tag_sort then searches the result, and find_blacklist tests names against the list
// it found. The pointers handed out lead into that store, so the lookup list must outlive their
// use.
constexpr const char *FIXED_TAGS_CONFIG_PATH = "/app/config/north/fixed_tags_config.json";
constexpr int FIXED_TAGS_CONFIG_VERSION = 1;

// The built-in lists, in lookup order.
const mq_north_tag_sort_t *const builtin_lists[] = {&_meter_sort, &_pcs_sort, &_bms_sort,  &_cell_sort,
                                                    &_ac_sort,    &_tms_sort, &_pv_sort,   &_mppt_sort,
                                                    &_dg_sort,    &_fire_sort, &_ems_sort, &_other_sort};

// ---- reading the file ----

struct FileCloser {
  // unique_ptr calls its deleter for a non-null pointer only, so a failed fopen does not end in
  // fclose(nullptr).
  void operator()(FILE *f) const { std::fclose(f); }
};

// The whole file as text, or nothing (logged).
std::optional<std::string> read_file_content(const std::string &path) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    EMS_LOG(LOG_ERR, "Failed to open config file %s: %s", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fileno(f.get()), &st) != 0) {
    EMS_LOG(LOG_ERR, "Failed to get file size: %s", std::strerror(errno));
    return std::nullopt;
  }
  std::string text;
  try {
    // Sized from fstat so that one fread can take the whole file. resize may throw length_error as
    // well as bad_alloc, hence the catch of std::exception.
    text.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::exception &) {
    EMS_LOG(LOG_ERR, "Failed to allocate memory for file content");
    return std::nullopt;
  }
  const std::size_t got = std::fread(text.data(), 1, text.size(), f.get());
  // A short read without ferror means the file ended earlier than fstat said. That counts as
  // success, and the text is trimmed to the bytes really read.
  if (got != text.size() && std::ferror(f.get())) {
    EMS_LOG(LOG_ERR, "Failed to read file content: %s", std::strerror(errno));
    return std::nullopt;
  }
  text.resize(got);
  return text;
}

// A number member's integer part, or dflt when the key is absent or of
// another type.
int int_member(const cJSON *obj, const char *key, int dflt) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
  // cJSON_IsNumber is false for a null item, so an absent key needs no check of its own. valueint
  // drops the fraction: 2.9 gives 2. A JSON true is not a number, so "active": true yields dflt.
  return cJSON_IsNumber(item) ? item->valueint : dflt;
}

// "scale": a number, or a string that holds a decimal number (surrounding
// blanks allowed); anything else counts as absent.
double scale_member(const cJSON *obj, double dflt) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, "scale");
  if (cJSON_IsNumber(item)) return item->valuedouble;
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return dflt;
  // from_chars accepts neither leading blanks nor a plus sign, so both are taken off first: " +0.1
  // " becomes "0.1" and gives 0.1. It ignores the locale, so the decimal point is a dot on every
  // system.
  std::string_view text(item->valuestring);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "0.1x" stops before the x and gives dflt. from_chars also
  // reads "inf" and "nan", which isfinite turns away.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return dflt;
  return value;
}

// A string member copied into a 64-byte field, cut at a character boundary.
void text_member(const cJSON *obj, const char *key, char (&out)[64]) {
  const char *text = vb::json_text(obj, key);
  // Set first, so that an absent member leaves an empty string. out is a reference to the array,
  // which keeps sizeof out at 64; a plain pointer parameter would give the size of a pointer.
  out[0] = '\0';
  if (text != nullptr) vb::utf8_strlcpy(out, text, sizeof out);
}

// The rows of an array of tag objects; none when it is not an array or
// holds anything but objects.
std::vector<fixed_tag_config_t> parse_fixed_tags(const cJSON *array, int *count) {
  // All or nothing: with two good objects followed by a number, the result is no rows and *count
  // stays 0. The caller goes on with the device entry then, which simply has no rows.
  std::vector<fixed_tag_config_t> rows;
  *count = 0;
  if (!cJSON_IsArray(array)) {
    EMS_LOG(LOG_ERR, "Invalid tags array in config file");
    return rows;
  }
  int index = 0;
  const cJSON *item = nullptr;
  cJSON_ArrayForEach(item, array) {
    if (!cJSON_IsObject(item)) {
      EMS_LOG(LOG_ERR, "Invalid tag object at index %d", index);
      return {};
    }
    // The reference is good until the next emplace_back, which may move the rows, so each row is
    // filled completely within its own pass.
    fixed_tag_config_t &row = rows.emplace_back();
    text_member(item, "name", row.name);
    text_member(item, "disp_name", row.disp_name);
    row.data_type = int_member(item, "data_type", 0);
    row.property = int_member(item, "property", 0);
    row.scale = scale_member(item, 0);
    row.active = int_member(item, "active", 0);
    ++index;
  }
  *count = static_cast<int>(rows.size());
  return rows;
}

// The string elements of an array, in order; other elements are skipped.
std::vector<std::string> parse_string_array(const cJSON *array, int *count) {
  // More lenient than the two object parsers: ["PCS", 3, "BMS"] gives two strings, and a missing
  // or non-array member gives an empty list without a log line.
  std::vector<std::string> out;
  const cJSON *item = nullptr;
  if (cJSON_IsArray(array)) {
    cJSON_ArrayForEach(item, array) {
      if (cJSON_IsString(item) && item->valuestring != nullptr) out.emplace_back(item->valuestring);
    }
  }
  *count = static_cast<int>(out.size());
  return out;
}

// The device entries of "devices"; none when it is not an array or holds
// anything but objects.
std::vector<fixed_dev_tags_config_t> parse_dev_configs(const cJSON *array, int *count) {
  std::vector<fixed_dev_tags_config_t> devs;
  *count = 0;
  if (!cJSON_IsArray(array)) {
    EMS_LOG(LOG_ERR, "Invalid devices array in config file");
    return devs;
  }
  int index = 0;
  const cJSON *item = nullptr;
  cJSON_ArrayForEach(item, array) {
    if (!cJSON_IsObject(item)) {
      EMS_LOG(LOG_ERR, "Invalid device object at index %d", index);
      return {};
    }
    fixed_dev_tags_config_t &dev = devs.emplace_back();
    int n = 0;
    dev.dev_types = parse_string_array(cJSON_GetObjectItemCaseSensitive(item, "dev_types"), &n);
    dev.tags = parse_fixed_tags(cJSON_GetObjectItemCaseSensitive(item, "tags"), &dev.tag_count);
    dev.black_list = parse_string_array(cJSON_GetObjectItemCaseSensitive(item, "black_list"), &n);
    // Must be read before the special list reuses n. An empty "black_list" array therefore counts
    // as having none.
    dev.has_black_list = n > 0;
    const cJSON *special = cJSON_GetObjectItemCaseSensitive(item, "special_list");
    if (cJSON_IsObject(special)) {
      // The object alone sets the flag. If its "sort_tags" is missing or malformed, the entry
      // still gets a special list, with size 0.
      dev.has_special_list = true;
      dev.special_list = parse_fixed_tags(cJSON_GetObjectItemCaseSensitive(special, "sort_tags"), &n);
    }
    ++index;
  }
  *count = static_cast<int>(devs.size());
  return devs;
}

// ---- lists built from the file ----

// Everything the lists of one file hold; the texts keep their places while
// more are added (deque), so the rows may point into them.
struct file_sort_lists {
  std::deque<std::string> texts;
  std::deque<std::vector<const char *>> name_arrays;
  std::deque<std::vector<tag_t>> rows;
  std::deque<special_list_t> specials;
  std::deque<mq_north_tag_sort_t> lists;

  // Short strings keep their characters inside the string object itself, so moving the object
  // would break the returned pointer. emplace_back on a deque leaves existing elements where they
  // are.
  const char *text(const char *s) { return texts.emplace_back(s).c_str(); }

  // A NULL-terminated copy of names.
  const char *const *names(const std::vector<std::string> &in) {
    std::vector<const char *> &out = name_arrays.emplace_back();
    out.reserve(in.size() + 1);
    for (const std::string &s : in) out.push_back(text(s.c_str()));
    out.push_back(nullptr);
    // Taken after the last push_back, since growth would move the array. {"PCS", "BMS"} becomes
    // three pointers, the last one null; an empty input becomes a single null.
    return out.data();
  }

  // Descriptor rows: the members the file gives, every other one zero.
  const tag_t *make_rows(const std::vector<fixed_tag_config_t> &in) {
    if (in.empty()) return nullptr;
    // Created at full size, because the returned pointer must stay good and a growing vector would
    // move its rows. The return of nullptr above goes with a size of 0 in the list.
    std::vector<tag_t> &out = rows.emplace_back(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      tag_t &t = out[i];
      t.name = text(in[i].name);
      t.disp_name = text(in[i].disp_name);
      t.desc = nullptr;
      t.data_type = in[i].data_type;
      t.property = in[i].property;
      t.scale = in[i].scale;
      t.active = in[i].active;
    }
    return out.data();
  }
};

// Whether an entry fits the copy area of a device (logged when not).
bool entry_fits(int index, const fixed_dev_tags_config_t &dev) {
  // The entry must have at least one device type, as the log lines read dev_types.front(). The
  // limits are inclusive: 1000 sort rows fit, 1001 do not.
  const int rows = static_cast<int>(dev.tags.size());
  const int special = static_cast<int>(dev.special_list.size());
  if (rows > NORTH_SORT_ROWS_MAX) {
    EMS_LOG(LOG_ERR, "init_sort_tag_list_from_config: device entry %d ('%s') has %d sort rows, at most %d fit",
            index, dev.dev_types.front().c_str(), rows, NORTH_SORT_ROWS_MAX);
    return false;
  }
  if (special > NORTH_SPECIAL_ROWS_MAX) {
    EMS_LOG(LOG_ERR, "init_sort_tag_list_from_config: device entry %d ('%s') has %d special rows, at most %d fit",
            index, dev.dev_types.front().c_str(), special, NORTH_SPECIAL_ROWS_MAX);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<fixed_tags_config_t> load_fixed_tags_config(void) {
  const std::string path = vb_path(FIXED_TAGS_CONFIG_PATH);
  const std::optional<std::string> text = read_file_content(path);
  if (!text) {
    EMS_LOG(LOG_ERR, "Failed to read config file %s", path.c_str());
    return nullptr;
  }
  // The tree is freed when root goes out of scope. This is fine because the parsers copy each
  // value they take into the config.
  vb::JsonPtr root(cJSON_Parse(text->c_str()));
  if (!root) {
    EMS_LOG(LOG_ERR, "Failed to parse config file as JSON");
    return nullptr;
  }
  const cJSON *version = cJSON_GetObjectItemCaseSensitive(root.get(), "version");
  if (!cJSON_IsNumber(version)) {
    EMS_LOG(LOG_ERR, "Config file missing version field");
    return nullptr;
  }
  if (version->valueint != FIXED_TAGS_CONFIG_VERSION) {
    EMS_LOG(LOG_ERR, "Config file version mismatch. Expected %d, got %d", FIXED_TAGS_CONFIG_VERSION,
            version->valueint);
    return nullptr;
  }
  try {
    auto config = std::make_unique<fixed_tags_config_t>();
    config->version = version->valueint;
    // A bad "devices" array does not fail the load: it leaves dev_configs empty, and
    // init_sort_tag_list_from_config turns that down.
    config->dev_configs = parse_dev_configs(cJSON_GetObjectItemCaseSensitive(root.get(), "devices"), &config->dev_count);
    return config;
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "Failed to allocate memory for file content");
    return nullptr;
  }
}

std::unique_ptr<mq_north_tag_sort_list> init_sort_tag_list_from_config(const fixed_tags_config_t &config) {
  if (config.dev_configs.empty()) {
    EMS_LOG(LOG_ERR, "Invalid config for initializing sort tag list");
    return nullptr;
  }
  // Sizes are checked for the entire file before anything is built, so one oversized entry rejects
  // it as a whole. Entries without device types are skipped here as in the loop below, which also
  // meets the need of entry_fits for a first type.
  for (std::size_t i = 0; i < config.dev_configs.size(); ++i) {
    const fixed_dev_tags_config_t &dev = config.dev_configs[i];
    if (!dev.dev_types.empty() && !entry_fits(static_cast<int>(i), dev)) return nullptr;
  }
  try {
    auto store = std::make_shared<file_sort_lists>();
    auto out = std::make_unique<mq_north_tag_sort_list>();
    for (const fixed_dev_tags_config_t &dev : config.dev_configs) {
      if (dev.dev_types.empty()) continue;
      // The reference and its address outlive later additions because lists is a deque. A vector
      // would leave dangling pointers in out->list after it grew; the same holds for specials.
      mq_north_tag_sort_t &sort = store->lists.emplace_back();
      sort.dev_type = store->names(dev.dev_types);
      sort.size = static_cast<int>(dev.tags.size());
      sort.sort_tags = store->make_rows(dev.tags);
      sort.black_list = dev.has_black_list ? store->names(dev.black_list) : nullptr;
      if (dev.has_special_list) {
        special_list_t &special = store->specials.emplace_back();
        special.size = static_cast<int>(dev.special_list.size());
        special.sort_tags = store->make_rows(dev.special_list);
        sort.special_list = &special;
      }
      out->list.push_back(&sort);
    }
    // Counts the entries kept, not those in the file: three devices of which one has no types give
    // 2.
    out->num = static_cast<int>(out->list.size());
    // Moving the shared_ptr leaves the store itself in place, so the pointers collected above stay
    // good. As a shared_ptr<void> it still remembers how to destroy a file_sort_lists.
    out->owned = std::move(store);
    return out;
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "Failed to allocate memory for tag sort item");
    return nullptr;
  }
}

std::unique_ptr<mq_north_tag_sort_list> init_sort_tag_list(int need_add_version) {
  if (need_add_version == 1) {
    if (std::unique_ptr<fixed_tags_config_t> config = load_fixed_tags_config()) {
      std::unique_ptr<mq_north_tag_sort_list> list = init_sort_tag_list_from_config(*config);
      // The lists hold their own copies of the texts and rows, so the parsed form can be released
      // here.
      config.reset();
      if (list) {
        EMS_LOG(LOG_NOTICE, "init_sort_tag_list: created sort list with %d items from config", list->num);
        return list;
      }
      EMS_LOG(LOG_WARNING, "init_sort_tag_list: Failed to initialize sort tag list from config, falling back to default");
    } else {
      EMS_LOG(LOG_WARNING, "init_sort_tag_list: Failed to load fixed tags config, falling back to default");
    }
  }
  try {
    auto list = std::make_unique<mq_north_tag_sort_list>();
    // These pointers lead to static objects, so owned stays empty and dropping the list frees
    // nothing but the vector.
    list->list.assign(std::begin(builtin_lists), std::end(builtin_lists));
    list->num = static_cast<int>(list->list.size());
    EMS_LOG(LOG_NOTICE, "init_sort_tag_list: using default tag list with %d items", list->num);
    return list;
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "Failed to allocate memory for sort tag list");
    return nullptr;
  }
}

const mq_north_tag_sort_t *get_mq_north_tag_sort(const char *dev_type, const mq_north_tag_sort_list *list) {
  if (dev_type != nullptr && list != nullptr) {
    // num is a separate public member, so the smaller of it and the real length bounds the loop.
    const int num = std::min(list->num, static_cast<int>(list->list.size()));
    for (int i = 0; i < num; ++i) {
      const mq_north_tag_sort_t *sort = list->list[static_cast<std::size_t>(i)];
      if (sort == nullptr || sort->dev_type == nullptr) continue;
      for (const char *const *t = sort->dev_type; *t != nullptr; ++t) {
        // The match is exact, including case. The first list that names the type wins, so a type
        // repeated in a later entry has no effect there and the order of entries matters.
        if (std::strcmp(*t, dev_type) == 0) {
          EMS_LOG(LOG_NOTICE, "get_mq_north_tag_sort: found match for dev_type '%s' at list[%d], has %d tags", dev_type,
                  i, sort->size);
          return sort;
        }
      }
    }
  }
  EMS_LOG(LOG_WARNING, "get_mq_north_tag_sort: no match found for dev_type '%s'", dev_type ? dev_type : "(null)");
  return nullptr;
}

int find_blacklist(const char *const *black_list, const char *name) {
  // A list without a black list carries nullptr here, so callers can pass the member on unchecked.
  if (black_list == nullptr || name == nullptr) return 0;
  for (const char *const *p = black_list; *p != nullptr; ++p)
    if (std::strcmp(*p, name) == 0) return 1;
  return 0;
}
