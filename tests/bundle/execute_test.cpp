// Bundle execution over a scripted card: the alternatives, the last refusal, PC/SC failures, deadlines, the hooks,
// the result text; and fenu-bridge-bundle run, which prints that text.

#include "bundle/execute.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bundle/bundle_tool.h"
#include "json/json.h"
#include "support/alloc_sweep.h"
#include "support/file_text.h"
#include "support/hex.h"

namespace {

// One scripted exchange: a card answer (hex), or an error status.
struct Exchange {
  std::string answer;
  int code = WE_STATUS_OK;
  // Zero means the failure carries no PC/SC code, because card_transmit sets has_pcsc_code only
  // for a nonzero value. This is what separates the "ends the bundle" case from the cases that
  // pass the turn.
  int64_t pcsc_code = 0;
  bool retryable_indicated = false;
};

// A scripted card: card_transmit hands out script entries in order, and next is the index of the
// next one. It records every command and deadline it is called with, including calls made after
// the script is used up.
struct Card {
  std::vector<Exchange> script;
  size_t next = 0;
  std::vector<std::string> sent = {};
  std::vector<uint64_t> deadlines = {};
};

// Transmit callback passed to we_execute_bundle_over, with a Card as its context. It logs the call
// before anything can fail, so tests see every command that was sent. Past the end of the script
// it reports WE_ERROR_INTERNAL_ERROR. A scripted error fills only the code and the detail fields
// and leaves the response buffer untouched.
void card_transmit(we_session_status* status, void* context, const uint8_t* command, uint64_t length,
                   uint64_t deadline, uint8_t* response, uint64_t capacity, uint64_t* response_length) {
  auto* card = static_cast<Card*>(context);
  *status = we_session_status{};
  card->sent.push_back(hex_of(command, length));
  card->deadlines.push_back(deadline);
  if (card->next >= card->script.size()) {
    status->code = WE_ERROR_INTERNAL_ERROR;
    return;
  }
  const Exchange& e = card->script[card->next++];
  status->code = e.code;
  if (e.code != WE_STATUS_OK) {
    status->detail.operation = "transmit";
    status->detail.has_retryable = e.retryable_indicated;
    status->detail.has_pcsc_code = e.pcsc_code != 0;
    status->detail.pcsc_code = e.pcsc_code;
    return;
  }
  std::vector<uint8_t> bytes = bytes_of(e.answer);
  EXPECT_LE(bytes.size(), capacity);
  std::copy(bytes.begin(), bytes.end(), response);
  *response_length = bytes.size();
}

// Builds one command object: Name "c", the given APDU hex, the fingerprint flag, a Timeout only
// when it is nonzero, and one rule reading field "id" from byte 0 for two bytes. For answer
// 01029000 the result holds {"id":["0102"]}.
std::string command(const char* apdu, int fingerprint = 0, int timeout = 0) {
  return std::string(R"({"Name":"c","Apdu":")") + apdu + R"(","RequireFingerPrint":)" + std::to_string(fingerprint) +
         (timeout ? R"(,"Timeout":)" + std::to_string(timeout) : std::string()) +
         R"(,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"id","FP":"0","FL":"2"}]}})";
}

// Joins command objects into a JSON array: {"a","b"} gives "[a,b]", and an empty list gives "[]".
std::string bundle_of(const std::vector<std::string>& commands) {
  std::string text = "[";
  for (size_t i = 0; i < commands.size(); ++i) text += (i ? "," : "") + commands[i];
  return text + "]";
}

// Parses bundle text into a we_apdu_bundle that lasts for one test. The JSON value is freed as
// soon as the bundle is read, and the destructor releases the bundle.
struct Bundle {
  we_apdu_bundle bundle{};
  explicit Bundle(const std::string& text) {
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
    JsonValue* value = nullptr;
    EXPECT_TRUE(JsonValue_parse(&value, true, &stream)) << text;
    EXPECT_EQ(we_apdu_bundle_from_json(value->array, &bundle).status, WE_APDU_OK) << text;
    JsonValue_free(value);
  }
  ~Bundle() { we_apdu_bundle_destroy(&bundle); }
};

struct Outcome {
  int code;
  std::string reason;
  std::string text;  // the result text on success
};

// Runs one bundle over the scripted card from the base time and turns the status into an Outcome.
// The reason is an empty string when the detail has none, and the text is filled only on success.
// The result is destroyed on both paths.
Outcome execute(const std::string& bundle_text, Card& card, const we_execute_hooks* hooks = nullptr,
            uint64_t base = 1000) {
  Bundle bundle(bundle_text);
  we_transceive_result result;
  we_session_status status = we_execute_bundle_over(card_transmit, &card, &bundle.bundle, base, hooks, &result);
  Outcome run{status.code, status.detail.reason ? status.detail.reason : "", ""};
  if (status.code == WE_STATUS_OK) {
    UTF8String text;
    UTF8String_init(&text);
    EXPECT_TRUE(we_transceive_result_to_text(&result, &text));
    run.text = std::string(UTF8String_view(&text));
    UTF8String_destroy(&text);
  }
  we_transceive_result_destroy(&result);
  return run;
}

// text_or_reason holds the result text when code is WE_STATUS_OK and the detail reason otherwise.
// sent lists every APDU the card received, which shows where the bundle stopped.
struct Case {
  const char* name;
  std::vector<std::string> commands;
  std::vector<Exchange> script;
  int code;
  std::string text_or_reason;
  std::vector<std::string> sent;
};

// Answers 6A82, 6D00 or AB6D00 refuse a command and pass the turn to the next one. An answer
// ending in 90 00 stops the bundle. In the first row, 01 gets 6A82 and 02 gets 01029000; the id
// rule reads 01 02, cmdIdx is 1, and 03 is never sent. When every command refuses, the last answer
// is kept whole as cmdRaw.
const Case kCases[] = {
    {"second alternative answers", {command("01"), command("02"), command("03")},
     {{"6A82"}, {"01029000"}}, WE_STATUS_OK, R"({"cmdIdx":1,"cmdRes":{"id":["0102"]}})", {"01", "02"}},
    {"all refused: the last raw answer", {command("01"), command("02")}, {{"6D00"}, {"AB6D00"}}, WE_STATUS_OK,
     R"({"cmdIdx":1,"cmdRaw":"AB6D00"})", {"01", "02"}},
    {"PC/SC failure on the last command", {command("01"), command("02")},
     {{"6A82"}, {"", WE_ERROR_PCSC_ERROR, 0x80100016, true}}, WE_STATUS_OK, R"({"cmdIdx":1,"cmdErr":"80100016"})",
     {"01", "02"}},
    {"PC/SC failure before the last passes the turn", {command("01"), command("02")},
     {{"", WE_ERROR_PCSC_ERROR, 0x8010002F, true}, {"AABB9000"}}, WE_STATUS_OK,
     R"({"cmdIdx":1,"cmdRes":{"id":["AABB"]}})", {"01", "02"}},
    {"PC/SC failure without a code ends the bundle", {command("01"), command("02")},
     {{"", WE_ERROR_PCSC_ERROR, 0, true}}, WE_ERROR_PCSC_ERROR, "", {"01"}},
    {"timeout ends the bundle", {command("01"), command("02")}, {{"", WE_ERROR_TIMEOUT}}, WE_ERROR_TIMEOUT, "",
     {"01"}},
    {"lost card ends the bundle", {command("01"), command("02")}, {{"", WE_ERROR_NO_CARD}}, WE_ERROR_NO_CARD, "",
     {"01"}},
    {"exactly 90 00", {command("01")}, {{"9000"}}, WE_STATUS_OK, R"({"cmdIdx":0,"cmdRes":{"":[]}})", {"01"}},
    {"no field found", {R"({"Name":"c","Apdu":"01","RequireFingerPrint":0,"ResponseType":"hex",)"
                        R"("ResponseDesc":{"ResponseRules":[{"FN":"x","FP":"5"}]}})"},
     {{"019000"}}, WE_STATUS_OK, R"({"cmdIdx":0,"cmdRes":null})", {"01"}},
    {"one-byte answer", {command("01"), command("02")}, {{"90"}}, WE_ERROR_CARD_PROTOCOL_ERROR, "short_response",
     {"01"}},
    {"answer that does not fit the plan", {command("01")}, {{"019000"}}, WE_ERROR_PARSE_ERROR,
     "field_out_of_range", {"01"}},
};

TEST(Execution, CommandsAreAlternativesUntilOneIsAnswered9000) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Card card{c.script};
    Outcome run = execute(bundle_of(c.commands), card);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.code == WE_STATUS_OK ? run.text : run.reason, c.text_or_reason);
    EXPECT_EQ(card.sent, c.sent);
  }
}

// Each deadline is the base time plus the command's Timeout, or plus 30000 ms when it has none:
// 1000 + 500 = 1500, 1000 + 30000 = 31000, 1000 + 120000 = 121000. With a base of UINT64_MAX - 10,
// adding 30000 would wrap, so the deadline is held at 0xFFFFFFFFFFFFFFFE instead.
TEST(Execution, EveryDeadlineCountsFromTheBaseTime) {
  Card card{{{"6A82"}, {"6A82"}, {"9000"}}};
  Outcome run = execute(bundle_of({command("01", 0, 500), command("02"), command("03", 0, 120000)}), card, nullptr, 1000);
  EXPECT_EQ(run.code, WE_STATUS_OK);
  EXPECT_EQ(card.deadlines, (std::vector<uint64_t>{1500, 31000, 121000}));
  Card late{{{"9000"}}};
  (void)execute(bundle_of({command("01")}), late, nullptr, UINT64_MAX - 10);
  EXPECT_EQ(late.deadlines, (std::vector<uint64_t>{0xFFFFFFFFFFFFFFFEull}));
}

// State shared with the hook lambdas through user_data. asked collects the indexes passed to
// before_apdu, answer is what that hook returns, and exchanges logs each after_exchange call as
// "index:apdu>answer".
struct Prompts {
  std::vector<uint64_t> asked;
  int answer = 0;
  std::vector<std::string> exchanges;
};

// before_apdu is called only for commands with RequireFingerPrint 1, here indexes 1 and 2, while
// after_exchange sees all three exchanges. A nonzero answer from before_apdu ends the bundle with
// that code and no reason, before the command is sent, so only 01 reaches the card.
TEST(Execution, FingerprintCommandsAskFirstAndARefusalEndsTheBundle) {
  we_execute_hooks hooks{};
  Prompts prompts;
  hooks.user_data = &prompts;
  // Captureless lambdas convert to the plain function pointers the hook struct holds, so the state
  // has to travel through user_data.
  hooks.before_apdu = [](void* user, uint64_t index, const we_apdu_command*, uint64_t) {
    auto* p = static_cast<Prompts*>(user);
    p->asked.push_back(index);
    return p->answer;
  };
  hooks.after_exchange = [](void* user, uint64_t index, const uint8_t* apdu, size_t apdu_length,
                            const uint8_t* answer, size_t answer_length) {
    static_cast<Prompts*>(user)->exchanges.push_back(std::to_string(index) + ":" + hex_of(apdu, apdu_length) +
                                                      ">" + hex_of(answer, answer_length));
  };
  const std::string bundle = bundle_of({command("01"), command("02", 1), command("03", 1)});

  Card card{{{"6A82"}, {"6A82"}, {"9000"}}};
  EXPECT_EQ(execute(bundle, card, &hooks).code, WE_STATUS_OK);
  EXPECT_EQ(prompts.asked, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(prompts.exchanges, (std::vector<std::string>{"0:01>6A82", "1:02>6A82", "2:03>9000"}));

  prompts = Prompts{};
  prompts.answer = WE_ERROR_TIMEOUT;
  Card refused{{{"6A82"}, {"9000"}, {"9000"}}};
  Outcome run = execute(bundle, refused, &hooks);
  EXPECT_EQ(run.code, WE_ERROR_TIMEOUT);
  EXPECT_EQ(run.reason, "");
  EXPECT_EQ(refused.sent, (std::vector<std::string>{"01"}));
}

// A null result pointer and a bundle with no commands are both refused with
// WE_ERROR_INTERNAL_ERROR before anything is sent. Text conversion returns false for a null result
// and for a kind outside the known ones.
TEST(Execution, RefusesWithoutResultOrCommands) {
  Card card;
  Bundle bundle(bundle_of({command("01")}));
  EXPECT_EQ(we_execute_bundle_over(card_transmit, &card, &bundle.bundle, 0, nullptr, nullptr).code,
            WE_ERROR_INTERNAL_ERROR);
  we_apdu_bundle empty{};
  we_transceive_result result;
  EXPECT_EQ(we_execute_bundle_over(card_transmit, &card, &empty, 0, nullptr, &result).code, WE_ERROR_INTERNAL_ERROR);
  EXPECT_TRUE(card.sent.empty());
  UTF8String text;
  UTF8String_init(&text);
  EXPECT_FALSE(we_transceive_result_to_text(nullptr, &text));
  result.kind = static_cast<we_transceive_kind>(3);
  EXPECT_FALSE(we_transceive_result_to_text(&result, &text));
  UTF8String_destroy(&text);
}

// The lambda returns true only when both execution and text conversion succeed. An execution that
// fails inside the sweep must report WE_ERROR_INTERNAL_ERROR. The two scripts end in different
// result kinds: a parsed answer, then a raw refusal.
TEST(Execution, FailureSweepReportsInternalErrorAndLeavesNoAnswerInFreedMemory) {
  const std::string bundle = bundle_of({command("01"), command("02")});
  // Read once outside the sweep, so only execution and text conversion run inside it.
  Bundle read(bundle);
  // Every answer carries the marker: the last one parsed, or refused and kept whole as the raw result.
  const std::vector<std::vector<Exchange>> scripts = {
      {{"C35A17E26A82"}, {"C35A17E29000"}},
      {{"C35A17E26A82"}, {"C35A17E26D00"}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.back().answer);
    alloc_sweep_secret({"\xC3\x5A\x17\xE2"}, [&] {
      Card card{script};
      we_transceive_result result;
      we_session_status status = we_execute_bundle_over(card_transmit, &card, &read.bundle, 0, nullptr, &result);
      bool ok = status.code == WE_STATUS_OK;
      if (ok) {
        UTF8String text;
        UTF8String_init(&text);
        ok = we_transceive_result_to_text(&result, &text);
        UTF8String_destroy(&text);
      } else {
        EXPECT_EQ(status.code, WE_ERROR_INTERNAL_ERROR);
      }
      we_transceive_result_destroy(&result);
      return ok;
    });
  }
}

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs "fenu-bridge-bundle run" with the given arguments. Input is fed through a temporary file
// rewound to its start, and standard output and error go to temporary files that are read back
// before all three are closed.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& input) {
  std::vector<const char*> argv{"fenu-bridge-bundle", "run"};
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

// Each argument is one card answer in hex, used in turn. Status 0 prints the result text and a
// newline, and status 2 prints the error object on standard output. Status 1 writes only to
// standard error: an unused answer, too few answers, none at all, or odd-length hex such as 019.
// Lowercase answers are accepted and printed in uppercase.
TEST(BundleToolRun, PrintsTheResultTextOrTheErrorObject) {
  const std::string two = bundle_of({command("00A4"), command("00B0")});
  struct Row {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const Row rows[] = {
      {{"6A82", "01029000"}, two, 0, "{\"cmdIdx\":1,\"cmdRes\":{\"id\":[\"0102\"]}}\n"},
      {{"6a82", "6d00"}, two, 0, "{\"cmdIdx\":1,\"cmdRaw\":\"6D00\"}\n"},
      {{"01029000", "unused"}, two, 1, ""},
      {{"01029000"}, two, 0, "{\"cmdIdx\":0,\"cmdRes\":{\"id\":[\"0102\"]}}\n"},
      {{"90"}, two, 2,
       "{\"code\":\"card_protocol_error\",\"detail\":{\"operation\":\"transmit\",\"reason\":\"short_response\"}}\n"},
      {{"019000"}, two, 2,
       "{\"code\":\"parse_error\",\"detail\":{\"operation\":\"transmit\",\"reason\":\"field_out_of_range\"}}\n"},
      {{"6A82"}, two, 1, ""},
      {{}, two, 1, ""},
      {{"019"}, two, 1, ""},
      {{"9000"}, "{}", 2, "{\"code\":\"invalid_bundle\",\"detail\":{\"reason\":\"not_array\"},\"index\":0}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    ToolRun run = run_tool(row.args, row.input);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err.empty(), row.status != 1);
  }
}

// With -v each exchange goes to standard error as "> " and the APDU sent, then "< " and the answer
// including its status word.
TEST(BundleToolRun, VerboseShowsEachExchange) {
  ToolRun run = run_tool({"-v", "6A82", "01029000"}, bundle_of({command("00A4"), command("00B0")}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "> 00A4\n< 6A82\n> 00B0\n< 01029000\n");
}

}  // namespace
