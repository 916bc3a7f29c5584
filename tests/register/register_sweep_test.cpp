// fenu-bridge-register in process under failure sweeps: every refused allocation ends in a reported failure
// (exit 2), never in a half-written manifest or a success, and the manifest reader reports it as such.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/alloc.h"
#include "register/manifest.h"
#include "register/register_tool.h"
#include "support/alloc_sweep.h"

namespace {

namespace fs = std::filesystem;

const std::string kChromeId = "abcdefghijklmnopabcdefghijklmnop";
// One id per browser family: the Chromium one is 32 letters from a to p, the Firefox one is an
// address-like id.
const std::string kFirefoxId = "fenu@example.org";

class RegisterSweep : public ::testing::Test {
 protected:
  std::string dir_, home_, host_;
  std::string saved_home_;

  void SetUp() override {
    char pattern[] = "/tmp/fenu-register-sweep.XXXXXX";
    // mkdtemp replaces the X's in pattern itself, so pattern then holds the created folder's name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = dir_ + "/home";
    host_ = dir_ + "/fenu-bridge";
    std::ofstream(host_) << "#!/bin/sh\n";
    // Install needs the host to be an executable file, hence the script line and mode 0755.
    fs::permissions(host_, fs::perms(0755));
    if (const char* home = getenv("HOME")) saved_home_ = home;
    // HOME points at home_, a folder not yet created, so the user-scope files the tool writes land
    // where tree() looks; TearDown puts back the saved value.
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Runs the tool in process; the exit code, with standard output in *out.
  int run(const std::vector<std::string>& args, std::string* out) {
    std::vector<const char*> argv = {"fenu-bridge-register"};
    for (const auto& a : args) argv.push_back(a.c_str());
    std::FILE* o = std::tmpfile();
    std::FILE* e = std::tmpfile();
    // The tool runs in this process with temporary files as its output and error streams; error is
    // discarded, and the flush and rewind are needed before reading back what it wrote through the
    // same FILE.
    int rc = we_register_main(static_cast<int>(argv.size()), argv.data(), o, e);
    std::fflush(o);
    std::rewind(o);
    std::stringstream text;
    for (int c = std::fgetc(o); c != EOF; c = std::fgetc(o)) text << static_cast<char>(c);
    *out = text.str();
    std::fclose(o);
    std::fclose(e);
    return rc;
  }

  std::string tree() {
    std::string lines;
    // A home never created gives the empty string; otherwise each path is followed, for regular
    // files, by that file's whole content.
    if (!fs::exists(home_)) return lines;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      lines += entry.path().string() + "\n";
      if (entry.is_regular_file()) {
        std::ifstream in(entry.path());
        std::stringstream s;
        s << in.rdbuf();
        lines += s.str();
      }
    }
    return lines;
  }
};

TEST_F(RegisterSweep, EveryVerbFailsCleanlyWhenMemoryRunsOut) {
  const std::vector<std::string> install = {"install",  "--extension-id", kChromeId, "--firefox-id",
                                            kFirefoxId, "--host",         host_};
  std::string out;
  // Three runs without a budget record what a complete run must leave: the tree after install, the
  // JSON status, and the tree after uninstall, which keeps the folders.
  ASSERT_EQ(run(install, &out), 0);
  const std::string installed = tree();
  ASSERT_EQ(run({"status", "--json"}, &out), 0);
  const std::string status = out;
  ASSERT_EQ(run({"uninstall"}, &out), 0);
  const std::string uninstalled = tree();  // the folders stay
  fs::remove_all(home_);

  struct Verb {
    const char* name;
    std::vector<std::string> args;
    bool start_installed;
    std::string tree_after;  // on success
  };
  const Verb verbs[] = {
      {"install", install, false, installed},
      {"install again", install, true, installed},
      {"status", {"status", "--json"}, true, installed},
      {"uninstall", {"uninstall"}, true, uninstalled},
  };
  for (const Verb& verb : verbs) {
    SCOPED_TRACE(verb.name);
    // The lambda returns whether the verb succeeded; the count alloc_sweep returns, refused, must
    // then be above zero.
    int refused = alloc_sweep([&] {
      if (verb.start_installed) {
        // Set up without a budget: only the verb itself is swept.
        int budget = we_alloc_budget.load();
        // we_alloc_fail_after(-1) lifts the limit for the setup install; the saved budget is put
        // back before the verb runs.
        we_alloc_fail_after(-1);
        fs::remove_all(home_);
        std::string ignored;
        EXPECT_EQ(run(install, &ignored), 0);
        we_alloc_fail_after(budget);
      } else {
        fs::remove_all(home_);
      }
      std::string text;
      int rc = run(verb.args, &text);
      if (rc == 0) {
        // A run that succeeds despite the budget must leave exactly the unbudgeted tree, and
        // status must print the same JSON.
        EXPECT_EQ(tree(), verb.tree_after);
        if (verb.args[0] == "status") {
          EXPECT_EQ(text, status);
        }
      } else {
        EXPECT_EQ(rc, WE_REGISTER_REFUSED);
        // Whatever was written is whole: every manifest there is valid.
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
          // After a refusal no file whose name contains ".org.fenu.bridge.json." may be left
          // anywhere below dir_.
          EXPECT_EQ(entry.path().filename().string().find(".org.fenu.bridge.json."), std::string::npos);
        }
      }
      return rc == 0;
    });
    EXPECT_GT(refused, 0);
  }
}

TEST(ManifestSweep, ReadingReportsRunningOutOfMemory) {
  // A complete, valid Chromium manifest, so any failure to read it can only come from a refused
  // allocation.
  const std::string text =
      R"({"name":"org.fenu.bridge","description":"d","path":"/usr/bin/fenu-bridge","type":"stdio",)"
      R"("allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]})";
  int refused = alloc_sweep(
      [&] {
        we_manifest manifest;
        we_manifest_init(&manifest);
        int fault =
            we_manifest_read(&manifest, WE_FAMILY_CHROMIUM, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        // destroy runs whatever read returned, so a partly filled manifest is released on every
        // budget.
        we_manifest_destroy(&manifest);
        return fault == WE_MANIFEST_VALID;
      },
      [](bool ok, const SweepRun& run) { EXPECT_EQ(ok, !run.refused) << run.budget; });
  EXPECT_GT(refused, 0);
}

}  // namespace
