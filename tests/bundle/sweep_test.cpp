// Every allocation of bundle reading, answer parsing and the tool fails in turn: each refused run must end in a
// clean out-of-memory outcome (leaks and stray accesses show up in the sanitizer build).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bundle/bundle_tool.h"
#include "bundle_test_util.h"
#include "support/alloc_sweep.h"
#include "support/file_text.h"

namespace {

const std::string kBundle =
    R"([{"Name":"v1","Apdu":"00B00000","RequireFingerPrint":0,"Timeout":5000,"ResponseType":"hex",)"
    R"("ResponseDesc":{"Split":"5A","SplitLengthPos":1,"LeftPadding":"0x00","IsBigEndian":true,"ResponseRules":[)"
    R"({"FN":"tag","FP":"0","FL":"1"},)"
    R"J({"FN":"val","FP":"1","FD":{"1":{"FN":"len","FP":"0","FL":"1"}},"FC":"hex(left:@len)"},)J"
    R"({"FN":"kind","FP":"2","FL":"1","ResponseType":"bytes","FV":{"1":"one","2":"two"}},)"
    R"({"FN":"grp","FM":"2","FL":"1","SB":{"1":{"FN":"b","FP":"1","FL":"1"}}},)"
    R"({"FN":"all","FS":"5A","FL":"2","FM":"true","ResponseType":"small_int"}]}},)"
    R"({"Name":"v2","Apdu":"00CA","RequireFingerPrint":1,"ResponseType":"string",)"
    R"("responsePlan":{"version":2,"root":{"split":{"marker":"E1","lengthPos":1,"maxRecords":8},"children":[)"
    R"({"rules":[{"FN":"group","FP":"1","FL":"1","ResponseType":"hex"}]},)"
    R"({"split":{"marker":"C1","lengthPos":1,"maxRecords":8},"children":[{"rules":[{"FN":"tag","FP":"2"}]}]}]}}}])";

// Forty members with keys 00 to 27 (texts k00 to k27) and a late duplicate of 05: enough to be sorted for real.
std::string forty_members() {
  std::string out;
  for (int i = 0; i < 40; ++i) {
    char member[24];
    std::snprintf(member, sizeof member, "%s\"%02X\":\"k%02X\"", i ? "," : "", (i * 17) % 40, (i * 17) % 40);
    out += member;
  }
  return out + R"(,"05":"late")";
}

// Value tables wherever a rule can stand, each indexed when read: a description's rule, an empty table, a rule of
// an FD entry (read, then dropped), a sub-rule with duplicates, and a tree's rule.
const std::string kTableBundle =
    R"([{"Name":"v1","Apdu":"00B00000","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[)"
    R"({"FN":"kind","FP":"0","FL":"1","FV":{)" +
    forty_members() +
    R"(}},)"
    R"({"FN":"flag","FP":"1","FL":"1","ResponseType":"bytes","FV":{}},)"
    R"({"FN":"grp","FD":{"1":{"FN":"n","FP":"0","FL":"1","FV":{"00":"zero"}}},)"
    R"("SB":{"1":{"FN":"sub","FP":"2","FL":"1","FV":{"AA":"aa","AA":"dup"}}}}]}},)"
    R"({"Name":"v2","Apdu":"00CA","RequireFingerPrint":0,"ResponseType":"hex",)"
    R"("responsePlan":{"version":2,"root":{"rules":[{"FN":"t","FP":"0","FL":"1","FV":{"01":"one","01":"uno"}}]}}}])";

struct AnswerCase {
  const std::string* bundle;
  size_t command;
  const char* answer;
  const char* expected;
};

const AnswerCase kAnswers[] = {
    {&kBundle, 0, "5A0201025A020203",
     R"({"tag":["5A","5A"],"val":["30","30"],"kind":["one","two"],"b":["02","01","02","02"],"grp":["1","1"],)"
     R"("all":["513","514"]})"},
    {&kBundle, 1, "E107C1024142C10143E103C10144", R"({"group":["07","03"],"tag":["AB","C","D"]})"},
    {&kBundle, 1, "", R"({"":[]})"},
    {&kTableBundle, 0, "0501AA", R"({"kind":["k05"],"flag":[[1]],"sub":["aa"],"grp":["1"]})"},
    {&kTableBundle, 1, "01", R"({"t":["one"]})"},
};

// A command that carries a PIN (VERIFY with "12345678"): neither its text nor its bytes may outlive the bundle.
const std::string kPinBundle =
    R"([{"Name":"pin","Apdu":"00 20 00 81 08 3132333435363738","RequireFingerPrint":1,"ResponseType":"hex",)"
    R"("ResponseDesc":{"ResponseRules":[{"FN":"all","FP":"0"}]}},)"
    R"({"Name":"read","Apdu":"00B0000010","RequireFingerPrint":0,"ResponseType":"hex",)"
    R"("ResponseDesc":{"ResponseRules":[{"FN":"all","FP":"0"}]}}])";

// The parsing scenario's outcome: ok, or failed with out of memory and no object; anything else is a fault. Every
// block handed back to the heap, in refused runs and after the final destroy, is free of the bundle's secrets.
TEST(FailureSweeps, BundleReadingReportsOutOfMemoryCleanly) {
  for (const std::string* text : {&kBundle, &kTableBundle, &kPinBundle}) {
    SCOPED_TRACE(text->substr(0, 80));
    JsonPtr json = parse_json(*text);
    ASSERT_TRUE(json);
    int needed = alloc_sweep_secret({"3132333435363738", "12345678"}, [&] {
      we_apdu_bundle bundle;
      we_apdu_error error = we_apdu_bundle_from_json(json->array, &bundle);
      bool ok = we_apdu_error_ok(&error);
      if (!ok) {
        EXPECT_EQ(error.status, WE_APDU_NO_MEMORY) << outcome(error);
        EXPECT_EQ(bundle.count, 0u);
        EXPECT_EQ(bundle.json, nullptr);
      } else {
        EXPECT_EQ(bundle.count, 2u);
      }
      we_apdu_bundle_destroy(&bundle);
      return ok;
    });
    EXPECT_GT(needed, 0);
  }
}

TEST(FailureSweeps, AnswerParsingReportsOutOfMemoryCleanly) {
  for (const auto& c : kAnswers) {
    SCOPED_TRACE(c.answer);
    JsonPtr json = parse_json(*c.bundle);
    ASSERT_TRUE(json);
    we_apdu_bundle bundle;
    ASSERT_EQ(outcome(we_apdu_bundle_from_json(json->array, &bundle)), "ok");
    std::vector<uint8_t> answer = from_hex(c.answer);
    JsonObject* object = nullptr;
    we_apdu_error error{};
    alloc_sweep(
        [&] {
          error = we_apdu_parse(&bundle.commands[c.command].plan, we_window{answer.data(), answer.size()}, &object);
          return we_apdu_error_ok(&error);
        },
        [&](bool ok, const SweepRun& run) {
          // Judged outside the budget, so that writing the text cannot be refused.
          if (run.refused) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.status, WE_APDU_NO_MEMORY) << outcome(error);
            EXPECT_EQ(object, nullptr);
          } else {
            EXPECT_TRUE(ok) << outcome(error);
            EXPECT_EQ(object_text(object), c.expected);
          }
          JsonObject_free(object);
          object = nullptr;
        });
    we_apdu_bundle_destroy(&bundle);
  }
}

TEST(FailureSweeps, ToolPrintsInternalErrorWhenOutOfMemory) {
  for (const std::vector<const char*>& args :
       {std::vector<const char*>{"fenu-bridge-bundle", "check"},
        std::vector<const char*>{"fenu-bridge-bundle", "parse", "1", "E107C1024142C10143E103C10144"}}) {
    std::string last;
    alloc_sweep(
        [&] {
          std::FILE* in = std::tmpfile();
          std::fwrite(kBundle.data(), 1, kBundle.size(), in);
          std::rewind(in);
          std::FILE* out = std::tmpfile();
          std::FILE* err = std::tmpfile();
          int status = we_bundle_tool_run(static_cast<int>(args.size()), args.data(), in, out, err);
          last = file_text(out);
          std::fclose(in);
          std::fclose(out);
          std::fclose(err);
          return status == 0;
        },
        [&](bool ok, const SweepRun& run) {
          if (!run.refused) {
            EXPECT_TRUE(ok) << last;
            return;
          }
          EXPECT_FALSE(ok);
          EXPECT_EQ(last, "{\"code\":\"internal_error\"}\n") << "budget " << run.budget;
        });
  }
}

}  // namespace
