// The child the relay's tests run: it reports on standard error what its standard streams did.
//
//   relay-child echo CODE   copies input to output, flushing after every write as the host does; at the end of
//                           its input it reports how the input ended and exits with CODE; when a write or a flush
//                           fails it reports that and exits with 3
//   relay-child args        writes each of its arguments, as UTF-8, on a line of its own
#include <windows.h>
// These need the types of windows.h first.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void report(const char* text) {
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
}

void report_error(const char* what) {
  fprintf(stderr, "%s: error %lu\n", what, GetLastError());
  fflush(stderr);
}

bool write_all(HANDLE to, const char* data, DWORD size) {
  while (size > 0) {
    DWORD wrote = 0;
    if (!WriteFile(to, data, size, &wrote, nullptr)) return false;
    data += wrote;
    size -= wrote;
  }
  return true;
}

int echo(int code) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  static char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr)) {
      report_error("read");
      return code;
    }
    if (got == 0) {
      // How a Linux pipe under Wine reports its end; a Win32 pipe fails the read instead.
      report("read: 0 bytes");
      return code;
    }
    if (!write_all(out, buffer, got)) {
      report_error("write");
      return 3;
    }
    if (!FlushFileBuffers(out)) {
      report_error("flush");
      return 3;
    }
  }
}

int args(int argc, wchar_t** argv) {
  std::string text;
  for (int k = 1; k < argc; ++k) {
    int size = WideCharToMultiByte(CP_UTF8, 0, argv[k], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[k], -1, arg.data(), size, nullptr, nullptr);
    arg.resize(static_cast<size_t>(size) - 1);
    text += arg + "\n";
  }
  return write_all(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size())) ? 0 : 3;
}

}  // namespace

int main() {
  // Reports end in LF, as the Linux side compares them.
  _setmode(_fileno(stderr), _O_BINARY);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv != nullptr && argc == 3 && wcscmp(argv[1], L"echo") == 0) return echo(_wtoi(argv[2]));
  if (argv != nullptr && argc >= 2 && wcscmp(argv[1], L"args") == 0) return args(argc - 1, argv + 1);
  report("usage: relay-child echo CODE | relay-child args [ARGS...]");
  return 2;
}
