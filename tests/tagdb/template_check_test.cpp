// The template check tool, run as a commissioning engineer runs it: the
// parsed record on standard output, the parser's reasons on standard
// error, and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "support/test_support.h"

using vb::test::slurp;
using vb::test::spit;

namespace {

// The default of -1 also covers a failed fork or wait, and it matches none of the statuses 0, 1
// and 2 that the tests expect.
struct Result {
  int status = -1;  // exit status; -1 when the tool did not exit normally
  std::string out, err;
};

// Runs the tool with args (no shell); both outputs go to files of dir.
Result check(const std::string &dir, const std::vector<std::string> &args) {
  // The macro has to expand to a path, since it serves both as argv[0] and as the program for
  // execv, which does not search PATH.
  std::vector<std::string> argv{VB_TEMPLATE_CHECK};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = dir + "/check.out", err = dir + "/check.err";
  // Everything the child needs is made before the fork: it only opens,
  // redirects and executes.
  std::vector<char *> v;
  // The pointers refer to the buffers of the strings in argv, so argv must not grow or change from
  // here until the exec. execv also needs the closing null pointer.
  for (auto &a : argv) v.push_back(a.data());
  v.push_back(nullptr);
  Result r;
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 and 127 keep a failed redirect or exec apart from the tool's own statuses. _exit is used
    // because a plain exit would flush the stdio buffers copied from the test process and run its
    // exit handlers a second time.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    execv(v[0], v.data());
    _exit(127);
  }
  int st = 0;
  // Waiting comes before reading, so both files are complete when they are slurped. They have the
  // same names in every call, and O_TRUNC clears what an earlier run left.
  if (waitpid(pid, &st, 0) != pid) return r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// The comment inside the JSON is part of the test: the tool has to accept it. The addresses are
// hex strings, 0x10 for the read point, 0x20 for the write point and 0x0 for the poll entry, and
// the base address is added to them.
const char kModbus[] = R"({
  // a PCS on Modbus
  "info":{"protocol":["modbus_tcp","modbus_rtu"],"adapter":"pcs_generic","model":"M1","vendor":"V1",
          "compatible":[]},
  "poll_list":[{"scan_rate":1000,"prot":[3,"0x0",40]}],
  "read_reg":[{"tag":"P","name":"Active power","type":"float","scale":0.1,
               "prot":[3,"0x10","uint","AB",0,0,0]}],
  "write_reg":[{"tag":"P_set","name":"Power setpoint","type":"int","scale":1,
                "prot":[6,"0x20","int","AB"]}],
  "adapter":[{"function":"set_power","tagname":"P_set"}]
})";

// A number member of a JSON object reached by a path of member names and
// array positions ("read_reg", "0", "rule", "reg_addr"); -1 when missing.
double number_at(const cJSON *j, const std::vector<std::string> &path) {
  for (const std::string &p : path) {
    if (j == nullptr) return -1;
    // A step into an array must be a decimal position, or std::stoi throws. A position or name
    // that is not there gives null, which ends the walk at the next step or fails the number
    // check.
    j = cJSON_IsArray(j) ? cJSON_GetArrayItem(j, std::stoi(p)) : cJSON_GetObjectItemCaseSensitive(j, p.c_str());
  }
  return cJSON_IsNumber(j) ? j->valuedouble : -1;
}

class TemplateCheck : public ::testing::Test {
 protected:
  std::string file(const char *name, const std::string &text) {
    const std::string f = root_.path(std::string("/tpl/") + name);
    spit(f, text);
    return f;
  }
  vb::test::TempRoot root_;
};

TEST_F(TemplateCheck, PrintsTheRecordWithTheBaseAddressAdded) {
  const std::string f = file("pcs.json", kModbus);
  // The base is added to all three kinds of address: with 100, read is 16 + 100 = 116, write is 32
  // + 100 = 132 and poll is 0 + 100 = 100. The last row gives the base in hex and adds a name,
  // which leaves the sums unaffected.
  const struct {
    std::vector<std::string> opts;
    double read, write, poll;
  } rows[] = {
      {{}, 0x10, 0x20, 0},
      {{"-b", "100"}, 116, 132, 100},
      {{"-b", "0x10", "-n", "PCS7"}, 0x20, 0x30, 0x10},
  };
  for (const auto &r : rows) {
    std::vector<std::string> args = r.opts;
    args.insert(args.end(), {"modbus_rtu", f});
    const Result res = check(root_.dir(), args);
    const std::string what = testing::PrintToString(r.opts);
    // A failed run stops the test here with the tool's own error text, since there would be no
    // record to parse afterwards.
    ASSERT_EQ(res.status, 0) << what << "\n" << res.err;
    vb::JsonPtr j(cJSON_Parse(res.out.c_str()));
    ASSERT_TRUE(j) << what << ": " << res.out;
    EXPECT_EQ(number_at(j.get(), {"read_reg", "0", "rule", "func_code"}), 3) << what;
    EXPECT_EQ(number_at(j.get(), {"read_reg", "0", "rule", "reg_addr"}), r.read) << what;
    EXPECT_EQ(number_at(j.get(), {"write_reg", "0", "rule", "reg_addr"}), r.write) << what;
    EXPECT_EQ(number_at(j.get(), {"poll_list", "0", "prot", "reg_addr"}), r.poll) << what;
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "adapter")), "pcs_generic") << what;
    cJSON *fns = cJSON_GetObjectItem(j.get(), "adapter_functions");
    ASSERT_EQ(cJSON_GetArraySize(fns), 1) << what << ": the set_power function resolves its write point";
  }
}

TEST_F(TemplateCheck, TheDeviceAddressFillsYdt1363PollEntries) {
  const std::string f = file("bat.json", R"({
    "info":{"protocol":["ydt1363_2014"],"adapter":"bms","model":"B","vendor":"V","compatible":[],
            "user_def":{"ver":"2.1","cid1":"0x4A"}},
    "poll_list":[{"scan_rate":1000,"prot":["0x42","GROUP","$ADR"]}],
    "read_reg":[{"tag":"U","type":"float","scale":0.01,"prot":["0x42","2","ushort","AB",0,0,0]}]})");
  const Result res = check(root_.dir(), {"-a", "5", "ydt1363_2014", f});
  ASSERT_EQ(res.status, 0) << res.err;
  vb::JsonPtr j(cJSON_Parse(res.out.c_str()));
  ASSERT_TRUE(j) << res.out;
  // "$ADR" in the poll entry is replaced by the value of -a, so 5 arrives as a number. The string
  // "0x4A" in user_def is likewise converted, to 74.
  EXPECT_EQ(number_at(j.get(), {"poll_list", "0", "prot", "val"}), 5);
  EXPECT_EQ(number_at(j.get(), {"user_def", "cid1"}), 0x4A);
}

TEST_F(TemplateCheck, ARefusedTemplateExitsOneWithTheReasonOnStandardError) {
  // Each reason starts with "]" because it is joined directly to the file name in the expected
  // message. The first row spells the key "Info", which does not count as info; the second leaves
  // its array open; the fourth lists no protocol but can_raw.
  const struct {
    const char *name;
    const char *text;  // nullptr: no file
    const char *reason;
  } rows[] = {
      {"noinfo.json", R"({"Info":{"protocol":["modbus_rtu"]},"read_reg":[]})", "]缺少info字段"},
      {"broken.json", R"({"info":{"protocol":["modbus_rtu"]},"read_reg":[)", "]内容非JSON"},
      {"noread.json", R"({"info":{"protocol":["modbus_rtu"]},"write_reg":[]})", "]缺少 读点位内容[read_reg],此项必填"},
      {"other.json", R"({"info":{"protocol":["can_raw"]},"read_reg":[]})",
       "] 协议 当前程序无法识别 请确认是否支持或内容是否正确"},
      {"missing.json", nullptr, "]不存在或内容不存在"},
  };
  for (const auto &r : rows) {
    const std::string f = r.text ? file(r.name, r.text) : root_.path(std::string("/tpl/") + r.name);
    const Result res = check(root_.dir(), {"modbus_rtu", f});
    EXPECT_EQ(res.status, 1) << r.name;
    // Output stays empty on refusal, so a caller reading standard output does not get a partial
    // record.
    EXPECT_EQ(res.out, "") << r.name;
    EXPECT_NE(res.err.find("[数采]模板文件[" + f + r.reason), std::string::npos) << r.name << ":\n" << res.err;
  }
}

TEST_F(TemplateCheck, WrongUsageExitsTwo) {
  // The template is the one accepted in the first test, so a refusal here can come from the
  // arguments alone.
  const std::string f = file("pcs.json", kModbus);
  // The rows cover an unknown protocol, one in the wrong case, too few and too many arguments, a
  // base that is no number, a base of 70000, which does not fit 16 bits, and an unknown option.
  const std::vector<std::string> rows[] = {
      {"modbus_xyz", f},
      {"MODBUS_RTU", f},
      {},
      {"modbus_rtu"},
      {"modbus_rtu", f, f},
      {"-b", "abc", "modbus_rtu", f},
      {"-b", "70000", "modbus_rtu", f},
      {"-z", "modbus_rtu", f},
  };
  for (const auto &args : rows) {
    const Result res = check(root_.dir(), args);
    // Status 2 separates a wrong call from a refused template, which exits with 1.
    EXPECT_EQ(res.status, 2) << testing::PrintToString(args) << "\n" << res.err;
    EXPECT_EQ(res.out, "") << testing::PrintToString(args);
    EXPECT_NE(res.err, "") << testing::PrintToString(args);
  }
}

}  // namespace
