#pragma once
// The texts of the transmit path as tests write and expect them: bundles of one-field commands, prompts and error
// replies exactly as the host sends them.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string error_reply(const std::string& id, const std::string& code, const std::string& message,
                               const std::string& detail = "") {
  std::string out = R"({"i":")" + id + R"(","error":{"code":")" + code + R"(","message":")" + message + "\"";
  if (!detail.empty()) out += R"(,"detail":)" + detail;
  return out + "}}";
}

inline std::string prompt(const std::string& id) {
  return R"({"i":")" + id + R"(","d":"DEADBEEF","p":{"key":"RequireFingerPrint","type":"message"}})";
}

// One bundle command whose plan takes `length` bytes from the start of the answer as "v".
inline std::string command(const std::string& apdu, bool fingerprint = false, int timeout_ms = 30000, int length = 2) {
  return R"({"Name":"c","Apdu":")" + apdu + R"(","RequireFingerPrint":)" + (fingerprint ? "1" : "0") +
         R"(,"Timeout":)" + std::to_string(timeout_ms) +
         R"(,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"v","FP":"0","FL":")" +
         std::to_string(length) + R"("}]}})";
}

inline std::string bundle(const std::vector<std::string>& commands) {
  std::string out = "[";
  for (size_t k = 0; k < commands.size(); ++k) out += (k ? "," : "") + commands[k];
  return out + "]";
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
