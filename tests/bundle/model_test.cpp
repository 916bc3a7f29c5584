/*
 * Checks how bundle and plan JSON is read into commands and plans. read_bundle and read_standalone
 * parse the test text, convert it, and render the result as one string such as "ok" or "invalid
 * Name missing_key @0", which gives the key (or -), the reason and the command index. The table
 * rows pin which fault is reported when several are present. The direct tests check the fields of
 * a read command, what destroy leaves behind, and that names and rule texts outlive the parsed
 * document.
 */
#include <gtest/gtest.h>

#include <string>

#include "bundle/model.h"
#include "bundle_test_util.h"

namespace {

// Returns "<bad test json>" when the test text is not an array, so broken test text shows up as a
// mismatch. A failed read must leave count, commands and json empty; otherwise " <bundle not
// empty>" is appended. With keep, the caller takes the bundle and must destroy it.
std::string read_bundle(const std::string& text, we_apdu_bundle* keep = nullptr) {
  JsonPtr json = parse_json(text);
  if (!json || json->kind != JSON_ARRAY) return "<bad test json>";
  we_apdu_bundle bundle;
  we_apdu_error error = we_apdu_bundle_from_json(json->array, &bundle);
  std::string out = outcome(error);
  if (!we_apdu_error_ok(&error) && (bundle.count || bundle.commands || bundle.json)) out += " <bundle not empty>";
  if (keep) {
    *keep = bundle;
  } else {
    we_apdu_bundle_destroy(&bundle);
  }
  return out;
}

// The four keys every command needs, plus a minimal version-1 description and a minimal version-2
// plan. A command with both the description and the plan reads as dual_plan, and one with neither
// reads as no_plan.
const std::string kBase = R"("Name":"a","Apdu":"00A4","RequireFingerPrint":0,"ResponseType":"hex")";
const std::string kDesc = R"("ResponseDesc":{"ResponseRules":[{}]})";
const std::string kPlan = R"("responsePlan":{"version":2,"root":{"rules":[{}]}})";

// One command: the base keys, a description, and the extra members.
std::string command(const std::string& extra) {
  return "{" + kBase + "," + kDesc + (extra.empty() ? "" : "," + extra) + "}";
}
std::string bundle(const std::string& element) {
  return "[" + element + "]";
}

// Also used for standalone plans, with the plan text held in the bundle field.
struct BundleCase {
  std::string bundle;
  std::string expected;
};

// Faults are found in two passes. The first scans each member in document order for unknown keys,
// types, duplicates and value rules, so in [{"FN":1,"Name":"a"}] FN is reported before Name is
// looked at. Then required keys are checked in the order Name, Apdu, RequireFingerPrint,
// ResponseType, then the plan, then the nested readers. RequireFingerPrint takes only the numbers
// 0 and 1, and Timeout takes integers from 0 to 120000.
const BundleCase kBundles[] = {
    {bundle(command("")), "ok"},
    {bundle("{" + kBase + "," + kPlan + "}"), "ok"},
    {"[]", "invalid - empty_bundle @0"},
    {"[5]", "invalid - not_object @0"},
    {"[{}]", "invalid Name missing_key @0"},
    {bundle(command("") + "," + command("")), "ok"},
    {bundle(command("") + ",5"), "invalid - not_object @1"},
    {bundle(command("") + "," + command(R"("Timeout":-1)")), "invalid Timeout timeout_range @1"},
    // scan faults, in document order
    {R"([{"Foo":1}])", "invalid - unknown_key @0"},
    {R"([{"FN":1,"Name":"a"}])", "invalid FN unknown_key @0"},
    {bundle(command(R"("ResponseRules":[])")), "invalid ResponseRules unknown_key @0"},
    {R"([{"Name":1}])", "invalid Name wrong_type @0"},
    {R"([{"Name":"a","Name":"b"}])", "invalid Name duplicate_key @0"},
    {R"([{"Timeout":null,"Timeout":null}])", "invalid Timeout duplicate_key @0"},
    {R"([{"Apdu":5}])", "invalid Apdu wrong_type @0"},
    {bundle(command(R"("Channel":5)")), "invalid Channel wrong_type @0"},
    {bundle(command(R"("Channel":"x")")), "ok"},
    {R"([{"RequireFingerPrint":true}])", "invalid RequireFingerPrint bad_fingerprint_flag @0"},
    {R"([{"RequireFingerPrint":false}])", "invalid RequireFingerPrint bad_fingerprint_flag @0"},
    {R"([{"RequireFingerPrint":2}])", "invalid RequireFingerPrint bad_fingerprint_flag @0"},
    {R"([{"RequireFingerPrint":0.5}])", "invalid RequireFingerPrint bad_fingerprint_flag @0"},
    {R"([{"RequireFingerPrint":"1"}])", "invalid RequireFingerPrint bad_fingerprint_flag @0"},
    {R"([{"RequireFingerPrint":null}])", "invalid RequireFingerPrint bad_fingerprint_flag @0"},
    {R"([{"RequireData":5}])", "invalid RequireData wrong_type @0"},
    {R"([{"RequireData":[]}])", "invalid RequireData wrong_type @0"},
    {bundle(command(R"("RequireData":{"x":[1]})")), "ok"},
    {bundle(command(R"("RequireData":null)")), "ok"},
    {bundle(command(R"("RequireData":"x")")), "ok"},
    {bundle(command(R"("RequireData":true)")), "ok"},
    {R"([{"ResponseType":5}])", "invalid ResponseType wrong_type @0"},
    {R"([{"ResponseType":"HEX"}])", "invalid ResponseType unregistered_type @0"},
    {R"([{"ResponseDesc":5}])", "invalid ResponseDesc not_object @0"},
    {R"([{"responsePlan":[]}])", "invalid responsePlan not_object @0"},
    {R"([{"Timeout":"1"}])", "invalid Timeout wrong_type @0"},
    {R"([{"Timeout":1.5}])", "invalid Timeout wrong_type @0"},
    {R"([{"Timeout":120001}])", "invalid Timeout timeout_range @0"},
    {R"([{"Timeout":-1}])", "invalid Timeout timeout_range @0"},
    {bundle(command(R"("Timeout":120000)")), "ok"},
    // after the scan, in this order
    {R"([{"Apdu":"00"}])", "invalid Name missing_key @0"},
    {R"([{"Name":"","Apdu":"zz"}])", "invalid Name empty_value @0"},
    {R"([{"Name":"a"}])", "invalid Apdu missing_key @0"},
    {R"([{"Name":"a","Apdu":"0 0"}])", "invalid Apdu bad_hex @0"},
    {R"([{"Name":"a","Apdu":"0"}])", "invalid Apdu bad_hex @0"},
    {R"([{"Name":"a","Apdu":"0g"}])", "invalid Apdu bad_hex @0"},
    {R"([{"Name":"a","Apdu":"00 0"}])", "invalid Apdu bad_hex @0"},
    {R"([{"Name":"a","Apdu":"00,01"}])", "invalid Apdu bad_hex @0"},
    {R"([{"Name":"a","Apdu":"   "}])", "invalid Apdu empty_value @0"},
    {R"([{"Name":"a","Apdu":""}])", "invalid Apdu empty_value @0"},
    {R"([{"Name":"a","Apdu":"00"}])", "invalid RequireFingerPrint missing_key @0"},
    {R"([{"Name":"a","Apdu":"00","RequireFingerPrint":1}])", "invalid ResponseType missing_key @0"},
    {R"([{"Name":"a","Apdu":"00","RequireFingerPrint":1,"ResponseDesc":{},"responsePlan":{}}])",
     "invalid ResponseType missing_key @0"},
    {"[{" + kBase + "," + kDesc + "," + kPlan + "}]", "invalid - dual_plan @0"},
    {"[{" + kBase + "}]", "invalid - no_plan @0"},
    // nested readers, with the command index
    {"[{" + kBase + R"(,"ResponseDesc":{}}])", "invalid ResponseRules missing_key @0"},
    {bundle(command("")).substr(0, bundle(command("")).size() - 1) + ",{" + kBase +
         R"(,"responsePlan":{"version":1}}])",
     "invalid - bad_version @1"},
    {"[{" + kBase + R"(,"ResponseDesc":{"ResponseRules":[{"FM":""}]}}])", "invalid FM empty_value @0"},
};

// A null array reads as not_array and still leaves count at zero.
TEST(BundleReading, EveryKeyAcceptsItsValuesAndReportsItsFaults) {
  for (const auto& c : kBundles) {
    SCOPED_TRACE(c.bundle);
    EXPECT_EQ(read_bundle(c.bundle), c.expected);
  }
  we_apdu_bundle bundle;
  EXPECT_EQ(outcome(we_apdu_bundle_from_json(nullptr, &bundle)), "invalid - not_array @0");
  EXPECT_EQ(bundle.count, 0u);
}

struct CommandCase {
  std::string extra;  // members added to the base command
  std::string apdu;
  bool fingerprint;
  uint64_t timeout;
};

// An absent, 0 or null Timeout gives the 30000 ms default. The integer-valued 2500.0 is read as
// 2500, and 1 is kept as 1.
const CommandCase kCommands[] = {
    {"", "00A4", false, 30000},
    {R"("Timeout":0)", "00A4", false, 30000},
    {R"("Timeout":null)", "00A4", false, 30000},
    {R"("Timeout":120000)", "00A4", false, 120000},
    {R"("Timeout":2500.0)", "00A4", false, 2500},
    {R"("Timeout":1)", "00A4", false, 1},
};

// Whitespace (spaces, tab, CR, LF) may stand around and between hex pairs, and lowercase digits
// are read. The digits must still form whole pairs with nothing inside a pair, which is why "0 0",
// "0" and "00 0" are bad_hex. RequireFingerPrint 1.0 counts as set. A version-2 plan gives kind 2
// with has_plan and without has_desc. Destroy clears count, commands and json, so an emptied
// bundle and a null pointer may be passed to it again.
TEST(BundleReading, CommandsCarryTheirApduFlagsAndTimeouts) {
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.extra);
    we_apdu_bundle b;
    ASSERT_EQ(read_bundle(bundle(command(c.extra)), &b), "ok");
    ASSERT_EQ(b.count, 1u);
    EXPECT_EQ(b.commands[0].timeout_ms, c.timeout);
    EXPECT_EQ(b.commands[0].require_fingerprint, c.fingerprint);
    EXPECT_EQ(std::string(b.commands[0].name, b.commands[0].name_length), "a");
    we_apdu_bundle_destroy(&b);
  }
  we_apdu_bundle b;
  ASSERT_EQ(
      read_bundle(R"([{"Name":"select","Apdu":" 00 a4\t04\r\n00 ","RequireFingerPrint":1.0,"ResponseType":"bytes",)"
                  R"("responsePlan":{"version":2,"root":{"rules":[{}]}}}])",
                  &b),
      "ok");
  EXPECT_EQ(std::vector<uint8_t>(b.commands[0].apdu, b.commands[0].apdu + b.commands[0].apdu_length),
            (std::vector<uint8_t>{0x00, 0xA4, 0x04, 0x00}));
  EXPECT_TRUE(b.commands[0].require_fingerprint);
  EXPECT_EQ(b.commands[0].plan.kind, 2);
  EXPECT_TRUE(b.commands[0].plan.has_plan);
  EXPECT_FALSE(b.commands[0].plan.has_desc);
  EXPECT_EQ(b.commands[0].plan.response_type, WE_TYPE_BYTES);
  ASSERT_NE(b.json, nullptr);
  EXPECT_EQ(b.json->count, 1u);
  we_apdu_bundle_destroy(&b);
  EXPECT_EQ(b.count, 0u);
  EXPECT_EQ(b.commands, nullptr);
  EXPECT_EQ(b.json, nullptr);
  we_apdu_bundle_destroy(&b);  // an empty bundle may be destroyed again
  we_apdu_bundle_destroy(nullptr);
}

// The text and the parsed document, which read_bundle frees, are gone before the plan is used.
// Applying rule FN field, FP 0 to the byte 41 still yields {"field":["41"]}, and the name still
// reads "a".
TEST(BundleReading, NamesAndRuleTextsOutliveTheCallersDocument) {
  we_apdu_bundle b;
  {
    std::string text = bundle("{" + kBase + R"(,"ResponseDesc":{"ResponseRules":[{"FN":"field","FP":"0"}]}})");
    ASSERT_EQ(read_bundle(text, &b), "ok");  // the parsed document is freed on return
  }
  const uint8_t answer[] = {0x41};
  JsonObject* object = nullptr;
  EXPECT_EQ(outcome(we_apdu_parse(&b.commands[0].plan, we_window{answer, 1}, &object)), "ok");
  EXPECT_EQ(object_text(object), R"({"field":["41"]})");
  EXPECT_EQ(std::string(b.commands[0].name, b.commands[0].name_length), "a");
  JsonObject_free(object);
  we_apdu_bundle_destroy(&b);
}

// Reads one standalone plan object and appends its kind on success. The plan is destroyed on both
// paths.
std::string read_standalone(const std::string& text) {
  JsonPtr json = parse_json(text);
  if (!json || json->kind != JSON_OBJECT) return "<bad test json>";
  we_apdu_plan plan;
  we_apdu_error error = we_apdu_plan_from_json(json->object, &plan);
  std::string out = outcome(error);
  if (we_apdu_error_ok(&error)) out += " kind " + std::to_string(plan.kind);
  we_apdu_plan_destroy(&plan);
  return out;
}

// A standalone plan states its version: 1 needs ResponseDesc and 2 needs responsePlan, and pairing
// a version with the other plan gives bad_version, as does version 3. After the member scan, the
// checks run as missing version, then bad version, then missing ResponseType, then no_plan. Name
// is accepted here, but command keys such as Apdu are unknown.
const BundleCase kStandalonePlans[] = {
    {R"({"version":1,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{}]}})", "ok kind 1"},
    {R"({"version":2,"Name":"x","ResponseType":"hex","responsePlan":{"version":2,"root":{"rules":[{}]}}})",
     "ok kind 2"},
    {R"({})", "invalid version missing_key @0"},
    {R"({"ResponseType":"hex"})", "invalid version missing_key @0"},
    {R"({"version":3,"ResponseType":"hex"})", "invalid - bad_version @0"},
    {R"({"version":3})", "invalid - bad_version @0"},
    {R"({"version":1})", "invalid ResponseType missing_key @0"},
    {R"({"version":1,"ResponseType":"hex"})", "invalid - no_plan @0"},
    {R"({"version":2,"ResponseType":"hex"})", "invalid - no_plan @0"},
    {R"({"version":1,"ResponseType":"hex","responsePlan":{}})", "invalid - bad_version @0"},
    {R"({"version":2,"ResponseType":"hex","ResponseDesc":{}})", "invalid - bad_version @0"},
    {R"({"version":"1"})", "invalid version wrong_type @0"},
    {R"({"Name":5})", "invalid Name wrong_type @0"},
    {R"({"ResponseType":5})", "invalid ResponseType wrong_type @0"},
    {R"({"ResponseType":"HEX"})", "invalid ResponseType unregistered_type @0"},
    {R"({"ResponseDesc":5})", "invalid ResponseDesc not_object @0"},
    {R"({"responsePlan":5})", "invalid responsePlan not_object @0"},
    {R"({"version":1,"version":1})", "invalid version duplicate_key @0"},
    {R"({"Apdu":"00"})", "invalid Apdu unknown_key @0"},
    {R"({"x":1})", "invalid - unknown_key @0"},
    {R"({"version":1,"ResponseType":"hex","ResponseDesc":{}})", "invalid ResponseRules missing_key @0"},
    {R"({"version":2,"ResponseType":"hex","responsePlan":{"version":2}})", "invalid root missing_key @0"},
};

// A null object reads as not_object, and destroying a null plan is accepted.
TEST(PlanObjectReading, StandalonePlansReadTheirVersionsDescription) {
  for (const auto& c : kStandalonePlans) {
    SCOPED_TRACE(c.bundle);
    EXPECT_EQ(read_standalone(c.bundle), c.expected);
  }
  we_apdu_plan plan;
  EXPECT_EQ(outcome(we_apdu_plan_from_json(nullptr, &plan)), "invalid - not_object @0");
  we_apdu_plan_destroy(nullptr);
}

}  // namespace
