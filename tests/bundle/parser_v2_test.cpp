/*
 * Tests the version-2 response-plan reader and the tree evaluator with table-driven gtest cases.
 * String builders assemble plan JSON. One table pairs plan texts with the outcome the reader must
 * report, and another pairs a command type, plan and hex answer with the parsed output. Two more
 * tests inspect a read tree's fields and run we_v2_eval_node directly on an empty window. Any plan
 * handed back through read_plan's keep pointer belongs to the caller, who must call
 * we_plan_v2_destroy.
 */
#include <gtest/gtest.h>

#include <string>

#include "bundle/parser_v2.h"
#include "bundle_test_util.h"

namespace {

// Reads text as a plan and returns its outcome string. On a failed read it appends " <tree left>"
// if root.children or root.rules is still set, so each error case also checks that a failed read
// leaves no partial tree behind. With keep, the plan moves to the caller unreleased; otherwise it
// is destroyed here.
std::string read_plan(const std::string& text, we_plan_v2* keep = nullptr) {
  JsonPtr json = parse_json(text);
  // Malformed test JSON gets its own marker, so a typo in a case cannot pass as a reader error.
  if (!json || json->kind != JSON_OBJECT) return "<bad test json>";
  we_plan_v2 plan;
  we_apdu_error error = we_plan_v2_from_json(json->object, &plan);
  std::string out = outcome(error);
  if (!we_apdu_error_ok(&error) && (plan.root.children || plan.root.rules)) out += " <tree left>";
  if (keep) {
    *keep = plan;
  } else {
    we_plan_v2_destroy(&plan);
  }
  return out;
}

// Builds a chain with depth nodes in all: a one-rule leaf wrapped in depth-1 single-child split
// nodes. Depth 8 reads and depth 9 gives depth_exceeded, which pins the nesting limit.
std::string node_chain(int depth) {
  std::string node = R"({"rules":[{}]})";
  for (int i = 1; i < depth; ++i) node = R"({"split":{"marker":"70","maxRecords":1},"children":[)" + node + "]}";
  return node;
}

// Returns n empty rule objects separated by commas, for exercising the total-rule limit.
std::string rule_list(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? ",{}" : "{}";
  return out;
}

// Returns n SB members keyed "0", "1", … with empty bodies. One rule plus 1023 members reads but
// 1024 fails, so SB sub-rules count toward the same total as top-level rules.
std::string sb_members(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string("\"") + std::to_string(i) + "\":{}";
  return out;
}

// Wraps a root node in a version-2 plan object.
std::string plan(const std::string& root) {
  return R"({"version":2,"root":)" + root + "}";
}
std::string split_node(const std::string& split, const std::string& children) {
  return R"({"split":)" + split + R"(,"children":[)" + children + "]}";
}

// Pairs a plan text with the outcome string expected from read_plan: a status, the offending
// member name or "-", and a reason code.
struct PlanCase {
  std::string plan;
  std::string expected;
};

// Cases are grouped by the plan's top-level members, node members, split objects, children and
// rule totals. The last case spreads 1000 and 25 rules over two children, showing that the
// 1024-rule total is counted across the whole tree, not per node.
const PlanCase kPlans[] = {
    {plan(R"({"rules":[{}]})"), "ok"},
    {R"({"version":2.0,"LeftPadding":"0x20","RightPadding":null,"IsBigEndian":1,"root":{"rules":[{}]}})", "ok"},
    {R"({})", "invalid version missing_key @0"},
    {R"({"root":{"rules":[{}]}})", "invalid version missing_key @0"},
    {R"({"version":1,"root":{"rules":[{}]}})", "invalid - bad_version @0"},
    {R"({"version":3})", "invalid - bad_version @0"},
    {R"({"version":"2"})", "invalid version wrong_type @0"},
    {R"({"version":2.5})", "invalid version wrong_type @0"},
    {R"({"version":2})", "invalid root missing_key @0"},
    {R"({"version":2,"root":[]})", "invalid root wrong_type @0"},
    {R"({"version":2,"version":2})", "invalid version duplicate_key @0"},
    {R"({"version":2,"foo":1})", "invalid - unknown_key @0"},
    {R"({"version":2,"FN":1})", "invalid FN unknown_key @0"},
    {R"({"version":2,"LeftPadding":"zz"})", "invalid LeftPadding bad_padding @0"},
    {R"({"version":2,"LeftPadding":1})", "invalid LeftPadding wrong_type @0"},
    {R"({"version":2,"RightPadding":"0X20"})", "invalid RightPadding bad_padding @0"},
    {R"({"version":2,"IsBigEndian":"x"})", "invalid IsBigEndian bad_endian @0"},
    {R"({"version":2,"IsBigEndian":2})", "invalid IsBigEndian bad_endian @0"},
    // nodes
    {plan(R"({})"), "invalid rules missing_key @0"},
    {plan(R"({"rules":[]})"), "invalid rules empty_rules @0"},
    {plan(R"({"rules":{}})"), "invalid rules wrong_type @0"},
    {plan(R"({"split":[]})"), "invalid split wrong_type @0"},
    {plan(R"({"children":{}})"), "invalid children wrong_type @0"},
    {plan(R"({"rules":[{}],"rules":[{}]})"), "invalid rules duplicate_key @0"},
    {plan(R"({"rules":[{}],"split":{"marker":"70","maxRecords":1}})"), "invalid split split_and_rules @0"},
    {plan(R"({"rules":[{}],"children":[]})"), "invalid split split_and_rules @0"},
    {plan(R"({"split":{"marker":"70","maxRecords":1}})"), "invalid children missing_key @0"},
    {plan(R"({"children":[{"rules":[{}]}]})"), "invalid split missing_key @0"},
    {plan(R"({"x":1})"), "invalid - unknown_key @0"},
    {plan(R"({"marker":"70"})"), "invalid marker unknown_key @0"},
    {plan(R"({"rules":[5]})"), "invalid - not_object @0"},
    {plan(R"({"rules":[{},{"FN":1}]})"), "invalid FN wrong_type @0"},
    {plan(R"({"rules":[{"SB":{"1":{"FP":"AABB"}}}]})"), "invalid FP sb_fp_not_numeric @0"},
    // split objects
    {plan(split_node(R"({"marker":"70 71","lengthPos":0,"maxRecords":256})", R"({"rules":[{}]})")), "ok"},
    {plan(split_node(R"({})", R"({"rules":[{}]})")), "invalid marker missing_key @0"},
    {plan(split_node(R"({"maxRecords":1})", R"({"rules":[{}]})")), "invalid marker missing_key @0"},
    {plan(split_node(R"({"marker":"70"})", R"({"rules":[{}]})")), "invalid maxRecords missing_key @0"},
    {plan(split_node(R"({"marker":70,"maxRecords":1})", R"({"rules":[{}]})")), "invalid marker wrong_type @0"},
    {plan(split_node(R"({"marker":"","maxRecords":1})", R"({"rules":[{}]})")), "invalid marker empty_value @0"},
    {plan(split_node(R"({"marker":"7","maxRecords":1})", R"({"rules":[{}]})")), "invalid marker wrong_type @0"},
    {plan(split_node(R"({"marker":")" + repeat("70", 33) + R"(","maxRecords":1})", R"({"rules":[{}]})")),
     "invalid marker wrong_type @0"},
    {plan(split_node(R"({"marker":"70","lengthPos":-1,"maxRecords":1})", R"({"rules":[{}]})")),
     "invalid lengthPos bad_length_pos @0"},
    {plan(split_node(R"({"marker":"70","lengthPos":1.5,"maxRecords":1})", R"({"rules":[{}]})")),
     "invalid lengthPos wrong_type @0"},
    {plan(split_node(R"({"marker":"70","maxRecords":0})", R"({"rules":[{}]})")),
     "invalid maxRecords bad_max_records @0"},
    {plan(split_node(R"({"marker":"70","maxRecords":257})", R"({"rules":[{}]})")),
     "invalid maxRecords bad_max_records @0"},
    {plan(split_node(R"({"marker":"70","maxRecords":"4"})", R"({"rules":[{}]})")), "invalid maxRecords wrong_type @0"},
    {plan(split_node(R"({"marker":"70","marker":"71","maxRecords":1})", R"({"rules":[{}]})")),
     "invalid marker duplicate_key @0"},
    {plan(split_node(R"({"marker":"70","maxRecords":1,"x":1})", R"({"rules":[{}]})")), "invalid - unknown_key @0"},
    {plan(split_node(R"({"marker":"70","maxRecords":1,"FN":1})", R"({"rules":[{}]})")), "invalid FN unknown_key @0"},
    // children
    {plan(R"({"split":{"marker":"70","maxRecords":1},"children":[]})"), "invalid children empty_children @0"},
    {plan(R"({"split":{"marker":"70","maxRecords":1},"children":[5]})"), "invalid - not_object @0"},
    {plan(R"({"split":{"marker":"70","maxRecords":1},"children":[{"rules":[{}]},{}]})"),
     "invalid rules missing_key @0"},
    {plan(R"({"children":[5],"split":{"marker":"7","maxRecords":1}})"), "invalid marker wrong_type @0"},
    {plan(node_chain(8)), "ok"},
    {plan(node_chain(9)), "invalid - depth_exceeded @0"},
    // rule totals, SB descendants included
    {plan(R"({"rules":[)" + rule_list(1024) + "]}"), "ok"},
    {plan(R"({"rules":[)" + rule_list(1025) + "]}"), "invalid rules too_many_rules @0"},
    {plan(R"({"rules":[{"SB":{)" + sb_members(1023) + "}}]}"), "ok"},
    {plan(R"({"rules":[{"SB":{)" + sb_members(1024) + "}}]}"), "invalid rules too_many_rules @0"},
    {plan(split_node(R"({"marker":"70","maxRecords":1})",
                     R"({"rules":[)" + rule_list(1000) + R"(]},{"rules":[)" + rule_list(25) + "]}")),
     "invalid rules too_many_rules @0"},
};

// Every table case must give exactly its expected outcome. A null object is rejected as not_object
// instead of being read.
TEST(PlanTreeReading, EveryMemberAcceptsItsValuesAndReportsItsFaults) {
  for (const auto& c : kPlans) {
    // Plans built from 1024 rule objects are long, so the trace keeps only their first 200
    // characters.
    SCOPED_TRACE(c.plan.size() > 200 ? c.plan.substr(0, 200) + "..." : c.plan);
    EXPECT_EQ(read_plan(c.plan), c.expected);
  }
  we_plan_v2 plan;
  EXPECT_EQ(outcome(we_plan_v2_from_json(nullptr, &plan)), "invalid - not_object @0");
}

// Reads one plan, keeps it, and checks the fields the reader fills in.
TEST(PlanTreeReading, TreeRecordsDepthRulesAndSplitData) {
  we_plan_v2 plan;
  // The plan has a split root with two children: a leaf with two rules, one of them carrying an SB
  // sub-rule, and a split node over a one-rule leaf.
  ASSERT_EQ(read_plan(R"({"version":2,"LeftPadding":"20","IsBigEndian":true,"root":{"split":{"marker":"7071",)"
                      R"("lengthPos":2,"maxRecords":9},"children":[{"rules":[{"SB":{"1":{}}},{}]},)"
                      R"({"split":{"marker":"5A","maxRecords":1},"children":[{"rules":[{}]}]}]}})",
                      &plan),
            "ok");
  EXPECT_EQ(plan.left_padding, 0x20);
  EXPECT_TRUE(plan.big_endian);
  // Root, nested split, leaf: three levels.
  EXPECT_EQ(plan.deepest, 3u);
  // 2 rules + 1 SB sub-rule in the first child, plus 1 rule in the nested leaf, makes 4.
  EXPECT_EQ(plan.total_rules, 4u);
  EXPECT_TRUE(plan.root.is_split);
  // Marker "7071" is two hex bytes.
  EXPECT_EQ(plan.root.marker.count, 2u);
  EXPECT_TRUE(plan.root.has_length_pos);
  EXPECT_EQ(plan.root.length_pos, 2u);
  EXPECT_EQ(plan.root.max_records, 9u);
  ASSERT_EQ(plan.root.child_count, 2u);
  EXPECT_FALSE(plan.root.children[0].is_split);
  EXPECT_EQ(plan.root.children[0].rule_count, 2u);
  // The nested split gives no lengthPos, so the flag stays false.
  EXPECT_FALSE(plan.root.children[1].has_length_pos);
  we_plan_v2_destroy(&plan);
  // After destroy the child count is zero, and destroying a null plan must not crash.
  EXPECT_EQ(plan.root.child_count, 0u);
  we_plan_v2_destroy(nullptr);
}

// One evaluation case: the command's response type, the plan text, the answer bytes as hex, and
// the expected parse output or "unparsable <reason>".
struct TreeCase {
  std::string type;
  std::string plan;    // the responsePlan object
  std::string answer;  // hex
  std::string expected;
};

// A length byte at position 1 shown as hex, then the data from position 2 onward.
const std::string kLenData =
    R"({"rules":[{"FN":"len","FP":"1","FL":"1","ResponseType":"hex"},{"FN":"data","FP":"2"}]})";

// Builds roots outer records, each a 70 byte followed by inner copies of 71, to load the shared
// record budget.
std::string nested(int roots, int inner) {
  std::string one = "70" + repeat("71", static_cast<size_t>(inner));
  return repeat(one, static_cast<size_t>(roots));
}

// An outer split on 70 whose single child is a split on 71 over one empty rule.
const std::string kNested = plan(split_node(R"({"marker":"70","maxRecords":256})",
                                            split_node(R"({"marker":"71","maxRecords":256})", R"({"rules":[{}]})")));

// n rules that each read from position 9 and carry no name, so they use up applications without
// producing fields.
std::string many_rules(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"FP":"9"})";
  return out;
}

// n rules that each step through the whole window one byte at a time.
std::string stepping_rules(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"FS":"41","FL":"0","FM":"true"})";
  return out;
}

// In the first case, "70024142700143" splits into 70 02 41 42 and 70 01 43. len reads byte 1 (02,
// 01) and data reads from byte 2 ("AB", "C"). With lengthPos, 70027042 is one record of length 2,
// so data becomes 0x70 0x42, or "pB". Without it, the inner 70 starts a second record.
const TreeCase kTrees[] = {
    // Worked example, with and without length bytes.
    {"string", plan(split_node(R"({"marker":"70","lengthPos":1,"maxRecords":4})", kLenData)), "70024142700143",
     R"({"len":["02","01"],"data":["AB","C"]})"},
    {"string", plan(split_node(R"({"marker":"70","maxRecords":4})", kLenData)), "70024142700143",
     R"({"len":["02","01"],"data":["AB","C"]})"},
    // Without length bytes a marker inside the data starts a new record.
    {"string", plan(split_node(R"({"marker":"70","maxRecords":4})", kLenData)), "70027042", R"({"len":["02","42"]})"},
    {"string", plan(split_node(R"({"marker":"70","lengthPos":1,"maxRecords":4})", kLenData)), "70027042",
     R"({"len":["02"],"data":["pB"]})"},
    // Outermost split nodes must start at the marker; nested ones skip leading bytes.
    {"string", plan(split_node(R"({"marker":"70","maxRecords":4})", kLenData)), "0170024142",
     "unparsable leading_bytes"},
    {"string",
     plan(split_node(R"({"marker":"70","lengthPos":1,"maxRecords":4})",
                     split_node(R"({"marker":"5A","maxRecords":4})", R"({"rules":[{"FN":"v","FP":"1"}]})"))),
     "7004015A4142", R"({"v":["AB"]})"},
    {"string",
     plan(split_node(R"({"marker":"70","lengthPos":1,"maxRecords":4})",
                     split_node(R"({"marker":"5A","maxRecords":4})", R"({"rules":[{"FN":"v","FP":"1"}]})"))),
     "70020102", "unparsable no_record"},
    {"string",
     plan(split_node(R"({"marker":"70","lengthPos":1,"maxRecords":4})",
                     split_node(R"({"marker":"5A5B5C5D","maxRecords":4})", R"({"rules":[{"FN":"v","FP":"1"}]})"))),
     "7001AA", "unparsable no_record"},
    // Nested TLV groups: every child node sees every record.
    {"hex",
     plan(split_node(
         R"({"marker":"E1","lengthPos":1,"maxRecords":8})",
         R"({"rules":[{"FN":"group","FP":"1","FL":"1"}]},)" +
             split_node(R"({"marker":"C1","lengthPos":1,"maxRecords":8})", R"({"rules":[{"FN":"tag","FP":"2"}]})"))),
     "E106C101AAC101BBE103C101CC", R"({"group":["06","03"],"tag":["AA","BB","CC"]})"},
    // Record limits.
    {"hex", plan(split_node(R"({"marker":"70","lengthPos":1,"maxRecords":1})", kLenData)), "700141700142",
     "unparsable max_records_exceeded"},
    {"hex", plan(split_node(R"({"marker":"70","maxRecords":2})", kLenData)), "7001700270",
     "unparsable max_records_exceeded"},
    {"hex", plan(split_node(R"({"marker":"70","maxRecords":3})", R"({"rules":[{"FN":"r","FP":"0"}]})")), "7001700270",
     R"({"r":["7001","7002","70"]})"},
    {"hex", plan(split_node(R"({"marker":"70","lengthPos":1,"maxRecords":4})", kLenData)), "70",
     "unparsable missing_length_byte"},
    {"hex", plan(split_node(R"({"marker":"70","lengthPos":1,"maxRecords":4})", kLenData)), "700541",
     "unparsable declared_length_exceeds_payload"},
    {"hex", plan(split_node(R"({"marker":"70","lengthPos":9223372036854775807,"maxRecords":4})", kLenData)), "700541",
     "unparsable missing_length_byte"},
    // A record continues over segments until the marker or the end follows.
    {"hex", plan(split_node(R"({"marker":"70","lengthPos":1,"maxRecords":4})", R"({"rules":[{"FN":"r","FP":"0"}]})")),
     "7001410001427001FF", R"({"r":["700141000142","7001FF"]})"},
    {"hex", plan(split_node(R"({"marker":"70","lengthPos":1,"maxRecords":4})", R"({"rules":[{"FN":"r","FP":"0"}]})")),
     "70014100", "unparsable missing_length_byte"},
    // Plan padding and byte order reach the rules.
    {"string",
     R"({"version":2,"LeftPadding":"41","IsBigEndian":true,"root":{"rules":[{"FN":"x","FP":"0","FL":"3"},)"
     R"({"FN":"n","FP":"3","FL":"2","ResponseType":"small_int"}]}})",
     "414243002A", R"({"x":["BC"],"n":["42"]})"},
    // The command type is the default; rules may override it.
    {"bytes", plan(R"({"rules":[{"FN":"b","FP":"0","FL":"1"},{"FN":"h","FP":"0","FL":"1","ResponseType":"hex"}]})"),
     "0A", R"({"b":[[10]],"h":["0A"]})"},
    {"hex", plan(R"({"rules":[{"FN":"x","FP":"0"}]})"), "0102", R"({"x":["0102"]})"},
    // Rules of a tree and their sub-rules look values up in their tables like those of a description.
    {"hex",
     plan(split_node(
         R"({"marker":"70","lengthPos":1,"maxRecords":4})",
         R"({"rules":[{"FN":"k","FP":"2","FL":"1","FV":{"01":"one","02":"two","01":"uno"},)"
         R"("SB":{"1":{"FN":"c","FP":"3","FL":"1","ResponseType":"hex","FV":{"0A":"ten","0B":"eleven"}}}}]})")),
     "7002010A7002030C", R"({"k":["one","03"],"c":["ten","0C"]})"},
    // Budgets shared by the whole tree.
    {"hex", kNested, nested(4, 255), "null"},
    {"hex", kNested, nested(5, 255), "unparsable record_visits_exceeded"},
    {"hex", plan(split_node(R"({"marker":"70","maxRecords":256})", R"({"rules":[)" + many_rules(16) + "]}")),
     repeat("70", 256), "null"},
    {"hex", plan(split_node(R"({"marker":"70","maxRecords":256})", R"({"rules":[)" + many_rules(17) + "]}")),
     repeat("70", 256), "unparsable rule_applications_exceeded"},
    // Rules of a tree share the allowance for work inside applications: sixteen passes over a 64 KiB answer.
    {"hex", plan(R"({"rules":[)" + stepping_rules(16) + "]}"), repeat("41", 65536), "null"},
    {"hex", plan(R"({"rules":[)" + stepping_rules(17) + "]}"), repeat("41", 65536),
     "unparsable rule_applications_exceeded"},
    {"hex", plan(split_node(R"({"marker":"70","lengthPos":0,"maxRecords":256})", R"({"rules":[{}]})")),
     repeat("7000", 3) + "70", "unparsable declared_length_exceeds_payload"},
};

// v2_plan builds a command from the type and plan, and parse_with_plan returns the parse output as
// text. The trace is cut to keep failures readable.
TEST(PlanTreeEvaluation, TreesCutAnswersIntoFields) {
  for (const auto& c : kTrees) {
    SCOPED_TRACE(c.plan.substr(0, 240) + " on " + c.answer.substr(0, 40));
    EXPECT_EQ(parse_with_plan(v2_plan(c.type, c.plan), from_hex(c.answer)), c.expected);
  }
}

std::string plan_text_for_empty_window() {
  return plan(split_node(R"({"marker":"70","maxRecords":1})", R"({"rules":[{"FN":"x","FP":"0"}]})"));
}

// Calls the evaluator on the split root with a null, zero-length window and fresh counters. This
// must succeed, add nothing to the result, and count no visit, so an empty window does not count
// as a record.
TEST(PlanTreeEvaluation, SplitNodeOnAnEmptyWindowDoesNothing) {
  we_plan_v2 plan;
  ASSERT_EQ(read_plan(plan_text_for_empty_window(), &plan), "ok");
  we_parse_result result;
  we_parse_result_init(&result);
  we_parse_counters counters{};
  EXPECT_EQ(outcome(we_v2_eval_node(&plan.root, &plan, WE_TYPE_HEX, we_window{nullptr, 0}, true, &counters, &result)),
            "ok");
  EXPECT_TRUE(we_parse_result_is_empty(&result));
  EXPECT_EQ(counters.visits, 0u);
  // The result and the kept plan are both released here, since read_plan handed the plan over
  // unreleased.
  we_parse_result_destroy(&result);
  we_plan_v2_destroy(&plan);
}

}  // namespace
