/*
 * Tests the bundle command-line tool in two ways: in process through we_bundle_tool_run, with
 * temporary files as standard input, output and error, and as a real program through run_process.
 * A table of argument lists and input texts fixes the exact standard output line and exit status
 * of each verb. Status 0 is success. Status 2 is a rejected bundle or a failed parse, printed as
 * one JSON line on standard output. Status 1 is a usage error, which prints nothing on standard
 * output and a usage text on standard error. Both tests use kBundle, which holds one version 1
 * command and one version 2 command.
 */
#include "bundle/bundle_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/process.h"

namespace {

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// argv[0] is the program name, so args holds only the words after it; the pointers come from args'
// strings, which outlive the call. The input is written to a temporary file and rewound so the
// tool reads it from the start. Output and error are read back with file_text before fclose,
// because a tmpfile file is removed when it is closed.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& input) {
  std::vector<const char*> argv{"fenu-bridge-bundle"};
  for (const auto& a : args) argv.push_back(a.c_str());
  std::FILE* in = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int status = we_bundle_tool_run(static_cast<int>(argv.size()), argv.data(), in, out, err);
  ToolRun run{status, file_text(out), file_text(err)};
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return run;
}

// Command 0 reads id from bytes 0–1 as small_int and label from bytes 2–5 as a string. For
// "010241424300", id is 01 02, read little-endian as 0x0201 = 513, and label is 41 42 43 00, which
// loses its trailing zero and gives "ABC". Command 1 splits the answer at marker 70 with the
// length at offset 1, in at most 4 records. For "70024142700143" the records are 70 02 41 42 and
// 70 01 43, giving len ["02","01"] in hex and data ["AB","C"].
const std::string kBundle =
    R"([{"Name":"read","Apdu":"00B0 0000","RequireFingerPrint":0,"ResponseType":"string",)"
    R"("ResponseDesc":{"ResponseRules":[{"FN":"id","FP":"0","FL":"2","ResponseType":"small_int"},{"FN":"label","FP":"2","FL":"4"}]}},)"
    R"({"Name":"tlv","Apdu":"00CA","RequireFingerPrint":1,"ResponseType":"hex",)"
    R"("responsePlan":{"version":2,"root":{"split":{"marker":"70","lengthPos":1,"maxRecords":4},)"
    R"("children":[{"rules":[{"FN":"len","FP":"1","FL":"1"},{"FN":"data","FP":"2","ResponseType":"string"}]}]}}}])";

struct ToolCase {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;  // exact standard output; usage cases print nothing there
};

// Whitespace around the bundle is accepted, but trailing text or invalid UTF-8 gives not_json, and
// index names the offending command. In "4142" label starts exactly at the end and is left out,
// while in "01" id runs past the end and fails. Index "00" is accepted, but "+0", "-1", "" and
// 2^64 are usage errors. With "nope" and index 5 the bundle error is reported, so the index is
// checked against the command count only after the bundle is read. Answer hex must be whole pairs
// with no spaces.
const ToolCase kRuns[] = {
    {{"check"}, kBundle, 0, "{\"commands\":2}\n"},
    {{"check"}, " \n\t" + kBundle + "\r\n ", 0, "{\"commands\":2}\n"},
    {{"check"}, "", 2, "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"not_json\"},\"index\":0}\n"},
    {{"check"}, "  ", 2, "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"not_json\"},\"index\":0}\n"},
    {{"check"}, "[1", 2, "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"not_json\"},\"index\":0}\n"},
    {{"check"}, "[] []", 2, "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"not_json\"},\"index\":0}\n"},
    {{"check"}, "[\"\xC3\"]", 2, "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"not_json\"},\"index\":0}\n"},
    {{"check"}, "5", 2, "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"not_array\"},\"index\":0}\n"},
    {{"check"}, "{}", 2, "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"not_array\"},\"index\":0}\n"},
    {{"check"}, "[]", 2, "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"empty_bundle\"},\"index\":0}\n"},
    {{"check"},
     R"([{"Name":"a"}])",
     2,
     "{\"code\":\"invalid_bundle\",\"detail\":{\"field\":\"Apdu\",\"reason\":\"missing_key\"},\"index\":0}\n"},
    {{"check"},
     kBundle.substr(0, kBundle.size() - 1) + ",{\"Name\":\"x\",\"FN\":1}]",
     2,
     "{\"code\":\"invalid_bundle\",\"detail\":{\"field\":\"FN\",\"reason\":\"unknown_key\"},\"index\":2}\n"},
    {{"parse", "0", "010241424300"}, kBundle, 0, "{\"id\":[\"513\"],\"label\":[\"ABC\"]}\n"},
    {{"parse", "1", "70024142700143"}, kBundle, 0, "{\"len\":[\"02\",\"01\"],\"data\":[\"AB\",\"C\"]}\n"},
    {{"parse", "1", "70024142700143"}, " " + kBundle + "\n", 0, "{\"len\":[\"02\",\"01\"],\"data\":[\"AB\",\"C\"]}\n"},
    {{"parse", "0", ""}, kBundle, 0, "{\"\":[]}\n"},
    {{"parse", "00", "01"},
     kBundle,
     2,
     "{\"code\":\"parse_error\",\"detail\":{\"operation\":\"transmit\",\"reason\":\"field_out_of_range\"}}\n"},
    {{"parse", "0", "4142"}, kBundle, 0, "{\"id\":[\"16961\"]}\n"},
    {{"parse", "0", "0102C3"},
     kBundle.substr(0, kBundle.find("{\"FN\":\"label\"")) + "{\"FN\":\"label\",\"FP\":\"2\"}]}}]",
     2,
     "{\"code\":\"parse_error\",\"detail\":{\"operation\":\"transmit\",\"reason\":\"text_not_utf8\"}}\n"},
    {{"parse", "1", "71"},
     kBundle,
     2,
     "{\"code\":\"parse_error\",\"detail\":{\"operation\":\"transmit\",\"reason\":\"leading_bytes\"}}\n"},
    {{"parse", "1", "7005"},
     kBundle,
     2,
     "{\"code\":\"parse_error\",\"detail\":{\"operation\":\"transmit\",\"reason\":\"declared_length_exceeds_payload\"}}"
     "\n"},
    {{"parse", "0", "0102"},
     R"([{"Name":"a","Apdu":"00","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FP":"5"}]}}])",
     0,
     "null\n"},
    {{"parse", "0", "00"},
     "[]",
     2,
     "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"empty_bundle\"},\"index\":0}\n"},
    {{"parse", "5", "00"},
     "nope",
     2,
     "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"not_json\"},\"index\":0}\n"},
    // usage
    {{}, kBundle, 1, ""},
    {{"verify"}, kBundle, 1, ""},
    {{"check", "extra"}, kBundle, 1, ""},
    {{"parse"}, kBundle, 1, ""},
    {{"parse", "0"}, kBundle, 1, ""},
    {{"parse", "0", "00", "00"}, kBundle, 1, ""},
    {{"parse", "2", "00"}, kBundle, 1, ""},
    {{"parse", "18446744073709551616", "00"}, kBundle, 1, ""},
    {{"parse", "x", "00"}, kBundle, 1, ""},
    {{"parse", "-1", "00"}, kBundle, 1, ""},
    {{"parse", "+0", "00"}, kBundle, 1, ""},
    {{"parse", "", "00"}, kBundle, 1, ""},
    {{"parse", "0", "0"}, kBundle, 1, ""},
    {{"parse", "0", "0G"}, kBundle, 1, ""},
    {{"parse", "0", " 00"}, kBundle, 1, ""},
    {{"parse", "0", "00 11"}, kBundle, 1, ""},
};

TEST(BundleTool, VerbsPrintExactlyTheirLinesAndExitCodes) {
  for (const auto& c : kRuns) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label + " < " + c.input.substr(0, 60));
    ToolRun run = run_tool(c.args, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    // Only usage errors write to standard error; bundle and parse failures stay on standard
    // output.
    if (c.status == 1) {
      EXPECT_NE(run.err.find("usage: fenu-bridge-bundle"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
}

// program_path finds the built program. The real process must give the same lines and statuses as
// the in-process runs.
TEST(BundleToolProcess, ExitCodesAndLinesOfTheRealProgram) {
  const std::string program = program_path("fenu-bridge-bundle");
  ProcessOptions options;
  options.input = kBundle;
  ProcessResult check = run_process({program, "check"}, options);
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "{\"commands\":2}\n");
  EXPECT_EQ(check.err, "");

  ProcessResult parse = run_process({program, "parse", "0", "010241424300"}, options);
  EXPECT_EQ(parse.status, 0);
  EXPECT_EQ(parse.out, "{\"id\":[\"513\"],\"label\":[\"ABC\"]}\n");

  // Index 9 is past the bundle's two commands, so this is a usage error rather than status 2.
  ProcessResult usage = run_process({program, "parse", "9", "00"}, options);
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("usage:"), std::string::npos);

  // The Apdu "0" has an odd number of hex digits and is refused as bad_hex for command 0.
  options.input = R"([{"Name":"a","Apdu":"0","RequireFingerPrint":0}])";
  ProcessResult invalid = run_process({program, "check"}, options);
  EXPECT_EQ(invalid.status, 2);
  EXPECT_EQ(invalid.out,
            "{\"code\":\"invalid_bundle\",\"detail\":{\"field\":\"Apdu\",\"reason\":\"bad_hex\"},\"index\":0}\n");

  options.input = "";
  ProcessResult empty = run_process({program, "check"}, options);
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.out, "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"not_json\"},\"index\":0}\n");
}

}  // namespace
