/*
 * Runs one program on Windows with its standard streams on anonymous pipes, giving the same
 * results as the POSIX run_process. The environment block and command line are built as UTF-16,
 * and the pipes and CreateProcessW are set up under spawn_lock. One thread then feeds input while
 * two threads drain output, so a child that fills an output pipe before reading all its input
 * cannot deadlock against the parent. The wait on the process applies the timeout, and the threads
 * finish as their pipes close.
 */
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/process.h"
#include "support/win32_command_line.h"

// The child gets real anonymous pipes, as a browser gives a native host on Windows.

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // The first call sizes the result and the second fills it, with the text taken as UTF-8.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
}

std::wstring environment_block(const ProcessOptions& options) {
  std::wstring block;
  wchar_t* current = GetEnvironmentStringsW();
  for (const wchar_t* e = current; e && *e; e += wcslen(e) + 1) {
    std::wstring entry(e);
    // Entries such as "=C:=C:\" keep the current folder of each drive; they are never dropped.
    size_t equals = entry.find(L'=', 1);
    std::string name = narrow(entry.substr(0, equals));
    bool dropped = false;
    // Names compare without regard to case, as Windows environment names do.
    for (const auto& u : options.unset) dropped |= (_stricmp(u.c_str(), name.c_str()) == 0);
    for (const auto& o : options.env) dropped |= (_stricmp(o.substr(0, o.find('=')).c_str(), name.c_str()) == 0);
    if (!dropped) {
      block += entry;
      block += L'\0';
    }
  }
  if (current) FreeEnvironmentStringsW(current);
  for (const auto& o : options.env) {
    block += widen(o);
    block += L'\0';
  }
  // The block ends with an extra zero after the last entry's own terminator.
  block += L'\0';
  return block;
}

// Handles made inheritable for one child must not leak into a child another thread starts meanwhile.
std::mutex spawn_lock;

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

bool make_pipe(Pipe* pipe, bool child_reads) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  if (!CreatePipe(&pipe->read, &pipe->write, &attributes, 65536)) return false;
  HANDLE ours = child_reads ? pipe->write : pipe->read;
  // Both ends are created inheritable, and then the parent's end is made private. Otherwise the
  // child could hold it too and, for instance, keep its own input from ever reaching end of
  // stream.
  SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  return true;
}

void close_handle(HANDLE* handle) {
  if (*handle) CloseHandle(*handle);
  *handle = nullptr;
}

void drain(HANDLE handle, std::string* into) {
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) into->append(buffer, got);
}

bool closed_at_start(const ProcessOptions& options, int descriptor) {
  for (int d : options.closed)
    if (d == descriptor) return true;
  return false;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  // With no program to run, status stays -1.
  if (argv.empty()) return result;
  std::wstring line;
  for (const std::string& argument : argv) append_quoted(&line, widen(argument));
  std::wstring application = widen(argv[0]);
  std::wstring environment = environment_block(options);

  Pipe in, out, err;
  PROCESS_INFORMATION process{};
  {
    std::lock_guard<std::mutex> guard(spawn_lock);
    if (!make_pipe(&in, true) || !make_pipe(&out, false) || !make_pipe(&err, false)) return result;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // A descriptor listed in closed starts as a null handle.
    startup.hStdInput = closed_at_start(options, 0) ? nullptr : in.read;
    startup.hStdOutput = closed_at_start(options, 1) ? nullptr : out.write;
    startup.hStdError = closed_at_start(options, 2) ? nullptr : err.write;
    BOOL started =
        CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr, &startup, &process);
    // The parent drops the child's ends at once, so the child holds the only write ends of the
    // output pipes and the drains finish when the child closes them.
    close_handle(&in.read);
    close_handle(&out.write);
    close_handle(&err.write);
    if (!started) {
      close_handle(&in.write);
      close_handle(&out.read);
      close_handle(&err.read);
      return result;
    }
  }
  CloseHandle(process.hThread);

  // Writes in pieces of at most 65536 bytes and stops when the child stops reading. Closing the
  // handle gives the child end of stream, immediately when input is empty.
  std::thread feeder([handle = in.write, &options] {
    size_t done = 0;
    while (done < options.input.size()) {
      DWORD put = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(options.input.size() - done, 65536));
      if (!WriteFile(handle, options.input.data() + done, chunk, &put, nullptr) || put == 0) break;
      done += put;
    }
    CloseHandle(handle);
  });
  std::thread out_reader(drain, out.read, &result.out);
  std::thread err_reader(drain, err.read, &result.err);

  bool killed = WaitForSingleObject(process.hProcess, static_cast<DWORD>(options.timeout_ms)) != WAIT_OBJECT_0;
  if (killed) {
    // Exit code 137 and status 128 + 9 match what the POSIX version reports for its SIGKILL.
    TerminateProcess(process.hProcess, 137);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  feeder.join();
  out_reader.join();
  err_reader.join();
  CloseHandle(out.read);
  CloseHandle(err.read);
  result.status = killed ? 128 + 9 : static_cast<int>(code);
  return result;
}

std::string program_path(const std::string& name) {
  // Programs are built beside the test programs; a Linux path would mean nothing to the child.
  if (const char* dir = std::getenv("FENU_BIN_DIR")) return std::string(dir) + "\\" + name + ".exe";
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path.resize(path.find_last_of(L"\\/") + 1);
  return narrow(path) + name + ".exe";
}
