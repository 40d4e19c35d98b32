/*
 * Translates the operator-facing texts at start-up and reads or changes the system language.
 * Subsystems put their translators into a fixed set of slots; init_multilanguage then sets up
 * gettext and runs the filled slots through global_init_by_sys_language. The slots are shared
 * state behind one mutex, which is released before a translator runs. Changing the language
 * touches just the locale file, not the running process.
 */
#include "settings/language.h"

#include <libintl.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/cabinet.h"

// Keep one text per counted element: a spare element would be null and reach strcmp in
// set_sys_language.
const char *const support[SUPPORT_LANGUAGE_COUNT] = {"en_US", "zh_CN"};

namespace {

constexpr const char *kDomain = "language";

void translate_cabinet_info_tab(void) {
  // Runs during start-up, before any thread reads the labels.
  for (cabinet_info_tab_t &row : cabinet_info_tab) row.cab_show_name = language_translate(row.cab_show_name);
}

struct slot_state {
  const char *table;           // the table's name, for the log
  void (*translate)(void);     // NULL: not registered yet
  // Stops a second run, which would look up texts that are already translated.
  bool done;                   // the translator ran
  bool skip_logged;            // the missing translator was reported
};

struct registry {
  std::mutex mu;
  // The order must follow translation_table, because language_register_table indexes this array
  // with the enum value.
  std::array<slot_state, TRANSLATE_TABLE_COUNT> slots{{
      {"ems_base_variant", nullptr, false, false},
      {"cabinet_info_tab", translate_cabinet_info_tab, false, false},
      {"factory_it", nullptr, false, false},
      {"charge_it", nullptr, false, false},
      {"ems_microgri_variant", nullptr, false, false},
      {"vlc_base_variant", nullptr, false, false},
  }};
};

registry &reg() {
  // Built on first use, so a translator can be registered even from another file's static
  // initialiser.
  static registry r;
  return r;
}

}  // namespace

void language_register_table(translation_table slot, void (*translate)(void)) {
  if (slot < 0 || slot >= TRANSLATE_TABLE_COUNT) {
    EMS_LOG(LOG_ERR, "language: no translation table %d", static_cast<int>(slot));
    return;
  }
  registry &r = reg();
  std::lock_guard lk(r.mu);
  r.slots[slot].translate = translate;
}

const char *language_translate(const char *text) {
  // gettext answers an empty message id with the catalogue's header entry, so "" must not reach
  // dgettext.
  if (text == nullptr || text[0] == '\0') return text;
  return dgettext(kDomain, text);
}

void global_init_by_sys_language(void) {
  // Chosen under the lock, run outside it, so a translator may register or
  // translate freely.
  std::vector<void (*)(void)> run;
  {
    registry &r = reg();
    std::lock_guard lk(r.mu);
    for (slot_state &s : r.slots) {
      if (s.done) continue;
      if (s.translate == nullptr) {
        if (!s.skip_logged) {
          EMS_LOG(LOG_INFO, "language: no translator for %s, its texts stay as written", s.table);
          s.skip_logged = true;
        }
        // The slot is not marked done, so a translator registered later still runs if this
        // function is called again.
        continue;
      }
      // Marked before the translator runs, so a nested call from inside a translator does not pick
      // it a second time.
      s.done = true;
      run.push_back(s.translate);
    }
  }
  for (auto *fn : run) fn();
}

void init_multilanguage(void) {
  // The locale has to be set before the tables are translated, since dgettext picks the catalogue
  // by it. A failure here is logged and start-up goes on.
  if (std::setlocale(LC_ALL, "") == nullptr) {
    const char *lang = std::getenv("LANG");
    EMS_LOG(LOG_WARNING, "language: locale '%s' not available, texts stay as written", lang != nullptr ? lang : "");
  }
  const std::string dir = vb_path("/app/global/language");
  if (bindtextdomain(kDomain, dir.c_str()) == nullptr)
    EMS_LOG(LOG_ERR, "language: bindtextdomain %s failed", dir.c_str());
  if (textdomain(kDomain) == nullptr) EMS_LOG(LOG_ERR, "language: textdomain %s failed", kDomain);
  if (bind_textdomain_codeset(kDomain, "UTF-8") == nullptr)
    EMS_LOG(LOG_ERR, "language: bind_textdomain_codeset %s failed", kDomain);
  global_init_by_sys_language();
}

int set_sys_language(const char *lang) {
  bool supported = false;
  for (const char *s : support) supported = supported || (lang != nullptr && std::strcmp(lang, s) == 0);
  if (!supported) {
    EMS_LOG(LOG_ERR, "set language '%s' error", lang != nullptr ? lang : "");
    return -2;
  }
  char line[64];
  const int len = std::snprintf(line, sizeof line, "LANG=%s.UTF-8\n", lang);
  const std::string path = vb_path("/etc/default/locale");
  if (len <= 0 || write_file_data(path.c_str(), line, len) != 0) {
    EMS_LOG(LOG_ERR, "open file '/etc/default/locale' error");
    return -1;
  }
  return 0;
}

// Looks at this process's environment, not at the file, so after set_sys_language it keeps its
// answer until the next start. The match is exact: "zh_CN.utf8" gives false.
bool sys_language_is_zh(void) {
  const char *lang = std::getenv("LANG");
  return lang != nullptr && std::strcmp(lang, "zh_CN.UTF-8") == 0;
}

int get_sys_language(void) {
  const std::string path = vb_path("/etc/default/locale");
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "r"), std::fclose);
  if (!f) {
    EMS_LOG(LOG_ERR, "open /etc/default/locale failed");
    return 0;
  }
  // Read in pieces of at most 127 characters; each piece is looked at alone.
  char piece[128];
  while (std::fgets(piece, sizeof piece, f.get()) != nullptr) {
    if (std::strstr(piece, "zh_CN") != nullptr) return 1;
  }
  return 0;
}
