// A stand-in for fenu-bridge.exe in the doctor's Windows tests (the real host needs a PC/SC service to start,
// which Wine 8 lacks). FENU_TEST_HOST_MODE picks what it does with the doctor's version request:
//   answer  read one frame and answer it as the host does, then exit 0 at the end of its input
//   silent  read the frame, start a copy of itself that waits too, and never answer
//   crash   die of an unhandled access violation
//   stderr  write an error event to its log and exit 3, as the host does without a PC/SC service
// It writes its arguments and working folder, one per line, to FENU_TEST_HOST_RECORD when that is set, and a
// waiting copy writes its process id to FENU_TEST_HOST_CHILD.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/version.h"

namespace {

bool read_exactly(uint8_t* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    DWORD n = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer + got, static_cast<DWORD>(length - got), &n, nullptr) ||
        n == 0) {
      return false;
    }
    got += n;
  }
  return true;
}

std::string read_frame() {
  uint8_t header[4];
  if (!read_exactly(header, 4)) return "";
  uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
  std::string body(length, '\0');
  if (!read_exactly(reinterpret_cast<uint8_t*>(body.data()), length)) return "";
  return body;
}

void write_out(const std::string& text) {
  DWORD put = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
}

LONG WINAPI end_quietly(EXCEPTION_POINTERS*) {
  // The process ends with the exception's code, as on Windows without a debugger.
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("FENU_TEST_HOST_MODE");
  std::string chosen = mode ? mode : "answer";
  if (const char* record = std::getenv("FENU_TEST_HOST_RECORD")) {
    if (FILE* file = std::fopen(record, "wb")) {
      for (int i = 1; i < argc; ++i) std::fprintf(file, "%s\n", argv[i]);
      char folder[MAX_PATH];
      DWORD n = GetCurrentDirectoryA(MAX_PATH, folder);
      std::fprintf(file, "cwd=%.*s\n", static_cast<int>(n), folder);
      std::fclose(file);
    }
  }
  if (chosen == "waiting child") {
    if (const char* path = std::getenv("FENU_TEST_HOST_CHILD")) {
      if (FILE* file = std::fopen(path, "wb")) {
        std::fprintf(file, "%lu", static_cast<unsigned long>(GetCurrentProcessId()));
        std::fclose(file);
      }
    }
    Sleep(INFINITE);
  }
  std::string request = read_frame();
  if (chosen == "answer") {
    if (request.find(R"("i":"1.a")") == std::string::npos) return 2;
    std::string reply = std::string(R"({"i":"1.a","verNat":")") + WE_BRIDGE_VERSION + R"(","contractNat":")" +
                        WE_CONTRACT_VERSION + R"(","minimumExtensionForBridge":"1.0.0"})";
    uint32_t length = static_cast<uint32_t>(reply.size());
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (8 * i));
    write_out(frame + reply);
    // The host ends when the browser closes its input.
    while (!read_frame().empty()) {
    }
    return 0;
  }
  if (chosen == "silent") {
    // A copy of itself that holds nothing of ours but waits for ever: the doctor's kill must take it too.
    SetEnvironmentVariableA("FENU_TEST_HOST_MODE", "waiting child");
    SetEnvironmentVariableA("FENU_TEST_HOST_RECORD", nullptr);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    wchar_t line[] = L"child";
    if (CreateProcessW(self, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
    Sleep(INFINITE);
  }
  if (chosen == "crash") {
    SetUnhandledExceptionFilter(end_quietly);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  if (chosen == "stderr") {
    const char line[] = "event=fatal_pcsc_unavailable severity=error code=0x8010001D\n";
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &put, nullptr);
    return 3;
  }
  return 4;
}
