/*
 * Builds the exact manifest bytes a test expects: one compact JSON line with the host name,
 * description, path and allowed list. chromium_manifest and firefox_manifest differ only in the
 * list key and in how each id is quoted.
 */
#pragma once
// The manifests fenu-bridge-register writes, byte for byte, for the register tests of both platforms.

#include <string>
#include <vector>

// JSON's escaping of a path (Windows paths carry backslashes).
inline std::string json_path(const std::string& path) {
  // Doubles each backslash and nothing else, so C:\a\b.exe becomes C:\\a\\b.exe.
  std::string out;
  for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

inline const std::string kManifestDescription = "fenu-bridge: smart cards in PC/SC readers for the browser extension";

inline std::string manifest_text(const std::string& path, const std::string& allowed_key, const std::string& allowed) {
  return R"({"name":"org.fenu.bridge","description":")" + kManifestDescription + R"(","path":")" + json_path(path) +
         R"(","type":"stdio",")" + allowed_key + R"(":[)" + allowed + "]}\n";
}

inline std::string chromium_manifest(const std::string& path, const std::vector<std::string>& ids) {
  std::string list;
  // Ids are joined by commas with no spaces, and an empty id list gives [].
  for (const auto& id : ids) list += (list.empty() ? "" : ",") + ("\"chrome-extension://" + id + "/\"");
  return manifest_text(path, "allowed_origins", list);
}

inline std::string firefox_manifest(const std::string& path, const std::vector<std::string>& ids) {
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ",") + ("\"" + id + "\"");
  return manifest_text(path, "allowed_extensions", list);
}
