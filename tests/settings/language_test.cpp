/*
 * Checks reading and writing the system language in the locale file, the LANG test for Chinese,
 * and the translation of label tables. The locale-file tests work under a temporary root and
 * compare return codes, logged errors and the text left on disk. The translation tests hand a
 * function to a forked child, which sets its own environment, runs the translation and sends back
 * a map of strings; the assertions on that map are made in the parent. Inside the child the
 * environment has to be set before init_multilanguage.
 */
#include "settings/language.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "settings/cabinet.h"
#include "support/test_support.h"

using vb::test::ScopedEnv;

namespace {

using vb::test::slurp;
using vb::test::spit;

// Sets (value non-NULL) or unsets an environment variable while it lives.
int err_lines(const vb::LogCapture &cap, const std::string &needle) {
  // Counts program-log lines of exactly LOG_ERR severity that contain needle. The mask strips any
  // facility bits, so a priority that carries a facility still compares equal.
  int n = 0;
  for (const vb::LogLine &l : cap.lines(vb::LOG_STREAM_PROGRAM))
    if ((l.priority & LOG_PRIMASK) == LOG_ERR && l.text.find(needle) != std::string::npos) ++n;
  return n;
}

// ---- the locale file ------------------------------------------------------------

struct SetCase {
  const char *lang;
  // 0 when the file was written, -2 when the language is not supported.
  int result;
  const char *after;  // the file afterwards
};

class SetSysLanguageTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetSysLanguageTest, WritesOneLineForSupportedLanguages) {
  const SetCase &c = GetParam();
  vb::test::TempRoot root;
  const std::string file = root.path("/etc/default/locale");
  // Starts with two lines so that both outcomes show: a success leaves a single LANG line and
  // drops LC_TIME, a refusal leaves both lines as they were.
  spit(file, "LANG=en_US.UTF-8\nLC_TIME=C\n");

  vb::LogCapture cap;
  EXPECT_EQ(set_sys_language(c.lang), c.result);
  EXPECT_EQ(slurp(file), c.after);
  // A refused language logs exactly one error that quotes it; a success logs none. The full
  // "zh_CN.UTF-8" is refused too, because the suffix is added by the setter.
  EXPECT_EQ(err_lines(cap, std::string("set language '") + c.lang + "' error"), c.result == -2 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(SetLanguage, SetSysLanguageTest,
                         ::testing::Values(SetCase{"zh_CN", 0, "LANG=zh_CN.UTF-8\n"},
                                           SetCase{"en_US", 0, "LANG=en_US.UTF-8\n"},
                                           SetCase{"de_DE", -2, "LANG=en_US.UTF-8\nLC_TIME=C\n"},
                                           SetCase{"zh_CN.UTF-8", -2, "LANG=en_US.UTF-8\nLC_TIME=C\n"},
                                           SetCase{"zh", -2, "LANG=en_US.UTF-8\nLC_TIME=C\n"},
                                           SetCase{"", -2, "LANG=en_US.UTF-8\nLC_TIME=C\n"}));

TEST(SysLanguage, SetThenGetRoundTripsAndCreatesTheFile) {
  vb::test::TempRoot root;
  // No locale file exists under the new root yet, so this first call has to create it; the second
  // call then replaces its text.
  ASSERT_EQ(set_sys_language("zh_CN"), 0);
  EXPECT_EQ(slurp(root.path("/etc/default/locale")), "LANG=zh_CN.UTF-8\n");
  EXPECT_EQ(get_sys_language(), 1);
  ASSERT_EQ(set_sys_language("en_US"), 0);
  EXPECT_EQ(get_sys_language(), 0);
}

TEST(SysLanguage, NullAndUnwritableAreRefused) {
  vb::test::TempRoot root;
  vb::LogCapture cap;
  EXPECT_EQ(set_sys_language(nullptr), -2);
  // A folder in the file's place cannot be replaced.
  spit(root.path("/etc/default/locale/keep"), "x");
  // An unusable path gives -1, distinct from the -2 for an unsupported language. The message names
  // the plain path, without the temporary root.
  EXPECT_EQ(set_sys_language("zh_CN"), -1);
  EXPECT_EQ(err_lines(cap, "open file '/etc/default/locale' error"), 1);
  EXPECT_EQ(slurp(root.path("/etc/default/locale/keep")), "x");
}

// The expected result is 1 when zh_CN is found and 0 otherwise; a missing file also gives 0 and
// differs only by the logged error.
struct GetCase {
  const char *label;
  std::optional<std::string> content;  // nullopt: no file
  int result;
};

// Lets GoogleTest print the label when a case fails; without it the struct would be shown as raw
// bytes.
std::ostream &operator<<(std::ostream &os, const GetCase &c) { return os << c.label; }

class GetSysLanguageTest : public ::testing::TestWithParam<GetCase> {};

TEST_P(GetSysLanguageTest, FindsZhCnInAnyLine) {
  const GetCase &c = GetParam();
  vb::test::TempRoot root;
  if (c.content) spit(root.path("/etc/default/locale"), *c.content);
  vb::LogCapture cap;
  EXPECT_EQ(get_sys_language(), c.result);
  EXPECT_EQ(err_lines(cap, "open /etc/default/locale failed"), c.content ? 0 : 1);
}

// The name is matched anywhere in the text, not just after LANG=, so "LANGUAGE=zh_CN:en" counts.
// In split_by_piece the name occupies offsets 125 to 129, and the first piece ends at 126, after
// "zh", so neither piece holds it whole. In second_piece it starts at 200, well inside the piece
// covering 127 to 253.
INSTANTIATE_TEST_SUITE_P(
    LocaleFiles, GetSysLanguageTest,
    ::testing::Values(GetCase{"zh_cn", std::string("LANG=zh_CN.UTF-8\n"), 1},
                      GetCase{"en_us", std::string("LANG=en_US.UTF-8\n"), 0},
                      GetCase{"missing", std::nullopt, 0},
                      GetCase{"empty", std::string(""), 0},
                      GetCase{"later_line_quoted", std::string("# set by the installer\nLANG=\"zh_CN.UTF-8\"\n"), 1},
                      GetCase{"no_newline", std::string("LANGUAGE=zh_CN:en"), 1},
                      // Read in pieces of 127 characters: a name cut by a piece boundary is not seen,
                      // one inside a later piece of a long line is.
                      GetCase{"split_by_piece", std::string(125, 'x') + "zh_CN\n", 0},
                      GetCase{"second_piece", std::string(200, 'x') + "zh_CN\n", 1}),
    [](const ::testing::TestParamInfo<GetCase> &i) { return std::string(i.param.label); });

TEST(SysLanguage, IsZhFollowsLang) {
  // Only the exact value "zh_CN.UTF-8" counts as Chinese here, unlike the file search, which
  // accepts a bare zh_CN. A null entry means LANG is unset.
  const std::pair<const char *, bool> cases[] = {
      {nullptr, false}, {"zh_CN.UTF-8", true}, {"zh_CN.utf8", false}, {"zh_CN", false}, {"en_US.UTF-8", false}};
  for (const auto &[lang, zh] : cases) {
    SCOPED_TRACE(lang != nullptr ? lang : "(unset)");
    ScopedEnv env("LANG", lang);
    EXPECT_EQ(sys_language_is_zh(), zh);
  }
}

// ---- translation ------------------------------------------------------------------
//
// Translation replaces text pointers of process-wide tables once per process,
// so each case runs in a forked child and reports what it saw.

using Report = std::map<std::string, std::string>;

// Runs fn in a forked child and fills out with the report it returns. Each entry travels through a
// pipe as key, 0x1f, value, 0x1e, so neither keys nor values may contain those two bytes. False
// means the pipe or fork failed, the child timed out, crashed or exited non-zero, or the text was
// malformed.
bool run_in_child(const std::function<Report()> &fn, Report *out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    // GoogleTest failures raised here would stay in the child's memory, so fn only records values.
    // The child leaves through _exit, which skips the static destructors and exit handlers
    // inherited from the parent.
    std::string text;
    for (const auto &[k, v] : fn()) text += k + '\x1f' + v + '\x1e';
    size_t done = 0;
    // A write to a pipe may take only part of the data, so it continues from the first unsent
    // byte. Stopping early leads to exit status 3, which the parent treats as failure.
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(done == text.size() ? 0 : 3);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  pollfd p{fds[0], POLLIN, 0};
  bool timed_out = false;
  // Drains the pipe before waiting for the child; the other way round, a report larger than the
  // pipe's buffer would block both processes. End of file arrives once the child has exited, since
  // the parent closed its own write end.
  for (;;) {
    // The 30 seconds apply to each wait for data, not to the whole run.
    const int r = ::poll(&p, 1, 30000);
    if (r == 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll is simply tried again.
    if (r < 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t us = text.find('\x1f', pos);
    const size_t rs = text.find('\x1e', us);
    // A missing separator means a truncated entry. Entries parsed before it are already in out.
    if (us == std::string::npos || rs == std::string::npos) return false;
    (*out)[text.substr(pos, us - pos)] = text.substr(us + 1, rs - us - 1);
    pos = rs + 1;
  }
  return true;
}

const std::string kCatalogue = std::string(VB_BUILD_DIR) + "/locale/zh_CN/LC_MESSAGES/language.mo";

// Copies the built catalogue into the temporary root. The assertion only returns from this
// function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void install_catalogue(const vb::test::TempRoot &root) {
  const std::string mo = slurp(kCatalogue);
  ASSERT_FALSE(mo.empty()) << "no catalogue at " << kCatalogue;
  spit(root.path("/app/global/language/zh_CN/LC_MESSAGES/language.mo"), mo);
}

// The child's environment: lang for LANG and LC_ALL (NULL: both unset).
void set_locale_env(const char *lang) {
  ::unsetenv("LANGUAGE");
  // LC_ALL overrides an inherited LC_MESSAGES. LANGUAGE is cleared in every case because GNU
  // gettext prefers it to the locale when choosing a catalogue.
  if (lang != nullptr) {
    ::setenv("LANG", lang, 1);
    ::setenv("LC_ALL", lang, 1);
  } else {
    ::unsetenv("LANG");
    ::unsetenv("LC_ALL");
  }
}

bool is_ascii(const std::string &s) {
  // The bytes must be unsigned: where char is signed, UTF-8 bytes such as 0xE6 would be negative
  // and never reach 0x80.
  for (unsigned char ch : s)
    if (ch >= 0x80) return false;
  return true;
}

// A translation is expected only when the Chinese locale and the catalogue are both present; the
// other cases each take one of them away.
struct LabelCase {
  const char *label;
  const char *lang;
  bool catalogue;
  bool translated;  // the English labels are expected in Chinese
};

std::ostream &operator<<(std::ostream &os, const LabelCase &c) { return os << c.label; }

class CabinetLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(CabinetLabelTest, TranslatedOnlyWithTheCatalogue) {
  const LabelCase &c = GetParam();
  vb::test::TempRoot root;
  if (c.catalogue) {
    ASSERT_NO_FATAL_FAILURE(install_catalogue(root));
  }

  Report r;
  ASSERT_TRUE(run_in_child(
      [&] {
        Report rep;
        set_locale_env(c.lang);
        // Copies the labels before translation, so the parent can compare each row's old and new
        // text.
        for (const cabinet_info_tab_t &row : cabinet_info_tab) rep[std::string("was/") + row.cab_key] = row.cab_show_name;
        init_multilanguage();
        // A null second argument only queries the locale now in force, as init_multilanguage left
        // it.
        const char *loc = std::setlocale(LC_MESSAGES, nullptr);
        rep["locale"] = loc != nullptr ? loc : "";
        for (const cabinet_info_tab_t &row : cabinet_info_tab) rep[std::string("now/") + row.cab_key] = row.cab_show_name;
        // A named array has its own address, so "same" below means that the very pointer passed in
        // came back, not merely an equal text.
        static const char empty[] = "";
        rep["translate/null"] = language_translate(nullptr) == nullptr ? "null" : "not null";
        rep["translate/empty"] = language_translate(empty) == empty ? "same" : "other";
        rep["translate/unknown"] = language_translate("No such text");
        return rep;
      },
      &r));

  // Separates a machine that lacks the locale from a real translation failure. With no language
  // given, the name is not checked.
  if (c.lang != nullptr) {
    ASSERT_EQ(r["locale"], c.lang) << "locale " << c.lang << " is not installed";
  }
  EXPECT_EQ(r["translate/null"], "null");
  EXPECT_EQ(r["translate/empty"], "same");
  EXPECT_EQ(r["translate/unknown"], "No such text");

  for (const cabinet_info_tab_t &row : cabinet_info_tab) {
    SCOPED_TRACE(row.cab_key);
    const std::string was = r[std::string("was/") + row.cab_key];
    const std::string now = r[std::string("now/") + row.cab_key];
    // The parent's table is never touched.
    EXPECT_EQ(was, row.cab_show_name);
    // Only labels that were plain ASCII have to change; a label already holding other characters
    // must stay as it is, even in the translated case.
    if (c.translated && is_ascii(was)) {
      EXPECT_NE(now, was) << "no translation for \"" << was << "\"";
      EXPECT_FALSE(is_ascii(now)) << now;
    } else {
      EXPECT_EQ(now, was);
    }
  }
  if (c.translated) {
    EXPECT_EQ(r["now/id"], "柜体编号");
    EXPECT_EQ(r["now/cnt_id"], "连接ID");
    EXPECT_EQ(r["now/cnt_id_l"], "连接ID");
    EXPECT_EQ(r["now/capacity"], "装机容量(kWh)");
    EXPECT_EQ(r["now/en_tag_map"], "使能TAG映射");
  }
}

INSTANTIATE_TEST_SUITE_P(LabelLocales, CabinetLabelTest,
                         ::testing::Values(LabelCase{"zh_with_catalogue", "zh_CN.UTF-8", true, true},
                                           LabelCase{"zh_without_catalogue", "zh_CN.UTF-8", false, false},
                                           LabelCase{"en_with_zh_catalogue", "en_US.UTF-8", true, false},
                                           LabelCase{"no_locale", nullptr, true, false}),
                         [](const ::testing::TestParamInfo<LabelCase> &i) { return std::string(i.param.label); });

// What the registered translators saw, in the child.
std::string g_trace;
// Reads the label of the "id" row as it stands now, which shows whether the cabinet table has been
// translated yet.
std::string id_label() {
  for (const cabinet_info_tab_t &row : cabinet_info_tab)
    if (std::strcmp(row.cab_key, "id") == 0) return row.cab_show_name;
  return "?";
}
// Appends one "who:label" entry, with "|" between entries, so g_trace records both the order of
// the translators and the state of the cabinet table at each call.
void note(const char *who) { g_trace += std::string(g_trace.empty() ? "" : "|") + who + ":" + id_label(); }
void ems_base_translator() { note("ems_base"); }
void factory_translator() { note("factory"); }
void vlc_translator() { note("vlc"); }
void charge_translator() { note("charge"); }
void late_translator() { note("late"); }

TEST(LanguageTables, RegisteredTranslatorsRunOnceInSlotOrder) {
  vb::test::TempRoot root;
  ASSERT_NO_FATAL_FAILURE(install_catalogue(root));

  Report r;
  ASSERT_TRUE(run_in_child(
      [] {
        Report rep;
        set_locale_env("zh_CN.UTF-8");
        // Set in the child only; the counts below look for LOG_INFO lines.
        g_ems_log_level = LOG_DEBUG;
        vb::LogCapture cap;
        // Registered out of order; they run in slot order, around the built-in cabinet table.
        language_register_table(TRANSLATE_VLC, vlc_translator);
        language_register_table(TRANSLATE_FACTORY, factory_translator);
        language_register_table(TRANSLATE_EMS_BASE, ems_base_translator);
        // TRANSLATE_TABLE_COUNT is one past the last slot, so this registration must be refused
        // with a log line and its translator must not run.
        language_register_table(static_cast<translation_table>(TRANSLATE_TABLE_COUNT), late_translator);
        init_multilanguage();
        // A repeated pass must add nothing to the trace.
        global_init_by_sys_language();
        rep["first"] = g_trace;

        // A slot that ran keeps its first translator; an empty one takes a late registration.
        g_trace.clear();
        language_register_table(TRANSLATE_EMS_BASE, late_translator);
        language_register_table(TRANSLATE_CHARGE, charge_translator);
        global_init_by_sys_language();
        // The second of two passes shows that the late charge translator also runs just once.
        global_init_by_sys_language();
        rep["second"] = g_trace;

        for (const char *t : {"ems_base_variant", "cabinet_info_tab", "factory_it", "charge_it",
                              "ems_microgri_variant", "vlc_base_variant"}) {
          int n = 0;
          for (const vb::LogLine &l : cap.lines(vb::LOG_STREAM_PROGRAM))
            if ((l.priority & LOG_PRIMASK) == LOG_INFO && l.text.find(std::string("no translator for ") + t) !=
                                                              std::string::npos)
              ++n;
          rep[std::string("skipped/") + t] = std::to_string(n);
        }
        rep["refused"] = std::to_string(cap.count(vb::LOG_STREAM_PROGRAM, "no translation table"));
        return rep;
      },
      &r));

  // ems_base still sees the English label and factory already sees the Chinese one, which places
  // the cabinet table between them.
  EXPECT_EQ(r["first"], "ems_base:Cabinet number|factory:柜体编号|vlc:柜体编号");
  EXPECT_EQ(r["second"], "charge:柜体编号");
  EXPECT_EQ(r["skipped/ems_base_variant"], "0");
  EXPECT_EQ(r["skipped/cabinet_info_tab"], "0");
  EXPECT_EQ(r["skipped/factory_it"], "0");
  // charge was empty during the first pass and is reported once, although it was filled later. The
  // microgri slot stays empty through every pass and still gives a single line.
  EXPECT_EQ(r["skipped/charge_it"], "1");
  EXPECT_EQ(r["skipped/ems_microgri_variant"], "1");
  EXPECT_EQ(r["skipped/vlc_base_variant"], "0");
  EXPECT_EQ(r["refused"], "1");
}

}  // namespace
