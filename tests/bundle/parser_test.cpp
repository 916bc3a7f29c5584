#include <gtest/gtest.h>

#include <string>

#include "bundle/parser.h"
#include "bundle_test_util.h"

namespace {

struct EntryCase {
  std::string plan;
  std::string answer;
  std::string expected;
};

const EntryCase kEntries[] = {
    // No data: the empty-named member with an empty array, whatever the plan.
    {v1_plan("hex", R"({"ResponseRules":[{"FN":"x","FP":"0"}]})"), "", R"({"":[]})"},
    {v1_plan("hex", R"({"ResponseRules":[{"FN":"x","FP":"-11","FL":"2"}]})"), "", R"({"":[]})"},
    {v2_plan("hex", R"({"version":2,"root":{"split":{"marker":"70","maxRecords":1},"children":[{"rules":[{}]}]}})"), "",
     R"({"":[]})"},
    // No field found: no object.
    {v1_plan("hex", R"({"ResponseRules":[{"FN":"x","FP":"5"}]})"), "0102", "null"},
    // Fields: one member per name, in order of first appearance.
    {v1_plan(
         "string",
         R"({"ResponseRules":[{"FN":"id","FP":"0","FL":"2","ResponseType":"small_int"},{"FN":"label","FP":"2","FL":"4"}]})"),
     "010241424300", R"({"id":["513"],"label":["ABC"]})"},
    {v1_plan("bytes", R"({"ResponseRules":[{"FN":"photo","FP":"0"}]})"), "FFD8", R"({"photo":[[255,216]]})"},
    // Field names keep every character, a zero character included.
    {v1_plan("hex", R"({"ResponseRules":[{"FN":"a\u0000b","FP":"0"},{"FN":"a","FP":"0"}]})"), "41",
     R"({"a\u0000b":["41"],"a":["41"]})"},
    // A failure after values were appended returns the failure and no object.
    {v1_plan("hex", R"({"ResponseRules":[{"FN":"x","FP":"0"},{"FN":"y","FP":"-9","FL":"1"}]})"), "0102",
     "unparsable field_out_of_range"},
    {v1_plan("hex", R"({"ResponseRules":[{"FP":"0"},{"FP":"0"},{"FP":"0"},{"FP":"0"},{"FP":"0"}]})"),
     repeat("AB", 65536), "unparsable result_too_large"},
    {v1_plan("hex", R"({"ResponseRules":[{"FP":"0"},{"FP":"0"},{"FP":"0"}]})"), repeat("AB", 65536), "<large>"},
};

TEST(ResponseParsing, AnswersBecomeTheObjectsTheExtensionReceives) {
  for (const auto& c : kEntries) {
    SCOPED_TRACE(c.plan + " on " + c.answer.substr(0, 40));
    std::string got = parse_with_plan(c.plan, from_hex(c.answer));
    if (c.expected == "<large>") {
      EXPECT_EQ(got.size(), 2 + 5 + 3 * (2 + 131072) + 2);
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(ResponseParsing, PlanWithoutDescriptionOrTreeFailsNoPlan) {
  we_apdu_plan plan{};
  const uint8_t answer[] = {1};
  JsonObject* object = reinterpret_cast<JsonObject*>(&plan);  // must be cleared
  EXPECT_EQ(outcome(we_apdu_parse(&plan, we_window{answer, 1}, &object)), "invalid - no_plan @0");
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(outcome(we_apdu_parse(nullptr, we_window{answer, 1}, &object)), "invalid - no_plan @0");
  EXPECT_EQ(outcome(we_apdu_parse(&plan, we_window{answer, 0}, &object)), "ok");
  EXPECT_EQ(object_text(object), R"({"":[]})");
  JsonObject_free(object);
}

}  // namespace
