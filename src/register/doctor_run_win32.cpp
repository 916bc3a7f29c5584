// The doctor's processes on Windows: the host started with CreateProcessW on anonymous pipes, as a browser starts
// it, inside a job object that takes everything it started when the doctor kills it; the bounded check in a thread
// that is left to the process's end when it does not come back.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/alloc.h"
#include "foundation/scope.h"
#include "register/doctor_run.h"

// Chromium passes the handle of the window that started the host after the origin; the doctor has none.
const char* const we_doctor_chromium_extra = "--parent-window=0";

const we_doctor_wording we_doctor_platform_wording = {
    "the Smart Card service, SCardSvr",
    "credential manager",
    "run as the user who runs the browser, in that user's desktop session",
    "run as the user who runs the browser, in that user's desktop session",
    "the Credential Manager does not answer",
    "reachable",
    "check the Credential Manager",
};

namespace {

// UTF-8 to UTF-16 in a we_malloc block; null when the text is no UTF-8 or memory runs out.
wchar_t* widen(const char* text) {
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (units <= 0) return nullptr;
  auto* wide = static_cast<wchar_t*>(we_calloc(static_cast<size_t>(units), sizeof(wchar_t)));
  if (!wide) return nullptr;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, units) != units) {
    we_free(wide);
    return nullptr;
  }
  return wide;
}

// The command line the C runtime's parser splits back into argv: an argument with a blank or a quote is quoted,
// and backslashes are doubled only before a quote. A we_malloc block; null when memory runs out.
wchar_t* command_line(const char* const* argv) {
  size_t room = 1;
  for (size_t i = 0; argv[i]; ++i) room += 2 * strlen(argv[i]) + 3;
  auto* line = static_cast<wchar_t*>(we_calloc(room, sizeof(wchar_t)));
  if (!line) return nullptr;
  size_t at = 0;
  for (size_t i = 0; argv[i]; ++i) {
    wchar_t* wide = widen(argv[i]);
    if (!wide) {
      we_free(line);
      return nullptr;
    }
    if (i) line[at++] = L' ';
    bool plain = wide[0] != L'\0' && !wcspbrk(wide, L" \t\n\v\"");
    if (plain) {
      for (const wchar_t* c = wide; *c; ++c) line[at++] = *c;
    } else {
      line[at++] = L'"';
      size_t backslashes = 0;
      for (const wchar_t* c = wide; *c; ++c) {
        if (*c == L'\\') {
          ++backslashes;
          continue;
        }
        if (*c == L'"') backslashes = backslashes * 2 + 1;
        for (; backslashes; --backslashes) line[at++] = L'\\';
        line[at++] = *c;
      }
      for (backslashes *= 2; backslashes; --backslashes) line[at++] = L'\\';
      line[at++] = L'"';
    }
    we_free(wide);
  }
  line[at] = L'\0';
  return line;
}

void close_handle(HANDLE* handle) {
  if (*handle) CloseHandle(*handle);
  *handle = nullptr;
}

struct Reader {
  HANDLE pipe;
  we_doctor_capture* capture;
};

// Reads the pipe to its end into the capture, keeping what fits.
DWORD WINAPI read_all(void* argument) {
  auto* reader = static_cast<Reader*>(argument);
  we_doctor_capture* capture = reader->capture;
  uint8_t scratch[4096];
  DWORD got = 0;
  while (ReadFile(reader->pipe, scratch, sizeof scratch, &got, nullptr) && got > 0) {
    size_t room = capture->capacity - capture->length;
    size_t take = got < room ? got : room;
    memcpy(capture->data + capture->length, scratch, take);
    capture->length += take;
    if (take < got) capture->overflow = true;
  }
  return 0;
}

const char* error_text(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "file not found";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_BAD_EXE_FORMAT:
      return "not a valid program";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "out of memory";
    default:
      return nullptr;
  }
}

void start_failed(we_doctor_host_run* run, DWORD error) {
  const char* text = error_text(error);
  if (text) {
    snprintf(run->start_error, sizeof run->start_error, "%s (Windows error %lu)", text,
             static_cast<unsigned long>(error));
  } else {
    snprintf(run->start_error, sizeof run->start_error, "Windows error %lu", static_cast<unsigned long>(error));
  }
}

int64_t now_ms() {
  return static_cast<int64_t>(GetTickCount64());
}

DWORD left_of(int64_t deadline) {
  int64_t left = deadline - now_ms();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

}  // namespace

void we_doctor_run_host(const char* const* argv, const uint8_t* request, size_t request_length, int64_t deadline_ms,
                        we_doctor_host_run* run) {
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, log_read = nullptr,
         log_write = nullptr, job = nullptr;
  wchar_t* application = nullptr;
  wchar_t* line = nullptr;
  wchar_t* folder = nullptr;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  auto cleanup = we_scope_exit([&] {
    for (HANDLE* h : {&in_read, &in_write, &out_read, &out_write, &log_read, &log_write, &job}) close_handle(h);
    if (attributes) DeleteProcThreadAttributeList(attributes);
    we_free(attributes);
    we_free(folder);
    we_free(line);
    we_free(application);
  });
  application = widen(argv[0]);
  line = command_line(argv);
  folder = widen(argv[0]);
  if (!application || !line || !folder) {
    snprintf(run->start_error, sizeof run->start_error, "out of memory, or a path that is no UTF-8");
    return;
  }
  wchar_t* separator = wcsrchr(folder, L'\\');
  wchar_t* slash = wcsrchr(folder, L'/');
  if (slash > separator) separator = slash;
  // The folder keeps its separator when it is a drive's root ("C:\").
  if (separator) separator[separator - folder == 2 ? 1 : 0] = L'\0';

  // The pipes are made inheritable only at the child's ends, and the child inherits those three alone.
  if (!CreatePipe(&in_read, &in_write, nullptr, 65536) || !CreatePipe(&out_read, &out_write, nullptr, 65536) ||
      !CreatePipe(&log_read, &log_write, nullptr, 65536)) {
    start_failed(run, GetLastError());
    return;
  }
  HANDLE inherited[3] = {in_read, out_write, log_write};
  for (HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SIZE_T attributes_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
  attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(we_malloc(attributes_size));
  if (!attributes) {
    start_failed(run, ERROR_NOT_ENOUGH_MEMORY);
    return;
  }
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributes_size)) {
    we_free(attributes);
    attributes = nullptr;
    start_failed(run, GetLastError());
    return;
  }
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    start_failed(run, GetLastError());
    return;
  }
  // Closing the job kills whatever is still in it: the host and anything it started.
  job = CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) close_handle(&job);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_read;
  startup.StartupInfo.hStdOutput = out_write;
  startup.StartupInfo.hStdError = log_write;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  int64_t deadline = now_ms() + deadline_ms;
  if (!CreateProcessW(application, line, nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, folder,
                      &startup.StartupInfo, &process)) {
    start_failed(run, GetLastError());
    return;
  }
  // Put in the job before it runs, so nothing it starts escapes; without a job only the host itself is killed.
  if (job && !AssignProcessToJobObject(job, process.hProcess)) close_handle(&job);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  run->started = true;
  close_handle(&in_read);
  close_handle(&out_write);
  close_handle(&log_write);

  Reader readers[2] = {{out_read, &run->out}, {log_read, &run->log}};
  HANDLE threads[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) threads[i] = CreateThread(nullptr, 0, read_all, &readers[i], 0, nullptr);
  // Without a reader the pipe stays unread: the host may block on it and is then killed at the deadline.
  DWORD put = 0;
  if (request_length) (void)WriteFile(in_write, request, static_cast<DWORD>(request_length), &put, nullptr);
  close_handle(&in_write);

  bool exited = WaitForSingleObject(process.hProcess, left_of(deadline)) == WAIT_OBJECT_0;
  bool drained = exited;
  for (HANDLE thread : threads) {
    if (thread && drained) drained = WaitForSingleObject(thread, left_of(deadline)) == WAIT_OBJECT_0;
  }
  // Not exited, or exited while something it started still holds the pipes: all of it is killed.
  if (!exited || !drained || !threads[0] || !threads[1]) {
    run->timed_out = !exited || !drained;
    if (job) TerminateJobObject(job, 1);
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  for (HANDLE thread : threads) {
    if (!thread) continue;
    // The pipes' writers are dead now; a read that still waits is cancelled before the captures go away.
    if (WaitForSingleObject(thread, 2000) != WAIT_OBJECT_0) {
      CancelSynchronousIo(thread);
      WaitForSingleObject(thread, INFINITE);
    }
    CloseHandle(thread);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  // An unhandled exception ends a process with its status code (0xC0000005 for an access violation).
  if ((code & 0xF0000000u) == 0xC0000000u) {
    run->crashed = true;
    snprintf(run->crash, sizeof run->crash, "exception 0x%08lX", static_cast<unsigned long>(code));
  } else {
    run->exit_code = static_cast<int>(code);
  }
}

namespace {

// Shared by the caller and the thread; the last one to let go frees it, so a thread left running never writes
// into memory the caller has freed.
struct Bounded {
  volatile LONG holders;
  void (*check)(void* context, void* result);
  void* context;
  size_t size;
  alignas(16) uint8_t block[1];
};

void let_go(Bounded* bounded) {
  if (InterlockedDecrement(&bounded->holders) == 0) we_free(bounded);
}

DWORD WINAPI run_check(void* argument) {
  auto* bounded = static_cast<Bounded*>(argument);
  bounded->check(bounded->context, bounded->block);
  let_go(bounded);
  return 0;
}

}  // namespace

// A thread is enough on Windows: WinSCard calls end with the process, and nothing of the caller's is shared but
// context, which the caller leaves alone after a time-out.
int we_doctor_run_bounded(void (*check)(void* context, void* result), void* context, void* result, size_t size,
                          int64_t deadline_ms, char* error, size_t error_size) {
  auto* bounded = static_cast<Bounded*>(we_malloc(offsetof(Bounded, block) + size));
  if (!bounded) {
    snprintf(error, error_size, "out of memory");
    return WE_DOCTOR_BOUNDED_NOT_STARTED;
  }
  bounded->holders = 2;
  bounded->check = check;
  bounded->context = context;
  bounded->size = size;
  memcpy(bounded->block, result, size);
  HANDLE thread = CreateThread(nullptr, 0, run_check, bounded, 0, nullptr);
  if (!thread) {
    snprintf(error, error_size, "Windows error %lu", static_cast<unsigned long>(GetLastError()));
    we_free(bounded);
    return WE_DOCTOR_BOUNDED_NOT_STARTED;
  }
  bool done = WaitForSingleObject(thread, static_cast<DWORD>(deadline_ms)) == WAIT_OBJECT_0;
  CloseHandle(thread);
  if (done) memcpy(result, bounded->block, size);
  let_go(bounded);
  return done ? WE_DOCTOR_BOUNDED_DONE : WE_DOCTOR_BOUNDED_TIMED_OUT;
}

bool we_doctor_utc(time_t seconds, struct tm* out) {
  return gmtime_s(out, &seconds) == 0;
}
