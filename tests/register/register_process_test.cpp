// fenu-bridge-register as a process, with a temporary HOME and a temporary root in front of the system folders:
// the files it writes byte for byte, their modes, its output and exit codes, and what it refuses to touch.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/manifest_text.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// A Chromium extension id of the accepted form: exactly 32 letters from a to p. The 31- and
// 33-letter rows and the rows ending in 'q' or 'A' in IdsAreCheckedBeforeAnythingIsWritten are
// refused.
const std::string kChromeId = "abcdefghijklmnopabcdefghijklmnop";
// A second id of the same form, so manifests carrying two ids are checked, and so is the order in
// which the ids are written and reported.
const std::string kOtherChromeId = "ponmlkjihgfedcbaponmlkjihgfedcba";
const std::string kFirefoxId = "fenu@example.org";

// Reads the whole file as raw bytes. When the file cannot be opened, nothing is inserted and the
// result is an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders first. It then sets the mode explicitly after writing, so the file's
// bits are exactly those given and do not depend on the process umask.
void write_file(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// Returns the permission bits with setuid, setgid and sticky included (the 07777 mask). It returns
// 0 when stat fails, so a missing path reads as mode 0. stat follows symbolic links, so a link
// reports its target's mode.
unsigned mode_of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Each test gets a fresh folder under /tmp holding home, root and bin. HOME and FENU_REGISTER_ROOT
// point into it, so neither the real user folders nor the system folders are touched.
class RegisterProcess : public ::testing::Test {
 protected:
  std::string dir_, home_, root_, host_, plain_file_;

  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created folder's name.
    // ASSERT_NE stops SetUp if no folder could be made.
    char pattern[] = "/tmp/fenu-register.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = dir_ + "/home";
    root_ = dir_ + "/root";
    fs::create_directories(home_);
    fs::create_directories(root_);
    // host_ is an executable script that only exits 0, which is enough to pass the register's
    // executable-file check. plain_file_ has the same text but mode 0644, so that check refuses
    // it.
    host_ = dir_ + "/bin/fenu-bridge";
    write_file(host_, "#!/bin/sh\nexit 0\n", fs::perms(0755));
    plain_file_ = dir_ + "/bin/not-executable";
    write_file(plain_file_, "#!/bin/sh\nexit 0\n", fs::perms(0644));
  }
  // Removes the whole temporary tree, links and pipes included. Tests that make folders unwritable
  // restore their mode first so this can succeed.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs fenu-bridge-register with args and returns its exit status, stdout and stderr. HOME and
  // FENU_REGISTER_ROOT default to the fixture's home_ and root_, and env entries are added after
  // them.
  ProcessResult reg(const std::vector<std::string>& args, std::vector<std::string> env = {},
                    std::vector<std::string> unset = {}) {
    std::vector<std::string> argv = {program_path("fenu-bridge-register")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    // A row's own setting or removal of HOME or FENU_REGISTER_ROOT replaces the temporary one.
    for (const std::string& name : {std::string("HOME"), std::string("FENU_REGISTER_ROOT")}) {
      // A name listed in unset counts as replaced, so no default is pushed that would bring it
      // back.
      bool replaced = std::find(unset.begin(), unset.end(), name) != unset.end();
      // rfind with position 0 is a prefix test. For example, "HOME=home" replaces HOME, while a
      // variable merely starting with "HOME" but followed by another letter does not.
      for (const std::string& e : env) replaced = replaced || e.rfind(name + "=", 0) == 0;
      if (!replaced) options.env.push_back(name + "=" + (name == "HOME" ? home_ : root_));
    }
    options.env.insert(options.env.end(), env.begin(), env.end());
    // Names to remove from the environment are passed on to run_process.
    options.unset = std::move(unset);
    return run_process(argv, options);
  }

  // Every file below the temporary folders, as "path mode" lines, temporary files included.
  std::string tree() {
    std::string lines;
    // Lists every entry below dir_, including the bin scripts and any leftover temporary file, so
    // comparing two snapshots catches any write.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      // Strips the dir_ prefix so each path starts with "/". std::to_string prints the mode in
      // decimal, so 0644 appears as 420 and 0755 as 493.
      lines += entry.path().string().substr(dir_.size()) + " " + std::to_string(mode_of(entry.path().string())) + "\n";
    }
    return lines;
  }
};

// One browser and scope pair, with the manifest path it must use relative to dir_.
struct Place {
  const char* browser;
  const char* scope;  // "--user" or "--system"
  const char* file;   // below the temporary folder
};

// Nine places: five in the user scope below home_ and four in the system scope below root_. Brave
// has no system row, matching the usage error for "--system --browser brave".
constexpr Place kPlaces[] = {
    {"chrome", "--user", "/home/.config/google-chrome/NativeMessagingHosts/org.fenu.bridge.json"},
    {"chromium", "--user", "/home/.config/chromium/NativeMessagingHosts/org.fenu.bridge.json"},
    {"edge", "--user", "/home/.config/microsoft-edge/NativeMessagingHosts/org.fenu.bridge.json"},
    {"brave", "--user", "/home/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts/org.fenu.bridge.json"},
    {"firefox", "--user", "/home/.mozilla/native-messaging-hosts/org.fenu.bridge.json"},
    {"chrome", "--system", "/root/etc/opt/chrome/native-messaging-hosts/org.fenu.bridge.json"},
    {"chromium", "--system", "/root/etc/chromium/native-messaging-hosts/org.fenu.bridge.json"},
    {"edge", "--system", "/root/etc/opt/edge/native-messaging-hosts/org.fenu.bridge.json"},
    {"firefox", "--system", "/root/usr/lib/mozilla/native-messaging-hosts/org.fenu.bridge.json"},
};

// Each browser in each scope: install twice (the second changes nothing), status, uninstall twice.
TEST_F(RegisterProcess, InstallStatusUninstallInEveryFolder) {
  // Every place is installed and then uninstalled, so no manifest is left for the next place,
  // though the folders remain.
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(std::string(place.browser) + " " + place.scope);
    const bool firefox = std::string(place.browser) == "firefox";
    const std::string file = dir_ + place.file;
    // Drops the leading "--", giving the "user" or "system" that the status output prints.
    const std::string scope = std::string(place.scope).substr(2);
    // Firefox takes --firefox-id, and the Chromium family takes --extension-id with both ids after
    // a single flag.
    const std::vector<std::string> install =
        firefox ? std::vector<std::string>{"install",      "--browser", place.browser, place.scope,
                                           "--firefox-id", kFirefoxId,  "--host",      host_}
                : std::vector<std::string>{"install", "--browser",    place.browser, place.scope, "--extension-id",
                                           kChromeId, kOtherChromeId, "--host",      host_};
    // The manifest text comes from the support helpers and is compared byte for byte with the
    // written file.
    const std::string expected =
        firefox ? firefox_manifest(host_, {kFirefoxId}) : chromium_manifest(host_, {kChromeId, kOtherChromeId});

    ProcessResult first = reg(install);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "installed " + std::string(place.browser) + " " + file + "\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(mode_of(file), 0644u);
    // The folder the register creates must end up 0755, and the file 0644.
    EXPECT_EQ(mode_of(fs::path(file).parent_path().string()), 0755u);
    // A snapshot of names and modes, so the second install can be shown to change nothing, not
    // even through a leftover temporary file.
    const std::string after_first = tree();

    ProcessResult second = reg(install);
    EXPECT_EQ(second.status, 0) << second.err;
    // An identical manifest already in place is reported as "unchanged" rather than rewritten.
    EXPECT_EQ(second.out, "unchanged " + std::string(place.browser) + " " + file + "\n");
    EXPECT_EQ(tree(), after_first);

    ProcessResult status = reg({"status", "--browser", place.browser, place.scope});
    EXPECT_EQ(status.status, 0) << status.err;
    // The text status line gives the state, the file, the host and the ids joined by commas in the
    // order given at install.
    EXPECT_EQ(status.out, std::string(place.browser) + " " + scope + " valid " + file + " host=" + host_ +
                              " ids=" + (firefox ? kFirefoxId : kChromeId + "," + kOtherChromeId) + "\n");
    ProcessResult json = reg({"status", "--json", "--browser", place.browser, place.scope});
    EXPECT_EQ(json.status, 0);
    // The JSON form is a single line naming the scope once, with one registration object per
    // browser queried.
    EXPECT_EQ(json.out,
              R"({"scope":")" + scope + R"(","registrations":[{"browser":")" + place.browser + R"(","scope":")" +
                  scope + R"(","state":"valid","file":")" + file + R"(","host":")" + host_ + R"(","ids":[)" +
                  (firefox ? "\"" + kFirefoxId + "\"" : "\"" + kChromeId + "\",\"" + kOtherChromeId + "\"") + "]}]}\n");

    // The first uninstall reports "removed" and the second "absent". Both exit 0 and leave no
    // file.
    for (const char* outcome : {"removed", "absent"}) {
      ProcessResult removed = reg({"uninstall", "--browser", place.browser, place.scope});
      EXPECT_EQ(removed.status, 0) << removed.err;
      EXPECT_EQ(removed.out, std::string(outcome) + " " + place.browser + " " + file + "\n");
      EXPECT_FALSE(fs::exists(file));
    }
    // After removal, status reports "absent" with the path where the file would be.
    EXPECT_EQ(reg({"status", "--browser", place.browser, place.scope}).out,
              std::string(place.browser) + " " + scope + " absent " + file + "\n");
  }
}

// Without --browser: every browser whose family got an id, in the scope's folders (brave has none for every user).
TEST_F(RegisterProcess, DefaultBrowsersFollowTheIdsGiven) {
  // One run without --browser: its arguments and its whole expected stdout.
  struct Row {
    std::vector<std::string> args;
    std::string out;
  };
  // u and s are the user and system prefixes. f is the manifest's file name plus the newline that
  // ends each output line.
  const std::string u = dir_ + "/home/";
  const std::string s = dir_ + "/root/";
  const std::string f = "/org.fenu.bridge.json\n";
  // The rows run in order and build on one another. The third row's system install is what the
  // fourth row's "uninstall --system" removes, reported in the same browser order: chrome,
  // chromium, edge, firefox.
  const Row rows[] = {
      {{"install", "--extension-id", kChromeId},
       "installed chrome " + u + ".config/google-chrome/NativeMessagingHosts" + f + "installed chromium " + u +
           ".config/chromium/NativeMessagingHosts" + f + "installed edge " + u +
           ".config/microsoft-edge/NativeMessagingHosts" + f + "installed brave " + u +
           ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts" + f},
      {{"install", "--firefox-id", kFirefoxId}, "installed firefox " + u + ".mozilla/native-messaging-hosts" + f},
      {{"install", "--system", "--extension-id", kChromeId, "--firefox-id", kFirefoxId},
       "installed chrome " + s + "etc/opt/chrome/native-messaging-hosts" + f + "installed chromium " + s +
           "etc/chromium/native-messaging-hosts" + f + "installed edge " + s + "etc/opt/edge/native-messaging-hosts" +
           f + "installed firefox " + s + "usr/lib/mozilla/native-messaging-hosts" + f},
      {{"uninstall", "--system"},
       "removed chrome " + s + "etc/opt/chrome/native-messaging-hosts" + f + "removed chromium " + s +
           "etc/chromium/native-messaging-hosts" + f + "removed edge " + s + "etc/opt/edge/native-messaging-hosts" + f +
           "removed firefox " + s + "usr/lib/mozilla/native-messaging-hosts" + f},
      {{"status", "--browser", "brave", "--system"}, "brave system no_folder\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = row.args;
    // Only install rows get --host, so their manifests name the fixture's script.
    if (args[0] == "install") args.insert(args.end(), {"--host", host_});
    // Every row has at least two arguments, so args[1] exists.
    SCOPED_TRACE(args[0] + " " + args[1]);
    ProcessResult r = reg(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.out);
  }
}

// Ids on the edge of their form, accepted or refused before anything is written.
TEST_F(RegisterProcess, IdsAreCheckedBeforeAnythingIsWritten) {
  struct Row {
    const char* flag;
    std::string id;
    bool accepted;
  };
  // Firefox ids take name@domain with ".", "+", "_" and "-" allowed, a single-label domain such as
  // localhost, or a braced GUID with hex groups of 8-4-4-4-12 in either case. A 64-letter local
  // part is accepted, but 65 letters are refused, and so is a 64-letter domain label.
  const Row rows[] = {
      {"--extension-id", kChromeId, true},
      {"--extension-id", std::string(31, 'a'), false},
      {"--extension-id", std::string(33, 'a'), false},
      {"--extension-id", std::string(31, 'a') + "q", false},
      {"--extension-id", std::string(31, 'a') + "A", false},
      {"--extension-id", "chrome-extension://" + kChromeId + "/", false},
      {"--firefox-id", "fenu@example.org", true},
      {"--firefox-id", "a.b+c_d-e@x-y.example.org", true},
      {"--firefox-id", "fenu@localhost", true},
      {"--firefox-id", "{12345678-abcd-ABCD-1234-1234567890ab}", true},
      {"--firefox-id", "{12345678-abcd-ABCD-1234-1234567890a}", false},
      {"--firefox-id", "{12345678abcd-ABCD-1234-1234567890abc}", false},
      {"--firefox-id", "12345678-abcd-abcd-1234-1234567890ab", false},
      {"--firefox-id", "fenu", false},
      {"--firefox-id", "@example.org", false},
      {"--firefox-id", "fenu@", false},
      {"--firefox-id", "fenu@example..org", false},
      {"--firefox-id", "fenu@example.org.", false},
      {"--firefox-id", "fe nu@example.org", false},
      {"--firefox-id", "fenu@exa\"mple.org", false},
      {"--firefox-id", std::string(65, 'a') + "@example.org", false},
      {"--firefox-id", std::string(64, 'a') + "@example.org", true},
      {"--firefox-id", "fenu@" + std::string(64, 'a') + ".org", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // Extension-id rows install chromium and Firefox-id rows install firefox, so each id reaches
    // the check for its own family.
    const std::string browser = std::string(row.flag) == "--firefox-id" ? "firefox" : "chromium";
    ProcessResult r = reg({"install", "--browser", browser, row.flag, row.id, "--host", host_});
    EXPECT_EQ(r.status, row.accepted ? 0 : 1) << r.err;
    if (!row.accepted) {
      EXPECT_EQ(r.out, "");
      // Only the first stderr line is compared. It names the expected form and repeats the id as
      // given.
      EXPECT_EQ(
          r.err.substr(0, r.err.find('\n')),
          std::string("fenu-bridge-register: malformed ") +
              (browser == "firefox" ? "Firefox add-on id (name@domain or {GUID})" : "extension id (32 letters a-p)") +
              ": " + row.id);
      // A refused id must leave no folder behind, proving that the check runs before any write.
      EXPECT_FALSE(fs::exists(home_ + "/.config")) << tree();
      EXPECT_FALSE(fs::exists(home_ + "/.mozilla")) << tree();
    }
    // Cleared after every row, so folders left by an accepted row cannot hide a write made by a
    // later refused one.
    fs::remove_all(home_ + "/.config");
    fs::remove_all(home_ + "/.mozilla");
  }
}

// Every malformed command exits 1 with nothing on stdout. It puts one error line on stderr,
// followed by usage text that includes the exit status list.
TEST_F(RegisterProcess, UsageErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string first_line;
    // Empty by default. The last three rows use them to unset HOME or set HOME or
    // FENU_REGISTER_ROOT to a relative path, overriding the fixture's values inside reg.
    std::vector<std::string> env = {};
    std::vector<std::string> unset = {};
  };
  const std::string p = "fenu-bridge-register: ";
  // "--extension-id --user" shows that an option is never taken as a value. "--host /a /b" shows
  // that a second path is refused as "/b" rather than ignored.
  const Row rows[] = {
      {{}, p + "no verb"},
      {{"register"}, p + "unknown verb: register"},
      {{"install", "--host", "/bin/true"}, p + "install needs --extension-id or --firefox-id"},
      {{"install", "--extension-id"}, p + "option needs a value: --extension-id"},
      {{"install", "--extension-id", "--user"}, p + "option needs a value: --extension-id"},
      {{"install", "--extension-id", kChromeId, "--browser", "safari"}, p + "unknown browser: safari"},
      {{"install", "--extension-id", kChromeId, "--browser", "firefox"}, p + "firefox needs --firefox-id: firefox"},
      {{"install", "--firefox-id", kFirefoxId, "--browser", "edge"},
       p + "a Chromium-family browser needs --extension-id: edge"},
      {{"install", "--system", "--extension-id", kChromeId, "--browser", "brave"},
       p + "this browser has no folder for every user; register it with --user: brave"},
      {{"install", "--extension-id", kChromeId, "--host", "bin/fenu-bridge"},
       p + "--host must be an absolute path: bin/fenu-bridge"},
      {{"install", "--extension-id", kChromeId, "--host", "/a", "/b"}, p + "--host takes one path: /b"},
      {{"install", "--extension-id", kChromeId, "--json"}, p + "option not taken by this verb: --json"},
      {{"uninstall", "--extension-id", kChromeId}, p + "option not taken by this verb: --extension-id"},
      {{"status", "--user", "--system"}, p + "--user and --system exclude each other"},
      {{"status", "--verbose"}, p + "unknown option: --verbose"},
      {{"status", "chrome"}, p + "unexpected argument: chrome"},
      {{"status"}, p + "HOME is not set to an absolute path (the user scope lives below it)", {}, {"HOME"}},
      {{"status"}, p + "HOME is not set to an absolute path (the user scope lives below it)", {"HOME=home"}},
      {{"status", "--system"}, p + "FENU_REGISTER_ROOT must be an absolute path", {"FENU_REGISTER_ROOT=root"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first_line);
    ProcessResult r = reg(row.args, row.env, row.unset);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), row.first_line);
    EXPECT_NE(r.err.find("Exit status: 0 done; 1 usage"), std::string::npos);
  }
  // No usage error may create anything, in either scope.
  EXPECT_TRUE(fs::is_empty(home_)) << tree();
  EXPECT_TRUE(fs::is_empty(root_)) << tree();
  ProcessResult help = reg({"--help"});
  EXPECT_EQ(help.status, 0);
  // --help is not an error: it exits 0 and prints the usage to stdout.
  EXPECT_EQ(help.out.rfind("usage: fenu-bridge-register install", 0), 0u);
}

// The host defaults to the fenu-bridge beside the program, and must be an executable file.
TEST_F(RegisterProcess, HostPathIsCheckedAndDefaultsToTheInstalledHost) {
  const std::string file = home_ + "/.config/chromium/NativeMessagingHosts/org.fenu.bridge.json";
  // With no --host, the manifest names the fenu-bridge found by program_path, beside the register
  // itself.
  ProcessResult r = reg({"install", "--browser", "chromium", "--extension-id", kChromeId});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(file), chromium_manifest(program_path("fenu-bridge"), {kChromeId}));

  // A non-executable file, a folder and a missing path are each refused with exit 2 rather than
  // the usage code 1. The manifest from the first install stays as it was.
  for (const std::string& host : {plain_file_, dir_ + "/bin", dir_ + "/bin/missing"}) {
    SCOPED_TRACE(host);
    ProcessResult refused = reg({"install", "--browser", "chromium", "--extension-id", kChromeId, "--host", host});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "fenu-bridge-register: " + host + " is not an executable file; give --host PATH\n");
    EXPECT_EQ(read_file(file), chromium_manifest(program_path("fenu-bridge"), {kChromeId}));
  }
}

// A file of our name naming another host is never replaced nor removed; one that is corrupt is ours to repair.
TEST_F(RegisterProcess, ForeignManifestsAreLeftAloneAndCorruptOnesRepaired) {
  const std::string file = home_ + "/.config/chromium/NativeMessagingHosts/org.fenu.bridge.json";
  // A manifest whose name field is another host's, placed both at our file name and at its own
  // name.
  const std::string foreign = R"({"name":"com.example.other","path":"/usr/bin/other","type":"stdio"})";
  const std::string neighbour = home_ + "/.config/chromium/NativeMessagingHosts/com.example.other.json";
  write_file(file, foreign);
  write_file(neighbour, foreign);
  // Install and uninstall give the same refusal and leave the file untouched.
  const std::string refusal = "fenu-bridge-register: chromium: " + file + " belongs to another host; left alone\n";

  ProcessResult install = reg({"install", "--browser", "chromium", "--extension-id", kChromeId, "--host", host_});
  EXPECT_EQ(install.status, 2);
  EXPECT_EQ(install.err, refusal);
  ProcessResult uninstall = reg({"uninstall", "--browser", "chromium"});
  EXPECT_EQ(uninstall.status, 2);
  EXPECT_EQ(uninstall.err, refusal);
  ProcessResult status = reg({"status", "--browser", "chromium"});
  EXPECT_EQ(status.status, 2);
  // Status calls the file invalid with reason=foreign and exits 2. The JSON form also reports the
  // foreign name it found.
  EXPECT_EQ(status.out, "chromium user invalid " + file + " reason=foreign\n");
  // The raw string runs onto the next line, so the expected output ends with a newline.
  EXPECT_EQ(reg({"status", "--json", "--browser", "chromium"}).out,
            R"({"scope":"user","registrations":[{"browser":"chromium","scope":"user","state":"invalid","file":")" +
                file + R"(","reason":"foreign","name":"com.example.other"}]}
)");
  // Uninstalling every browser removes ours elsewhere and still leaves the foreign file.
  write_file(home_ + "/.mozilla/native-messaging-hosts/org.fenu.bridge.json", firefox_manifest(host_, {kFirefoxId}));
  ProcessResult all = reg({"uninstall"});
  // The refusal for chromium makes the whole run exit 2, yet firefox is still removed.
  EXPECT_EQ(all.status, 2);
  EXPECT_NE(all.out.find("removed firefox "), std::string::npos);
  EXPECT_EQ(read_file(file), foreign);
  EXPECT_EQ(read_file(neighbour), foreign);

  // Truncated JSON that does carry our name: status reports not_json, and install replaces it.
  write_file(file, "{\"name\":\"org.fenu.bridge\",");
  ProcessResult corrupt = reg({"status", "--browser", "chromium"});
  EXPECT_EQ(corrupt.status, 2);
  EXPECT_EQ(corrupt.out, "chromium user invalid " + file + " reason=not_json\n");
  ProcessResult repaired = reg({"install", "--browser", "chromium", "--extension-id", kChromeId, "--host", host_});
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(read_file(file), chromium_manifest(host_, {kChromeId}));
  EXPECT_EQ(read_file(neighbour), foreign);
}

// A manifest whose mode was changed gets 0644 back when nothing else changes; a link to an identical manifest is
// left as it is, its target's mode too; a pipe in the manifest's place is refused at once instead of read.
TEST_F(RegisterProcess, ExistingFilesAreHandledByKind) {
  const std::string file = home_ + "/.config/chromium/NativeMessagingHosts/org.fenu.bridge.json";
  const std::vector<std::string> install = {"install", "--browser", "chromium", "--extension-id",
                                            kChromeId, "--host",    host_};
  ASSERT_EQ(reg(install).status, 0);
  // Only the mode changes. Install still reports "unchanged" but restores 0644.
  fs::permissions(file, fs::perms(0600));
  ProcessResult again = reg(install);
  EXPECT_EQ(again.out, "unchanged chromium " + file + "\n");
  EXPECT_EQ(mode_of(file), 0644u);

  const std::string target = dir_ + "/packaged.json";
  // The link's target lies outside the manifest folder with mode 0600. Neither the link nor that
  // mode may be changed.
  write_file(target, chromium_manifest(host_, {kChromeId}), fs::perms(0600));
  fs::remove(file);
  fs::create_symlink(target, file);
  ProcessResult linked = reg(install);
  EXPECT_EQ(linked.out, "unchanged chromium " + file + "\n");
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(mode_of(target), 0600u);

  fs::remove(file);
  // A pipe in the manifest's place. Opening a FIFO for reading blocks until a writer appears, so
  // these runs return only if the register refuses it without reading.
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
  for (const std::vector<std::string>& args :
       {install, std::vector<std::string>{"uninstall", "--browser", "chromium"}}) {
    SCOPED_TRACE(args[0]);
    ProcessResult refused = reg(args);
    EXPECT_EQ(refused.status, 2);
    // Install and uninstall fail with exit 2 and the same error line, naming the read failure.
    EXPECT_EQ(refused.err, "fenu-bridge-register: chromium: " + file + ": read failed: Invalid argument\n");
  }
  ProcessResult status = reg({"status", "--browser", "chromium"});
  EXPECT_EQ(status.status, 2);
  // Status calls the file "unreadable" and gives the error text, which differs from the "invalid"
  // verdicts.
  EXPECT_EQ(status.out, "chromium user unreadable " + file + " error=Invalid argument\n");
  // The pipe is still there, so neither verb removed or replaced it.
  EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);
}

// What status makes of a manifest of our file name, one row per fault.
TEST_F(RegisterProcess, StatusJudgesEachManifest) {
  struct Row {
    const char* browser;
    std::string text;
    // The verdict is split in two: its first word is the state, and the rest, if any, is appended
    // to the expected line as it stands.
    std::string verdict;  // after the file name
  };
  const std::string origin = "\"chrome-extension://" + kChromeId + "/\"";
  // The common start of a manifest with our name and type stdio, ending inside the path string so
  // each row can finish it.
  const std::string head = R"({"name":"org.fenu.bridge","type":"stdio","path":")";
  // An empty text and two JSON values in a row are both not_json. A nonexistent or non-executable
  // path is host_unusable. An empty list, a wrong key for the family or a non-string entry is
  // bad_allowed.
  const Row rows[] = {
      {"chromium", head + host_ + R"(","allowed_origins":[)" + origin + "]}", "valid"},
      {"chromium", head + plain_file_ + R"(","allowed_origins":[)" + origin + "]}", "host_unusable"},
      {"chromium", head + dir_ + R"(/bin/missing","allowed_origins":[)" + origin + "]}", "host_unusable"},
      {"chromium", "", "invalid reason=not_json"},
      {"chromium", "{} {}", "invalid reason=not_json"},
      {"chromium", "[]", "invalid reason=not_object"},
      {"chromium", R"({"type":"stdio"})", "invalid reason=bad_name"},
      {"chromium", R"({"name":7})", "invalid reason=bad_name"},
      {"chromium", R"({"name":"org.fenu.bridge","type":"stdin"})", "invalid reason=bad_type"},
      {"chromium", R"({"name":"org.fenu.bridge","type":"stdio","path":"fenu-bridge"})", "invalid reason=bad_path"},
      {"chromium", R"({"name":"org.fenu.bridge","type":"stdio","path":"/x\u0000y"})", "invalid reason=bad_path"},
      {"chromium", head + host_ + R"("})", "invalid reason=bad_allowed"},
      {"chromium", head + host_ + R"(","allowed_origins":[]})", "invalid reason=bad_allowed"},
      {"chromium", head + host_ + R"(","allowed_origins":[")" + kChromeId + "\"]}", "invalid reason=bad_allowed"},
      {"chromium", head + host_ + R"(","allowed_extensions":[")" + kFirefoxId + "\"]}", "invalid reason=bad_allowed"},
      {"firefox", head + host_ + R"(","allowed_extensions":[")" + kFirefoxId + "\",7]}", "invalid reason=bad_allowed"},
      {"firefox", head + host_ + R"(","allowed_origins":[)" + origin + "]}", "invalid reason=bad_allowed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string file =
        home_ + (std::string(row.browser) == "firefox" ? "/.mozilla/native-messaging-hosts/org.fenu.bridge.json"
                                                       : "/.config/chromium/NativeMessagingHosts/org.fenu.bridge.json");
    write_file(file, row.text);
    ProcessResult r = reg({"status", "--browser", row.browser});
    std::string out = r.out;
    const std::string state = row.verdict.substr(0, row.verdict.find(' '));
    // For example, "invalid reason=not_json" gives state "invalid" and reason " reason=not_json",
    // with its leading space kept as the separator.
    const std::string reason =
        row.verdict.find(' ') == std::string::npos ? "" : row.verdict.substr(row.verdict.find(' '));
    // Only the first row is valid, and it lists kChromeId alone.
    if (row.verdict == "valid") {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(out, std::string(row.browser) + " user valid " + file + " host=" + host_ + " ids=" + kChromeId + "\n");
    } else if (row.verdict == "host_unusable") {
      EXPECT_EQ(r.status, 2);
      // Only the part before " host=" is compared for host_unusable.
      EXPECT_EQ(out.substr(0, out.find(" host=")), std::string(row.browser) + " user host_unusable " + file);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(out, std::string(row.browser) + " user " + state + " " + file + reason + "\n");
    }
    // Removed each row, so every row is judged on its own text.
    fs::remove(file);
  }
}

// A folder that cannot be made or written: the failure is reported, nothing half-written is left behind, and the
// other browsers are still registered.
TEST_F(RegisterProcess, UnwritableFoldersFailCleanly) {
  // A plain file named .config blocks all the Chromium-family folders, while .mozilla stays
  // writable.
  write_file(home_ + "/.config", "a file where the folder should be");
  ProcessResult r = reg({"install", "--extension-id", kChromeId, "--firefox-id", kFirefoxId, "--host", host_});
  EXPECT_EQ(r.status, 2);
  // Firefox is still installed, and the first error line names chrome, the first family in order,
  // with the mkdir error.
  EXPECT_EQ(r.out, "installed firefox " + home_ + "/.mozilla/native-messaging-hosts/org.fenu.bridge.json\n");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "fenu-bridge-register: chrome: " + home_ +
                                                   "/.config/google-chrome/NativeMessagingHosts/org.fenu.bridge.json: "
                                                   "create folder failed: Not a directory");
  fs::remove(home_ + "/.config");

  // Root ignores permission bits, so the read-only folder case runs only for other users.
  if (geteuid() != 0) {  // permissions bind everyone but root
    const std::string folder = home_ + "/.config/chromium/NativeMessagingHosts";
    fs::create_directories(folder);
    // The folder exists but cannot be written, so creating the manifest fails with "Permission
    // denied".
    fs::permissions(folder, fs::perms(0555));
    ProcessResult denied = reg({"install", "--browser", "chromium", "--extension-id", kChromeId, "--host", host_});
    EXPECT_EQ(denied.status, 2);
    EXPECT_EQ(denied.err, "fenu-bridge-register: chromium: " + folder +
                              "/org.fenu.bridge.json: write failed: "
                              "Permission denied\n");
    // Restored so the later steps and TearDown can write to and remove the folder.
    fs::permissions(folder, fs::perms(0755));
  }
  // The manifest's own name taken by a folder: nothing is written over it, and no temporary file stays.
  const std::string file = home_ + "/.config/chromium/NativeMessagingHosts/org.fenu.bridge.json";
  // A non-empty folder at the manifest's own name cannot be replaced by a file, and reading it
  // fails with "Is a directory".
  fs::create_directories(file + "/inside");
  ProcessResult blocked = reg({"install", "--browser", "chromium", "--extension-id", kChromeId, "--host", host_});
  EXPECT_EQ(blocked.status, 2);
  EXPECT_EQ(blocked.err, "fenu-bridge-register: chromium: " + file + ": read failed: Is a directory\n");
  // Any name containing ".org.fenu.bridge.json." is taken to be a temporary file left behind, and
  // none may remain anywhere below dir_.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".org.fenu.bridge.json."), std::string::npos) << entry.path();
  }
}

}  // namespace
