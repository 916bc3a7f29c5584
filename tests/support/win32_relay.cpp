// win32-relay: runs a program with real Win32 anonymous pipes as its standard input and output, and copies the
// relay's own standard input to the child and the child's output to the relay's standard output.
//
//   win32-relay CHILD.exe [ARGS...]
//
// Under Wine a program whose standard streams are Linux pipes sees them differently from Windows: end of input is
// a successful read of 0 bytes, FlushFileBuffers fails and CancelSynchronousIo does not end a blocked read. Behind
// this relay the child meets the pipes a browser gives a native-messaging host on Windows:
// - when the relay's input ends, the child's input pipe is closed (the child's read fails with ERROR_BROKEN_PIPE);
// - when the relay's output fails (its reader went away), the read end of the child's output pipe is closed, so the
//   child's next write fails as it would towards a browser that closed the port;
// - the child's standard error is the relay's own, unchanged;
// - the relay exits with the child's exit code.
#include <windows.h>
// These need the types of windows.h first.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "support/win32_command_line.h"

namespace {

bool write_all(HANDLE to, const char* data, DWORD size) {
  while (size > 0) {
    DWORD wrote = 0;
    if (!WriteFile(to, data, size, &wrote, nullptr)) return false;
    data += wrote;
    size -= wrote;
  }
  return true;
}

struct Copy {
  HANDLE from;
  HANDLE to;
  bool close_from_on_write_failure;  // output direction: the child's writes must fail once ours do
  HANDLE done;                       // set when the copy has ended
};

DWORD WINAPI copy_thread(void* arg) {
  Copy* copy = static_cast<Copy*>(arg);
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    // A failed read and a read of 0 bytes both end the stream: a Linux pipe under Wine reports its end the second
    // way, a Win32 pipe the first.
    if (!ReadFile(copy->from, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    if (!write_all(copy->to, buffer, got)) {
      if (copy->close_from_on_write_failure) {
        CloseHandle(copy->from);
        copy->from = nullptr;
      }
      break;
    }
  }
  if (!copy->close_from_on_write_failure) {
    // Input: the child's pipe is closed so that it sees the end.
    CloseHandle(copy->to);
    copy->to = nullptr;
  }
  // The thread never returns: under Wine a thread that ends while the main thread is in ExitProcess can end the
  // process with the thread's code (0) instead of the child's. The relay's exit ends it.
  SetEvent(copy->done);
  Sleep(INFINITE);
  return 0;
}

HANDLE inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

int fail(const char* what) {
  fprintf(stderr, "win32-relay: %s: error %lu\n", what, GetLastError());
  return 127;
}

}  // namespace

int main() {
  _setmode(_fileno(stderr), _O_BINARY);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) {
    fprintf(stderr, "usage: win32-relay CHILD.exe [ARGS...]\n");
    return 2;
  }
  std::wstring line;
  for (int k = 1; k < argc; ++k) append_quoted(&line, argv[k]);

  // Only the child's ends are inheritable: a relay-side end inherited by the child would keep its pipe open.
  HANDLE child_in = nullptr, to_child = nullptr, from_child = nullptr, child_out = nullptr;
  if (!CreatePipe(&child_in, &to_child, nullptr, 0) || !CreatePipe(&from_child, &child_out, nullptr, 0)) {
    return fail("CreatePipe");
  }
  if (!SetHandleInformation(child_in, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
      !SetHandleInformation(child_out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return fail("SetHandleInformation");
  }
  HANDLE child_err = inheritable(GetStdHandle(STD_ERROR_HANDLE));
  // The relay's own input and output stay with the relay: a child holding them would keep them open after the
  // relay closed its side.
  SetHandleInformation(GetStdHandle(STD_INPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(GetStdHandle(STD_OUTPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = child_err;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::string name;
    for (const wchar_t* c = argv[1]; *c; ++c) name += static_cast<char>(*c < 128 ? *c : '?');
    fprintf(stderr, "win32-relay: cannot start %s: error %lu\n", name.c_str(), GetLastError());
    return 127;
  }
  // The relay's copies of the child's ends go, or the child's exit would never end the output pipe.
  CloseHandle(process.hThread);
  CloseHandle(child_in);
  CloseHandle(child_out);
  if (child_err != nullptr) CloseHandle(child_err);

  static Copy input{GetStdHandle(STD_INPUT_HANDLE), to_child, false, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  static Copy output{from_child, GetStdHandle(STD_OUTPUT_HANDLE), true, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE input_thread = input.done == nullptr || output.done == nullptr
                            ? nullptr
                            : CreateThread(nullptr, 0, copy_thread, &input, 0, nullptr);
  HANDLE output_thread = input_thread == nullptr ? nullptr : CreateThread(nullptr, 0, copy_thread, &output, 0, nullptr);
  if (input_thread == nullptr || output_thread == nullptr) {
    TerminateProcess(process.hProcess, 127);
    return fail("CreateThread");
  }

  WaitForSingleObject(process.hProcess, INFINITE);
  // Everything the child wrote is passed on before the relay ends; the input thread may stay blocked in a read
  // of the relay's own input, which ending the process interrupts.
  WaitForSingleObject(output.done, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  ExitProcess(code);
}
