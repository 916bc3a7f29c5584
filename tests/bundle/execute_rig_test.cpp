// Bundle execution over the real session table and adapter beside a private pcscd and a virtual card: the
// alternatives, the last refusal, GET RESPONSE chains, deadlines from one base time, a refused prompt, a poisoned
// or foreign session, and a service lost before the last command. The card records what it was sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bundle/execute.h"
#include "foundation/clock.h"
#include "json/json.h"
#include "pcsc/adapter_support.h"
#include "pcsc/session.h"
#include "pcsc/session_support.h"
#include "support/pcsc_fixture.h"

namespace {

constexpr int kSlowMs = 800;

// The card's script (COMMAND=ANSWER[@DELAY]): one rule per command the bundles below send.
const std::vector<std::string> kRules = {
    "00A4040001=6A82",      // not here: the next alternative
    "00B0000002=01029000",  // the one that answers
    "00B0000003=03049000",  // never reached after 00B0000002
    "80CA000000=AB6D00",    // refused with data
    "80CA000001=6110",      // 16 bytes waiting …
    "00C0000010=size:18",   // … 00 01 … 0F 90 00
    "80CA000002=6102",      // a chain of three parts
    "00C0000002=AAAA6101",
    "00C0000001=BB9000",
    "80CA000003=9000",                                 // nothing but the status word
    "80CA000004=019000",                               // shorter than any field
    "80CA000005=6A82@" + std::to_string(kSlowMs),      // a slow refusal
    "80CA000006=05069000@" + std::to_string(kSlowMs),  // a slow answer
};

std::string command(const std::string& apdu, int fingerprint = 0, int timeout = 0, int length = 2) {
  return R"({"Name":"c","Apdu":")" + apdu + R"(","RequireFingerPrint":)" + std::to_string(fingerprint) +
         (timeout ? R"(,"Timeout":)" + std::to_string(timeout) : std::string()) +
         R"(,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"id","FP":"0","FL":")" +
         std::to_string(length) + R"("}]}})";
}

std::string bundle_of(const std::vector<std::string>& commands) {
  std::string text = "[";
  for (size_t i = 0; i < commands.size(); ++i) text += (i ? "," : "") + commands[i];
  return text + "]";
}

struct Bundle {
  we_apdu_bundle bundle{};
  explicit Bundle(const std::string& text) {
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, text.data(), text.size());
    JsonValue* value = nullptr;
    EXPECT_TRUE(JsonValue_parse(&value, true, &stream)) << text;
    if (!value) return;
    EXPECT_EQ(value->kind, JSON_ARRAY) << text;
    if (value->kind == JSON_ARRAY) {
      EXPECT_EQ(we_apdu_bundle_from_json(value->array, &bundle).status, WE_APDU_OK);
    }
    JsonValue_free(value);
  }
  ~Bundle() { we_apdu_bundle_destroy(&bundle); }
};

// What the prompt hook saw and answers.
struct Prompts {
  std::vector<uint64_t> asked;
  int answer = 0;
  std::function<void()> on_prompt = {};
};

int prompt(void* user, uint64_t index, const we_apdu_command*, uint64_t) {
  auto* prompts = static_cast<Prompts*>(user);
  prompts->asked.push_back(index);
  if (prompts->on_prompt) prompts->on_prompt();
  return prompts->answer;
}

class ExecuteRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pcsc_rig::available()) << "run under tests/support/with-pcscd.sh";
    char path[] = "/tmp/fenu-vcard-record.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    record_path = path;
    std::vector<std::string> args = {"--record", record_path};
    for (const std::string& rule : kRules) args.insert(args.end(), {"--exact", rule});
    card = std::make_unique<VirtualCard>(0, args);
    ASSERT_TRUE(card->insert());
    ASSERT_NE(real.a, nullptr);
    ASSERT_EQ(describe(real.establish()), "0 establish_context 0 0 -");
    r0 = real.id_of(kVirtualReader0);
    ASSERT_EQ(we_session_table_init(&table), 0);
    we_session_status s{};
    we_session* handle = nullptr;
    we_session_open(&s, &table, real.a, 1, r0.bytes, 0, deadline_in(5000), &handle);
    ASSERT_EQ(describe(s), "OK");
    ASSERT_NE(handle, nullptr);
    sent();  // forget the connect's control messages
  }
  void TearDown() override {
    we_session_close_all(&table, real.a);
    we_session_table_destroy(&table);
    card.reset();
    if (!record_path.empty()) unlink(record_path.c_str());
  }

  // The commands the card received since the last call, in order (power and ATR messages left out).
  std::vector<std::string> sent() {
    std::vector<std::string> commands;
    std::ifstream in(record_path);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("control", 0) != 0) commands.push_back(line);
    in.close();
    std::ofstream truncate(record_path, std::ios::trunc);
    return commands;
  }

  // "OK " and the result text, or the outcome described.
  std::string execute(const std::string& bundle_text, uint32_t caller = 1, Prompts* prompts = nullptr,
                      uint64_t base = 0) {
    Bundle bundle(bundle_text);
    we_execute_hooks hooks{};
    hooks.user_data = prompts;
    hooks.before_apdu = prompt;
    we_transceive_result result;
    if (base == 0) base = static_cast<uint64_t>(we_os_monotonic_ms());
    we_session_status status =
        we_execute_bundle(&table, real.a, caller, r0.bytes, &bundle.bundle, base, prompts ? &hooks : nullptr, &result);
    std::string out = describe(status);
    if (status.code == WE_STATUS_OK) {
      UTF8String text;
      UTF8String_init(&text);
      EXPECT_TRUE(we_transceive_result_to_text(&result, &text));
      out += " " + std::string(UTF8String_view(&text));
      UTF8String_destroy(&text);
    }
    we_transceive_result_destroy(&result);
    return out;
  }

  std::string record_path;
  std::unique_ptr<VirtualCard> card;
  RealAdapter real;
  we_session_table table{};
  we_reader_id r0{};
};

struct Case {
  const char* name;
  std::string bundle;
  const char* outcome;
  std::vector<std::string> sent;
};

TEST_F(ExecuteRig, CommandsAreAlternativesUntilTheCardAnswers9000) {
  const Case cases[] = {
      {"the second alternative answers: two APDUs",
       bundle_of({command("00A4040001"), command("00B0000002"), command("00B0000003")}),
       R"(OK {"cmdIdx":1,"cmdRes":{"id":["0102"]}})",
       {"00A4040001", "00B0000002"}},
      {"the first answers: one APDU",
       bundle_of({command("00B0000003"), command("00B0000002")}),
       R"(OK {"cmdIdx":0,"cmdRes":{"id":["0304"]}})",
       {"00B0000003"}},
      {"all refused: the last raw answer",
       bundle_of({command("00A4040001"), command("80CA000000")}),
       R"(OK {"cmdIdx":1,"cmdRaw":"AB6D00"})",
       {"00A4040001", "80CA000000"}},
      {"an unknown command is refused 6D 00",
       bundle_of({command("80CA0000FF")}),
       R"(OK {"cmdIdx":0,"cmdRaw":"6D00"})",
       {"80CA0000FF"}},
      {"61 10 is collected with GET RESPONSE",
       bundle_of({command("80CA000001", 0, 0, 16)}),
       R"(OK {"cmdIdx":0,"cmdRes":{"id":["000102030405060708090A0B0C0D0E0F"]}})",
       {"80CA000001", "00C0000010"}},
      {"a chain of three parts",
       bundle_of({command("80CA000002", 0, 0, 3)}),
       R"(OK {"cmdIdx":0,"cmdRes":{"id":["AAAABB"]}})",
       {"80CA000002", "00C0000002", "00C0000001"}},
      {"exactly 90 00", bundle_of({command("80CA000003")}), R"(OK {"cmdIdx":0,"cmdRes":{"":[]}})", {"80CA000003"}},
      {"no field found",
       bundle_of({R"({"Name":"c","Apdu":"80CA000004","RequireFingerPrint":0,"ResponseType":"hex",)"
                  R"("ResponseDesc":{"ResponseRules":[{"FN":"x","FP":"5"}]}})"}),
       R"(OK {"cmdIdx":0,"cmdRes":null})",
       {"80CA000004"}},
      {"an answer shorter than its field",
       bundle_of({command("80CA000004"), command("00B0000002")}),
       "parse_error operation=transmit reason=field_out_of_range",
       {"80CA000004"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(execute(c.bundle), c.outcome);
    EXPECT_EQ(sent(), c.sent);
  }
}

TEST_F(ExecuteRig, EveryDeadlineCountsFromTheBaseTime) {
  // The second command's 300 ms were spent while the first was answered slowly: it fails at once, unsent.
  int64_t start = we_os_monotonic_ms();
  EXPECT_EQ(execute(bundle_of({command("80CA000005"), command("00B0000002", 0, 300)})), "timeout operation=transmit");
  int64_t elapsed = we_os_monotonic_ms() - start;
  EXPECT_EQ(sent(), (std::vector<std::string>{"80CA000005"}));
  EXPECT_GE(elapsed, kSlowMs - 50);
  EXPECT_LT(elapsed, kSlowMs + 5000);

  // With room left, the same second command is sent and answered.
  EXPECT_EQ(execute(bundle_of({command("80CA000005"), command("00B0000002", 0, kSlowMs + 10000)})),
            R"(OK {"cmdIdx":1,"cmdRes":{"id":["0102"]}})");
  EXPECT_EQ(sent(), (std::vector<std::string>{"80CA000005", "00B0000002"}));

  // An answer that arrives after its own deadline is not taken.
  EXPECT_EQ(execute(bundle_of({command("80CA000006", 0, 200), command("00B0000002")})), "timeout operation=transmit");
  EXPECT_EQ(sent(), (std::vector<std::string>{"80CA000006"}));

  // A base time already further back than the first command's timeout: nothing is sent.
  uint64_t past = static_cast<uint64_t>(we_os_monotonic_ms()) - 60000;
  EXPECT_EQ(execute(bundle_of({command("00B0000002")}), 1, nullptr, past), "timeout operation=transmit");
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(ExecuteRig, ARefusedPromptEndsTheBundleBeforeItsCommandIsSent) {
  Prompts prompts;
  prompts.answer = WE_ERROR_TIMEOUT;
  EXPECT_EQ(execute(bundle_of({command("00A4040001"), command("00B0000002", 1), command("00B0000003")}), 1, &prompts),
            "timeout");
  EXPECT_EQ(prompts.asked, (std::vector<uint64_t>{1}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"00A4040001"}));

  prompts = Prompts{};
  EXPECT_EQ(execute(bundle_of({command("00A4040001", 1), command("00B0000002", 1)}), 1, &prompts),
            R"(OK {"cmdIdx":1,"cmdRes":{"id":["0102"]}})");
  EXPECT_EQ(prompts.asked, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"00A4040001", "00B0000002"}));
}

TEST_F(ExecuteRig, OnlyTheOwnersLiveSessionCarriesTheBundle) {
  EXPECT_EQ(execute(bundle_of({command("00B0000002")}), 2), "not_owner");
  EXPECT_EQ(sent(), std::vector<std::string>{});
  we_session_poison_reader(&table, real.a, r0.bytes);
  EXPECT_EQ(execute(bundle_of({command("00B0000002")})), "no_card");
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

class ExecuteRigLostService : public ExecuteRig {
 protected:
  void TearDown() override {
    ExecuteRig::TearDown();
    ASSERT_TRUE(pcsc_rig::start());
  }
};

// The service dies while the second prompt is open: that command's PC/SC failure passes the turn, and the last
// command's is reported with its code.
TEST_F(ExecuteRigLostService, APcscFailureOnTheLastCommandIsReportedWithItsCode) {
  Prompts prompts;
  prompts.on_prompt = [&] {
    if (prompts.asked.size() == 1) {
      ASSERT_TRUE(pcsc_rig::kill_service());
    }
  };
  EXPECT_EQ(
      execute(bundle_of({command("00A4040001"), command("00B0000002", 1), command("00B0000003", 1)}), 1, &prompts),
      R"(OK {"cmdIdx":2,"cmdErr":"8010001D"})");
  EXPECT_EQ(prompts.asked, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"00A4040001"}));
}

}  // namespace
