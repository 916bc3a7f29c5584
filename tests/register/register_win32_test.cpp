// fenu-bridge-register on Windows, in process against the real registry (Wine's, in the tests' private prefix) and
// a temporary folder: the keys and their values, the manifests beside the host byte for byte, the output and exit
// codes, and what it refuses to touch. Keys go below a root key of this process's own (FENU_REGISTER_ROOT), which
// the fixture removes before and after each test; one test uses the browsers' real keys and removes exactly the
// keys it made.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/alloc.h"
#include "register/register_tool.h"
#include "support/alloc_sweep.h"
#include "support/manifest_text.h"

namespace {

namespace fs = std::filesystem;

const std::string kChromeId = "abcdefghijklmnopabcdefghijklmnop";
// A second valid id, so installs write manifests allowing two extensions and the tests can check
// both are kept in order.
const std::string kOtherChromeId = "ponmlkjihgfedcbaponmlkjihgfedcba";
const std::string kFirefoxId = "fenu@example.org";
// Parent of each process's own root key; root_ appends the process id below it.
const std::string kTestKeys = "Software\\FenuRegisterTest";

std::wstring wide(const std::string& text) {
  // With a length of -1 the first call counts the terminating NUL too, the second fills the
  // buffer, and the resize drops that NUL; an empty string gives one unit and ends empty.
  int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), units);
  out.resize(static_cast<size_t>(units - 1));
  return out;
}

std::string utf8(const std::wstring& text) {
  // Same two-call pattern in the other direction: the byte count includes the NUL, which the
  // resize removes.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), bytes, nullptr, nullptr);
  out.resize(static_cast<size_t>(bytes - 1));
  return out;
}

// "HKCU\…" or "HKLM\…" as a hive and the path below it.
HKEY hive_of(const std::string& key) {
  // rfind at position 0 tests only for the prefix; anything not starting with "HKLM\" is taken as
  // HKCU.
  return key.rfind("HKLM\\", 0) == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}
std::wstring below(const std::string& key) {
  // Drops the five characters of "HKCU\" or "HKLM\", leaving the path below the hive.
  return wide(key.substr(5));
}

bool key_exists(const std::string& key) {
  HKEY handle = nullptr;
  // Opening for reading is the whole test; the handle is closed at once.
  if (RegOpenKeyExW(hive_of(key), below(key).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

// The key's default value, "<no key>" or "<not a string>".
std::string value_of(const std::string& key) {
  wchar_t buffer[1024];
  DWORD bytes = sizeof buffer;
  // RRF_RT_REG_SZ accepts only a string: a missing key or missing default value gives
  // ERROR_FILE_NOT_FOUND, a DWORD such as set_number writes gives another error; keys() relies on
  // the first case to skip keys without a default value.
  LSTATUS rc = RegGetValueW(hive_of(key), below(key).c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &bytes);
  if (rc == ERROR_FILE_NOT_FOUND) return "<no key>";
  if (rc != ERROR_SUCCESS) return "<not a string>";
  return utf8(buffer);
}

void set_value(const std::string& key, const std::string& value) {
  HKEY handle = nullptr;
  // RegCreateKeyExW creates missing parent keys along the path and opens the key if it already
  // exists.
  ASSERT_EQ(RegCreateKeyExW(hive_of(key), below(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  std::wstring text = wide(value);
  // The size counts the terminating NUL: a 10-character path is written as 22 bytes. An ASSERT
  // failing here returns only from this helper, not from the test.
  ASSERT_EQ(RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

void set_number(const std::string& key, DWORD number) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(hive_of(key), below(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  // Replaces the default value with a REG_DWORD, a value the tool cannot read as a manifest path.
  ASSERT_EQ(RegSetValueExW(handle, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

void delete_tree(HKEY hive, const std::string& path) {
  // RegDeleteTreeW removes what is below the key and its values, RegDeleteKeyW the then-empty key;
  // results are ignored, so an absent key is fine.
  RegDeleteTreeW(hive, wide(path).c_str());
  RegDeleteKeyW(hive, wide(path).c_str());
}

std::string read_file(const std::string& path) {
  // Opening through the wide path keeps non-ASCII folder names intact and binary mode keeps the
  // bytes as written; a missing file reads as the empty string.
  std::ifstream in(fs::path(wide(path)), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  // Parent folders are created first, so a path such as dir_\other\... can be written directly.
  fs::create_directories(fs::path(wide(path)).parent_path());
  std::ofstream(fs::path(wide(path)), std::ios::binary) << text;
}

struct Outcome {
  int status;
  std::string out, err;
};

std::string slurp(std::FILE* f) {
  // The tool wrote through this same FILE, so the flush and rewind are needed before reading back
  // from the start.
  std::fflush(f);
  std::rewind(f);
  std::string text;
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) text += static_cast<char>(c);
  return text;
}

class RegisterWindows : public ::testing::Test {
 protected:
  std::string dir_, bin_, host_, plain_file_, root_;

  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    // The process id keeps concurrent test processes apart; remove_all clears a folder left by an
    // earlier run with the same id.
    dir_ = utf8(temp) + "fenu-register-" + std::to_string(GetCurrentProcessId());
    fs::remove_all(wide(dir_));
    bin_ = dir_ + "\\bin";
    host_ = bin_ + "\\fenu-bridge.exe";
    plain_file_ = bin_ + "\\notes.txt";
    // Beside the host goes a plain text file the tool must refuse as host; every listing starts
    // with these two names.
    write_file(host_, "MZ");
    write_file(plain_file_, "notes");
    root_ = kTestKeys + "\\" + std::to_string(GetCurrentProcessId());
    // Stale keys go first; the tool runs in this process, so _putenv_s makes the per-process root
    // its FENU_REGISTER_ROOT.
    remove_keys();
    ASSERT_EQ(_putenv_s("FENU_REGISTER_ROOT", root_.c_str()), 0);
  }
  void TearDown() override {
    // An empty value removes the variable with _putenv_s, so nothing points at this test's root
    // afterwards.
    _putenv_s("FENU_REGISTER_ROOT", "");
    remove_keys();
    fs::remove_all(wide(dir_));
  }
  void remove_keys() {
    // HKLM too, since system-scope installs write there below the same root.
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      delete_tree(hive, root_);
      // Gone only when no other run's keys are below it.
      RegDeleteKeyW(hive, wide(kTestKeys).c_str());
    }
  }

  // The key of browser's registration in scope ("user" or "system").
  std::string key(const std::string& browser_key, const std::string& scope) {
    // For example, with root_ "Software\FenuRegisterTest\1234",
    // key("Software\Chromium\NativeMessagingHosts", "user") is
    // "HKCU\Software\FenuRegisterTest\1234\Software\Chromium\NativeMessagingHosts\org.fenu.bridge",
    // the text the tool prints.
    return (scope == "system" ? "HKLM\\" : "HKCU\\") + root_ + "\\" + browser_key + "\\org.fenu.bridge";
  }

  Outcome reg(std::vector<std::string> args) {
    std::vector<const char*> argv = {"fenu-bridge-register"};
    for (const auto& a : args) argv.push_back(a.c_str());
    // Binary update mode lets the exact bytes, line ends included, be read back from the same
    // FILE.
    std::FILE* out = _wfopen(wide(dir_ + "\\out.txt").c_str(), L"w+b");
    std::FILE* err = _wfopen(wide(dir_ + "\\err.txt").c_str(), L"w+b");
    // Braced initialisation evaluates left to right, so we_register_main finishes before slurp
    // reads either file.
    Outcome run{we_register_main(static_cast<int>(argv.size()), argv.data(), out, err), slurp(out), slurp(err)};
    std::fclose(out);
    std::fclose(err);
    return run;
  }

  // The files of the host's folder (temporary files included), one name a line.
  std::string listing() {
    std::string names;
    for (const auto& entry : fs::directory_iterator(wide(bin_)))
      names += utf8(entry.path().filename().wstring()) + "\n";
    return names;
  }

  // Every key below the test root in both hives that has a default value, with it, one a line, sorted.
  std::string keys() {
    std::vector<std::string> lines;
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      // A depth-first walk with a stack of paths; a root that does not exist in a hive is simply
      // skipped.
      std::vector<std::wstring> pending = {wide(root_)};
      while (!pending.empty()) {
        std::wstring path = pending.back();
        pending.pop_back();
        HKEY handle = nullptr;
        if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) continue;
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
          // RegEnumKeyExW overwrites length with the name's length, so it is reset for each index;
          // enumeration stops at the first failure, ERROR_NO_MORE_ITEMS included.
          DWORD length = 256;
          if (RegEnumKeyExW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
          pending.push_back(path + L"\\" + name);
        }
        RegCloseKey(handle);
        std::string text = (hive == HKEY_LOCAL_MACHINE ? "HKLM\\" : "HKCU\\") + utf8(path);
        // Only keys with a default value are listed, so the parent keys made on the way do not
        // appear and one registration shows as one line.
        if (value_of(text) != "<no key>") lines.push_back(text + " = " + value_of(text) + "\n");
      }
    }
    // Sorting makes the result independent of the walk's order.
    return sorted(lines);
  }
  static std::string sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line;
    return text;
  }
};

struct Place {
  const char* browser;
  const char* scope;
  const char* key;  // below the hive and the root
  const char* manifest;
};

// Four browsers in two scopes; a browser's key path is the same in both scopes and only the hive
// differs, while the manifest name carries the scope.
constexpr Place kPlaces[] = {
    {"chrome", "user", "Software\\Google\\Chrome\\NativeMessagingHosts", "org.fenu.bridge.chrome.user.json"},
    {"chromium", "user", "Software\\Chromium\\NativeMessagingHosts", "org.fenu.bridge.chromium.user.json"},
    {"edge", "user", "Software\\Microsoft\\Edge\\NativeMessagingHosts", "org.fenu.bridge.edge.user.json"},
    {"firefox", "user", "Software\\Mozilla\\NativeMessagingHosts", "org.fenu.bridge.firefox.user.json"},
    {"chrome", "system", "Software\\Google\\Chrome\\NativeMessagingHosts", "org.fenu.bridge.chrome.system.json"},
    {"chromium", "system", "Software\\Chromium\\NativeMessagingHosts", "org.fenu.bridge.chromium.system.json"},
    {"edge", "system", "Software\\Microsoft\\Edge\\NativeMessagingHosts", "org.fenu.bridge.edge.system.json"},
    {"firefox", "system", "Software\\Mozilla\\NativeMessagingHosts", "org.fenu.bridge.firefox.system.json"},
};

// Each browser in each hive: install twice (the second changes nothing), status, uninstall twice.
TEST_F(RegisterWindows, InstallStatusUninstallForEveryKey) {
  // Places share the registry and the folder; each ends uninstalled, so the next starts with no
  // key and no manifest.
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(std::string(place.browser) + " " + place.scope);
    const bool firefox = std::string(place.browser) == "firefox";
    const std::string k = key(place.key, place.scope);
    const std::string file = bin_ + "\\" + place.manifest;
    const std::string scope_flag = std::string("--") + place.scope;
    // Chromium-family browsers take --extension-id with two ids, Firefox takes --firefox-id.
    const std::vector<std::string> install =
        firefox ? std::vector<std::string>{"install",      "--browser", place.browser, scope_flag,
                                           "--firefox-id", kFirefoxId,  "--host",      host_}
                : std::vector<std::string>{"install", "--browser",    place.browser, scope_flag, "--extension-id",
                                           kChromeId, kOtherChromeId, "--host",      host_};
    const std::string expected =
        firefox ? firefox_manifest(host_, {kFirefoxId}) : chromium_manifest(host_, {kChromeId, kOtherChromeId});

    Outcome first = reg(install);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "installed " + std::string(place.browser) + " " + k + " manifest=" + file + "\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(read_file(file), expected);
    // Exactly one line: the key's default value names the manifest beside the host.
    EXPECT_EQ(keys(), k + " = " + file + "\n" + "");
    // The listing also shows no temporary file left beside the manifest.
    EXPECT_EQ(listing(), std::string("fenu-bridge.exe\nnotes.txt\n") + place.manifest + "\n");

    Outcome second = reg(install);
    EXPECT_EQ(second.status, 0) << second.err;
    // Identical inputs rewrite nothing, and the manifest bytes stay the same.
    EXPECT_EQ(second.out, "unchanged " + std::string(place.browser) + " " + k + " manifest=" + file + "\n");
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(listing(), std::string("fenu-bridge.exe\nnotes.txt\n") + place.manifest + "\n");

    // The text status joins ids with commas, in the order given at install.
    const std::string ids = firefox ? kFirefoxId : kChromeId + "," + kOtherChromeId;
    Outcome status = reg({"status", "--browser", place.browser, scope_flag});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, std::string(place.browser) + " " + place.scope + " valid " + k + " manifest=" + file +
                              " host=" + host_ + " ids=" + ids + "\n");
    Outcome json = reg({"status", "--json", "--browser", place.browser, scope_flag});
    EXPECT_EQ(json.status, 0);
    // The JSON form holds one registration object for the one browser and scope asked for.
    EXPECT_EQ(json.out,
              R"({"scope":")" + std::string(place.scope) + R"(","registrations":[{"browser":")" + place.browser +
                  R"(","scope":")" + place.scope + R"(","state":"valid","key":")" + json_path(k) + R"(","manifest":")" +
                  json_path(file) + R"(","host":")" + json_path(host_) + R"(","ids":[)" +
                  (firefox ? "\"" + kFirefoxId + "\"" : "\"" + kChromeId + "\",\"" + kOtherChromeId + "\"") + "]}]}\n");

    Outcome removed = reg({"uninstall", "--browser", place.browser, scope_flag});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "removed " + std::string(place.browser) + " " + k + "\nremoved manifest " + file + "\n");
    // Uninstall removes the key and the manifest, leaving the host and the other file.
    EXPECT_FALSE(key_exists(k));
    EXPECT_EQ(listing(), "fenu-bridge.exe\nnotes.txt\n");
    Outcome again = reg({"uninstall", "--browser", place.browser, scope_flag});
    EXPECT_EQ(again.status, 0) << again.err;
    // A second uninstall still exits 0 and reports the registration absent.
    EXPECT_EQ(again.out, "absent " + std::string(place.browser) + " " + k + "\n");
    EXPECT_EQ(reg({"status", "--browser", place.browser, scope_flag}).out,
              std::string(place.browser) + " " + place.scope + " absent " + k + "\n");
  }
}

// Without --browser: every browser whose family got an id, each in a manifest of its own per scope, so a later
// install for one browser or scope with other ids leaves what the others allow unchanged.
TEST_F(RegisterWindows, EveryBrowserAndScopeHasItsOwnManifest) {
  // Manifest names carry browser and scope, e.g. file("edge", "system") is
  // bin_\org.fenu.bridge.edge.system.json.
  auto file = [&](const std::string& browser, const std::string& scope) {
    return bin_ + "\\org.fenu.bridge." + browser + "." + scope + ".json";
  };
  const std::string chrome = key("Software\\Google\\Chrome\\NativeMessagingHosts", "user");
  const std::string chromium = key("Software\\Chromium\\NativeMessagingHosts", "user");
  const std::string edge = key("Software\\Microsoft\\Edge\\NativeMessagingHosts", "user");
  const std::string firefox = key("Software\\Mozilla\\NativeMessagingHosts", "user");
  const std::string system_edge = key("Software\\Microsoft\\Edge\\NativeMessagingHosts", "system");
  auto named = [&](const std::string& k, const std::string& browser, const std::string& scope) {
    return k + " = " + file(browser, scope) + "\n";
  };
  struct Row {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> keys;  // afterwards
    std::string files;
  };
  const std::string all_user =
      "org.fenu.bridge.chrome.user.json\norg.fenu.bridge.chromium.user.json\n"
      "org.fenu.bridge.edge.user.json\norg.fenu.bridge.firefox.user.json\n";
  // Rows run in order on shared state: the plain install covers every user-scope browser; the Edge
  // install with another id reports "installed" because Edge's manifest changes; the system
  // install adds a fifth key in HKLM; uninstalling chrome and edge leaves the system Edge key;
  // uninstall --system reports absent for the three system keys never made.
  const Row rows[] = {
      {{"install", "--extension-id", kChromeId, "--firefox-id", kFirefoxId, "--host", host_},
       "installed chrome " + chrome + " manifest=" + file("chrome", "user") + "\ninstalled chromium " + chromium +
           " manifest=" + file("chromium", "user") + "\ninstalled edge " + edge + " manifest=" + file("edge", "user") +
           "\ninstalled firefox " + firefox + " manifest=" + file("firefox", "user") + "\n",
       {named(chrome, "chrome", "user"), named(chromium, "chromium", "user"), named(edge, "edge", "user"),
        named(firefox, "firefox", "user")},
       "fenu-bridge.exe\nnotes.txt\n" + all_user},
      {{"install", "--browser", "edge", "--extension-id", kOtherChromeId, "--host", host_},
       "installed edge " + edge + " manifest=" + file("edge", "user") + "\n",
       {named(chrome, "chrome", "user"), named(chromium, "chromium", "user"), named(edge, "edge", "user"),
        named(firefox, "firefox", "user")},
       "fenu-bridge.exe\nnotes.txt\n" + all_user},
      {{"install", "--system", "--browser", "edge", "--extension-id", kChromeId, "--host", host_},
       "installed edge " + system_edge + " manifest=" + file("edge", "system") + "\n",
       {named(chrome, "chrome", "user"), named(chromium, "chromium", "user"), named(edge, "edge", "user"),
        named(firefox, "firefox", "user"), named(system_edge, "edge", "system")},
       "fenu-bridge.exe\nnotes.txt\norg.fenu.bridge.chrome.user.json\norg.fenu.bridge.chromium.user.json\n"
       "org.fenu.bridge.edge.system.json\norg.fenu.bridge.edge.user.json\norg.fenu.bridge.firefox.user.json\n"},
      {{"uninstall", "--browser", "chrome", "edge"},
       "removed chrome " + chrome + "\nremoved manifest " + file("chrome", "user") + "\nremoved edge " + edge +
           "\nremoved manifest " + file("edge", "user") + "\n",
       {named(chromium, "chromium", "user"), named(firefox, "firefox", "user"), named(system_edge, "edge", "system")},
       "fenu-bridge.exe\nnotes.txt\norg.fenu.bridge.chromium.user.json\norg.fenu.bridge.edge.system.json\n"
       "org.fenu.bridge.firefox.user.json\n"},
      {{"uninstall", "--system"},
       "absent chrome " + key("Software\\Google\\Chrome\\NativeMessagingHosts", "system") + "\nabsent chromium " +
           key("Software\\Chromium\\NativeMessagingHosts", "system") + "\nremoved edge " + system_edge +
           "\nremoved manifest " + file("edge", "system") + "\nabsent firefox " +
           key("Software\\Mozilla\\NativeMessagingHosts", "system") + "\n",
       {named(chromium, "chromium", "user"), named(firefox, "firefox", "user")},
       "fenu-bridge.exe\nnotes.txt\norg.fenu.bridge.chromium.user.json\norg.fenu.bridge.firefox.user.json\n"},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const auto& a : row.args) trace += a + " ";
    SCOPED_TRACE(trace);
    Outcome r = reg(row.args);
    // Every row must succeed with the exact output, the keys left afterwards and the folder's
    // files.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(keys(), sorted(row.keys));
    EXPECT_EQ(listing(), row.files);
  }
  // The later installs changed only their own manifests.
  EXPECT_EQ(read_file(file("chromium", "user")), chromium_manifest(host_, {kChromeId}));
}

// The browsers' real keys, in both hives: the one test that writes outside the test root. It removes the keys it
// made, parents included, and leaves those that were there before.
TEST_F(RegisterWindows, RealKeysOfEveryBrowser) {
  // With the root variable emptied the tool writes the browsers' real keys below HKCU and HKLM.
  _putenv_s("FENU_REGISTER_ROOT", "");
  std::vector<std::string> made;
  // Before any install, each key along each user place's path that does not yet exist is recorded,
  // in both hives, parents before children, so only keys this test creates are later deleted;
  // system places share these paths.
  for (const char* hive : {"HKCU\\", "HKLM\\"}) {
    for (const Place& place : kPlaces) {
      if (std::string(place.scope) != "user") continue;
      std::string path = hive;
      std::string rest = std::string(place.key) + "\\org.fenu.bridge";
      for (size_t at = 0; at != std::string::npos;) {
        size_t next = rest.find('\\', at);
        // Past the five characters of the hive prefix a backslash separates segments, giving
        // "HKCU\Software", then "HKCU\Software\Google", and so on; a next of npos takes the rest
        // and ends the loop.
        path += (path.size() > 5 ? "\\" : "") + rest.substr(at, next == std::string::npos ? next : next - at);
        at = next == std::string::npos ? next : next + 1;
        if (!key_exists(path)) made.push_back(path);
      }
    }
  }
  for (const char* scope : {"--user", "--system"}) {
    SCOPED_TRACE(scope);
    const std::string hive = std::string(scope) == "--system" ? "HKLM\\" : "HKCU\\";
    Outcome r = reg({"install", scope, "--extension-id", kChromeId, "--firefox-id", kFirefoxId, "--host", host_});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const Place& place : kPlaces) {
      // scope + 2 skips the "--", giving "user" or "system" to match place.scope.
      if (std::string(place.scope) != scope + 2) continue;
      EXPECT_EQ(value_of(hive + place.key + "\\org.fenu.bridge"), bin_ + "\\" + place.manifest) << place.browser;
    }
    Outcome removed = reg({"uninstall", scope});
    EXPECT_EQ(removed.status, 0) << removed.err;
    for (const Place& place : kPlaces) {
      // All eight places are checked, but within one hive the user and system places name the same
      // key.
      EXPECT_FALSE(key_exists(hive + place.key + "\\org.fenu.bridge")) << place.browser;
    }
  }
  EXPECT_EQ(listing(), "fenu-bridge.exe\nnotes.txt\n");
  // Deepest first, each only once empty.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    // RegDeleteKeyW deletes only keys without subkeys, so going deepest first removes each made
    // key after its children.
    RegDeleteKeyW(hive_of(*it), below(*it).c_str());
  }
  // Every key this test made is gone; keys there beforehand were never in made.
  for (const std::string& path : made) EXPECT_FALSE(key_exists(path)) << path;
}

// A key naming another host's manifest is neither changed nor removed, and neither is another host's file of our
// manifest's name beside the host; a corrupt manifest of ours, a missing one and a value that is no path are ours
// to repair or remove.
TEST_F(RegisterWindows, ForeignManifestsAreLeftAloneAndBrokenOnesRepaired) {
  const std::string k = key("Software\\Chromium\\NativeMessagingHosts", "user");
  const std::string file = bin_ + "\\org.fenu.bridge.chromium.user.json";
  const std::string other = dir_ + "\\other\\com.example.other.json";
  // A manifest with another name, so the key that points at it counts as another host's.
  const std::string foreign = R"({"name":"com.example.other","path":"C:\\other.exe","type":"stdio"})";
  const std::vector<std::string> install = {"install", "--browser", "chromium", "--extension-id",
                                            kChromeId, "--host",    host_};
  write_file(other, foreign);
  // The Chromium key points at the foreign manifest before either verb runs.
  set_value(k, other);
  const std::string refusal = "fenu-bridge-register: chromium: " + k + " belongs to another host; left alone\n";
  // Install and uninstall both refuse with 2, print nothing to stdout, and leave the key value,
  // the foreign file and the host folder unchanged.
  for (const std::vector<std::string>& args :
       {install, std::vector<std::string>{"uninstall", "--browser", "chromium"}}) {
    SCOPED_TRACE(args[0]);
    Outcome r = reg(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(value_of(k), other);
    EXPECT_EQ(read_file(other), foreign);
    EXPECT_EQ(listing(), "fenu-bridge.exe\nnotes.txt\n");
  }
  Outcome status = reg({"status", "--browser", "chromium"});
  // Status also exits 2 for a foreign registration; the JSON form adds the foreign manifest's
  // name.
  EXPECT_EQ(status.status, 2);
  EXPECT_EQ(status.out, "chromium user invalid " + k + " manifest=" + other + " reason=foreign\n");
  EXPECT_EQ(reg({"status", "--json", "--browser", "chromium"}).out,
            R"({"scope":"user","registrations":[{"browser":"chromium","scope":"user","state":"invalid","key":")" +
                json_path(k) + R"(","manifest":")" + json_path(other) +
                R"(","reason":"foreign","name":"com.example.other"}]}
)");

  // Another host's file where our manifest would go.
  RegDeleteKeyW(HKEY_CURRENT_USER, below(k).c_str());
  // The key is gone but a foreign file sits at our manifest's name: install refuses, creating no
  // key and keeping the file.
  write_file(file, foreign);
  Outcome blocked = reg(install);
  EXPECT_EQ(blocked.status, 2);
  EXPECT_EQ(blocked.err, "fenu-bridge-register: chromium: " + file + " belongs to another host; left alone\n");
  EXPECT_EQ(read_file(file), foreign);
  EXPECT_FALSE(key_exists(k));
  // Removed so the next install finds the path free.
  fs::remove(wide(file));

  ASSERT_EQ(reg(install).status, 0);
  struct Broken {
    const char* what;
    std::function<void()> plant;
    std::string status;  // after "chromium user "
    std::string removed;
  };
  // Three faults of our own install: a truncated manifest, a missing one, and a DWORD default
  // value; for the last two uninstall reports only the key, and in the DWORD case the manifest
  // file stays until the row's final fs::remove.
  const Broken broken[] = {
      {"corrupt", [&] { write_file(file, "{\"name\":\"org.fenu.bridge\","); },
       "invalid " + k + " manifest=" + file + " reason=not_json",
       "removed chromium " + k + "\nremoved manifest " + file},
      {"missing", [&] { fs::remove(wide(file)); },
       "unreadable " + k + " manifest=" + file + " error=No such file or directory", "removed chromium " + k},
      {"not a path", [&] { set_number(k, 7); }, "unreadable " + k + " error=Invalid argument", "removed chromium " + k},
  };
  for (const Broken& row : broken) {
    SCOPED_TRACE(row.what);
    // Each row starts from a good install; after the fault, install must report "installed" rather
    // than "unchanged" and restore both manifest and key value.
    ASSERT_EQ(reg(install).status, 0);
    row.plant();
    Outcome judged = reg({"status", "--browser", "chromium"});
    EXPECT_EQ(judged.status, 2);
    EXPECT_EQ(judged.out, "chromium user " + row.status + "\n");
    Outcome repaired = reg(install);
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(repaired.out, "installed chromium " + k + " manifest=" + file + "\n");
    EXPECT_EQ(read_file(file), chromium_manifest(host_, {kChromeId}));
    EXPECT_EQ(value_of(k), file);
    EXPECT_EQ(reg({"status", "--browser", "chromium"}).status, 0);
    // The same fault again, now removed.
    row.plant();
    Outcome removed = reg({"uninstall", "--browser", "chromium"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, row.removed + "\n");
    EXPECT_FALSE(key_exists(k));
    // std::filesystem::remove returns false without throwing when the file is already gone, as
    // after the corrupt row's uninstall.
    fs::remove(wide(file));
  }
}

// What status makes of the manifest a key names, one row per fault.
TEST_F(RegisterWindows, StatusJudgesEachManifest) {
  const std::string k = key("Software\\Chromium\\NativeMessagingHosts", "user");
  // The manifest lives outside bin_, since only the key names it; each row rewrites it in place.
  const std::string file = dir_ + "\\m.json";
  const std::string origin = "\"chrome-extension://" + kChromeId + "/\"";
  const std::string head = R"({"name":"org.fenu.bridge","type":"stdio","path":")";
  struct Row {
    std::string text;
    std::string verdict;  // after the manifest
  };
  // A plain file, a folder and a missing file are unusable hosts; a Unix path, a bare name and a
  // drive-relative path are bad paths; an empty allowed_origins and Firefox's allowed_extensions
  // in a Chromium manifest are bad allowed lists.
  const Row rows[] = {
      {head + json_path(host_) + R"(","allowed_origins":[)" + origin + "]}",
       "valid host=" + host_ + " ids=" + kChromeId},
      {head + json_path(plain_file_) + R"(","allowed_origins":[)" + origin + "]}", "host_unusable host=" + plain_file_},
      {head + json_path(bin_) + R"(","allowed_origins":[)" + origin + "]}", "host_unusable host=" + bin_},
      {head + json_path(bin_ + "\\missing.exe") + R"(","allowed_origins":[)" + origin + "]}",
       "host_unusable host=" + bin_ + "\\missing.exe"},
      {"", "invalid reason=not_json"},
      {"[]", "invalid reason=not_object"},
      {R"({"name":7})", "invalid reason=bad_name"},
      {R"({"name":"org.fenu.bridge","type":"stdin"})", "invalid reason=bad_type"},
      {head + R"(/usr/bin/fenu-bridge","allowed_origins":[)" + origin + "]}", "invalid reason=bad_path"},
      {head + R"(fenu-bridge.exe","allowed_origins":[)" + origin + "]}", "invalid reason=bad_path"},
      {head + R"(C:fenu-bridge.exe","allowed_origins":[)" + origin + "]}", "invalid reason=bad_path"},
      {head + json_path(host_) + R"(","allowed_origins":[]})", "invalid reason=bad_allowed"},
      {head + json_path(host_) + R"(","allowed_extensions":[")" + kFirefoxId + "\"]}", "invalid reason=bad_allowed"},
  };
  set_value(k, file);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    write_file(file, row.text);
    Outcome r = reg({"status", "--browser", "chromium"});
    // Only a verdict beginning with "valid" exits 0, and "invalid" does not begin so; the first
    // word is the state and the rest follows manifest=, e.g. "host_unusable host=X" gives
    // "chromium user host_unusable K manifest=F host=X".
    EXPECT_EQ(r.status, row.verdict.rfind("valid", 0) == 0 ? 0 : 2);
    const std::string state = row.verdict.substr(0, row.verdict.find(' '));
    EXPECT_EQ(r.out,
              "chromium user " + state + " " + k + " manifest=" + file + row.verdict.substr(state.size()) + "\n");
  }
}

// Refused before anything is written: exit 1 (usage) or 2 (a host that is no program), no key, no file.
TEST_F(RegisterWindows, RefusalsWriteNothing) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string first_line;
    const char* root = nullptr;  // FENU_REGISTER_ROOT for the row
  };
  const std::string p = "fenu-bridge-register: ";
  const std::string brave = p + "this browser has no registry key we can register on Windows: brave";
  // Brave has no Windows key under any verb or scope; relative, root-relative and drive-relative
  // hosts are usage errors (1), absolute paths that are no executable file exit 2, and the last
  // two rows set a root with a leading or trailing backslash.
  const Row rows[] = {
      {{"install", "--extension-id", kChromeId, "--browser", "brave", "--host", host_}, 1, brave},
      {{"install", "--system", "--extension-id", kChromeId, "--browser", "brave", "--host", host_}, 1, brave},
      {{"uninstall", "--browser", "brave"}, 1, brave},
      {{"status", "--browser", "chrome", "brave"}, 1, brave},
      {{"install", "--extension-id", kChromeId, "--host", "bin\\fenu-bridge.exe"},
       1,
       p + "--host must be an absolute path: bin\\fenu-bridge.exe"},
      {{"install", "--extension-id", kChromeId, "--host", "\\bin\\fenu-bridge.exe"},
       1,
       p + "--host must be an absolute path: \\bin\\fenu-bridge.exe"},
      {{"install", "--extension-id", kChromeId, "--host", "C:fenu-bridge.exe"},
       1,
       p + "--host must be an absolute path: C:fenu-bridge.exe"},
      {{"install", "--extension-id", kChromeId, "--host", plain_file_},
       2,
       p + plain_file_ + " is not an executable file; give --host PATH"},
      {{"install", "--extension-id", kChromeId, "--host", bin_},
       2,
       p + bin_ + " is not an executable file; give --host PATH"},
      {{"install", "--extension-id", kChromeId, "--host", bin_ + "\\missing.exe"},
       2,
       p + bin_ + "\\missing.exe is not an executable file; give --host PATH"},
      {{"install", "--extension-id", "abc", "--host", host_}, 1, p + "malformed extension id (32 letters a-p): abc"},
      {{"status", "--user", "--system"}, 1, p + "--user and --system exclude each other"},
      {{"status"},
       1,
       p + "FENU_REGISTER_ROOT must be a key path below the hive (no leading or trailing backslash)",
       "\\Software"},
      {{"status"},
       1,
       p + "FENU_REGISTER_ROOT must be a key path below the hive (no leading or trailing backslash)",
       "Software\\"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first_line);
    if (row.root) _putenv_s("FENU_REGISTER_ROOT", row.root);
    Outcome r = reg(row.args);
    // Restored right after the run, before any check, so a failed expectation cannot leave the bad
    // root for later rows.
    _putenv_s("FENU_REGISTER_ROOT", root_.c_str());
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, "");
    // Only stderr's first line is compared; usage errors also print a help text whose exit-status
    // line is checked below.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), row.first_line);
    if (row.status == 1) {
      EXPECT_NE(r.err.find("Exit status: 0 done; 1 usage"), std::string::npos);
    }
    // No key and an unchanged folder: a refusal writes nothing.
    EXPECT_EQ(keys(), "");
    EXPECT_EQ(listing(), "fenu-bridge.exe\nnotes.txt\n");
  }
}

// Without --host the host is the fenu-bridge.exe beside the running program, and its manifest goes beside it.
TEST_F(RegisterWindows, HostDefaultsToTheProgramsNeighbour) {
  wchar_t self[MAX_PATH + 1];
  // The tool runs inside this test program, so the running program is the test executable and the
  // default host sits in its folder.
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH + 1), 0u);
  const std::string folder = utf8(fs::path(self).parent_path().wstring());
  const std::string file = folder + "\\org.fenu.bridge.firefox.user.json";
  const std::string k = key("Software\\Mozilla\\NativeMessagingHosts", "user");
  // The manifest must not exist beforehand: this test writes into the executable's folder, not
  // dir_, and only its uninstall cleans up.
  ASSERT_FALSE(fs::exists(wide(file)));
  // Only --firefox-id is given, so Firefox is the one browser registered.
  Outcome r = reg({"install", "--firefox-id", kFirefoxId});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed firefox " + k + " manifest=" + file + "\n");
  EXPECT_EQ(read_file(file), firefox_manifest(folder + "\\fenu-bridge.exe", {kFirefoxId}));
  Outcome removed = reg({"uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(wide(file)));
}

// Each verb under an allocation sweep: a refused run ends in 2 and leaves no temporary file; the complete run gives
// the exact keys, files and output.
TEST_F(RegisterWindows, EveryVerbFailsCleanlyWhenMemoryRunsOut) {
  const std::vector<std::string> install = {"install",  "--extension-id", kChromeId, "--firefox-id",
                                            kFirefoxId, "--host",         host_};
  // Unbudgeted runs record the keys, files and JSON status a complete run must give.
  ASSERT_EQ(reg(install).status, 0);
  const std::string installed_keys = keys();
  const std::string installed_files = listing();
  const std::string status = reg({"status", "--json"}).out;
  ASSERT_EQ(reg({"uninstall"}).status, 0);
  const std::string uninstalled_keys = keys();

  struct Verb {
    const char* name;
    std::vector<std::string> args;
    bool start_installed;
    std::string keys_after, files_after;
  };
  const Verb verbs[] = {
      {"install", install, false, installed_keys, installed_files},
      {"install again", install, true, installed_keys, installed_files},
      {"status", {"status", "--json"}, true, installed_keys, installed_files},
      {"uninstall", {"uninstall"}, true, uninstalled_keys, "fenu-bridge.exe\nnotes.txt\n"},
  };
  for (const Verb& verb : verbs) {
    SCOPED_TRACE(verb.name);
    int refused = alloc_sweep([&] {
      {
        // Set up without a budget: only the verb itself is swept.
        int budget = we_alloc_budget.load();
        we_alloc_fail_after(-1);
        // Every run starts from the same state: uninstalled, then installed when the verb expects
        // it.
        EXPECT_EQ(reg({"uninstall"}).status, 0);
        if (verb.start_installed) {
          EXPECT_EQ(reg(install).status, 0);
        }
        // The saved budget is put back only now, so the setup runs above are never refused.
        we_alloc_fail_after(budget);
      }
      // The checks below allocate nothing through we_malloc, so the sweep's count of refusals stays the verb's.
      Outcome r = reg(verb.args);
      if (r.status == 0) {
        EXPECT_EQ(keys(), verb.keys_after);
        EXPECT_EQ(listing(), verb.files_after);
        if (verb.args[0] == "status") {
          EXPECT_EQ(r.out, status);
        }
      } else {
        // A failed run must be a refusal, exit 2; its stderr is printed otherwise.
        EXPECT_EQ(r.status, WE_REGISTER_REFUSED) << r.err;
        for (const auto& entry : fs::directory_iterator(wide(bin_))) {
          // No name in the host's folder may start with a dot, so no temporary file is left after
          // a refusal.
          EXPECT_NE(entry.path().filename().wstring()[0], L'.') << utf8(entry.path().wstring());
        }
      }
      return r.status == 0;
    });
    // At least one budget must have made the verb fail.
    EXPECT_GT(refused, 0);
  }
}

}  // namespace
