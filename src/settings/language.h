// Language of the operator-facing texts. The texts are written in the
// program in one language and translated once at start-up through gettext
// (domain "language", catalogues under "/app/global/language") into the
// process locale, which the system's locale file "/etc/default/locale" sets.
// Changing the language writes that file; it applies from the next start.
//
// The tables translated at start belong to several subsystems. The cabinet
// key labels are translated here; the other tables register their
// translator with language_register_table() before init_multilanguage()
// runs, and until one is registered its slot is skipped (logged once).
#pragma once

inline constexpr int SUPPORT_LANGUAGE_COUNT = 2;
// The supported languages: "en_US", "zh_CN".
extern const char *const support[SUPPORT_LANGUAGE_COUNT];

// The translated tables, in the order they are translated.
enum translation_table {
  TRANSLATE_EMS_BASE = 0,   // ems_base_variant: points of the "EMS" device
  TRANSLATE_CABINET,        // cabinet_info_tab: cabinet key labels (built in)
  TRANSLATE_FACTORY,        // factory_it: factory self-diagnosis checks
  TRANSLATE_CHARGE,         // charge_it: charge self-diagnosis checks
  TRANSLATE_MICROGRID,      // ems_microgri_variant: microgrid points of the "EMS" device
  TRANSLATE_VLC,            // vlc_base_variant: points of the virtual local controller
  TRANSLATE_TABLE_COUNT
};

// Sets the translator of one table: a function that replaces each text
// pointer of its table by language_translate(text). Each slot's translator
// runs at most once per process; registering after the slot ran changes
// nothing. NULL empties the slot. An out-of-range slot is refused (logged).
void language_register_table(translation_table slot, void (*translate)(void));

// The text in the current language (gettext domain "language"); the text
// itself when there is no translation. NULL and "" are returned as given.
// The result lives as long as the process.
const char *language_translate(const char *text);

// Sets the locale from the environment, binds the domain "language" to
// "/app/global/language" (UTF-8 output), makes it the default domain and
// translates the tables.
void init_multilanguage(void);
// Runs the translators of the tables in slot order, each once per process.
void global_init_by_sys_language(void);

// Writes "/etc/default/locale" as "LANG=<lang>.UTF-8\n": 0 written; -2 lang
// is not one of support (file unchanged); -1 the file could not be written.
int set_sys_language(const char *lang);
// True when the environment variable LANG equals "zh_CN.UTF-8".
bool sys_language_is_zh(void);
// 1 when a line of "/etc/default/locale" contains "zh_CN", else 0 (also
// when the file cannot be opened).
int get_sys_language(void);
