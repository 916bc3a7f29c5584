// Registrations on Windows: browsers look for a registry key named after the host below HKCU or HKLM whose default
// value is the full path of the manifest. The manifests live beside the host, one per browser and scope, so that
// registering one browser (or one scope) with other extensions never changes what another one allows.

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/host_name.h"
#include "foundation/scope.h"
#include "register/registration.h"

namespace {

// By scope: WE_SCOPE_USER, WE_SCOPE_SYSTEM.
constexpr const char* kScopeSuffixes[] = {".user.json", ".system.json"};
// Compared case-insensitively, in we_host_executable, with the text from the last dot of the base
// name. So "Host.EXE" passes, and "host.exe.txt" fails because its last dot starts ".txt".
constexpr const char* kProgramExtensions[] = {".exe", ".com", ".bat", ".cmd"};
constexpr char kUserHive[] = "HKCU\\";
constexpr char kSystemHive[] = "HKLM\\";
// Both prefixes are five characters long, so key + kHiveLength is the subkey that every Reg* call
// below receives, whichever hive the key names.
constexpr size_t kHiveLength = sizeof kUserHive - 1;

// One row of kErrors, which errno_of scans linearly.
struct ErrorRow {
  DWORD error;
  int errno_value;
};

// Win32 errors as the errno values the tool reports, so that both platforms word their failures alike.
constexpr ErrorRow kErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_UNSUPPORTED_TYPE, EINVAL},
    {ERROR_INVALID_NAME, EINVAL},
    {ERROR_BAD_PATHNAME, EINVAL},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_NO_UNICODE_TRANSLATION, EILSEQ},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
};

// Returns the errno of the first matching row. Any Win32 code that is not in kErrors becomes EIO.
int errno_of(DWORD error) {
  for (const ErrorRow& row : kErrors) {
    if (row.error == error) return row.errno_value;
  }
  return EIO;
}

// Both not-found codes mean "absent". For a missing key, value or file, callers return 1 or
// succeed instead of failing.
bool missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The manifest's file name beside the host, e.g. org.fenu.bridge.edge.user.json, in a we_malloc block.
char* manifest_file(const we_browser* browser, int scope) {
  // The stem is the host name, a dot, then the browser's name.
  char* stem = we_registration_join(WE_HOST_NAME, ".", browser->name);
  if (!stem) return nullptr;
  // Only WE_SCOPE_SYSTEM selects the second suffix; any other scope value gets the user suffix.
  char* name = we_registration_join(stem, "", kScopeSuffixes[scope == WE_SCOPE_SYSTEM ? 1 : 0]);
  we_free(stem);
  return name;
}

// UTF-8 to UTF-16 in a we_malloc block; null with errno (EILSEQ, ENOMEM).
wchar_t* widen(const char* text) {
  // With a null buffer and length -1, the call returns the UTF-16 units needed, terminator
  // included: "abc" needs 4. MB_ERR_INVALID_CHARS makes malformed UTF-8 return 0 rather than
  // substitute characters.
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (units <= 0) {
    errno = EILSEQ;
    return nullptr;
  }
  auto* wide = static_cast<wchar_t*>(we_calloc(static_cast<size_t>(units), sizeof(wchar_t)));
  if (!wide) {
    errno = ENOMEM;
    return nullptr;
  }
  // The second call must fill exactly the counted units; any other count is treated as an encoding
  // failure.
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, units) != units) {
    we_free(wide);
    errno = EILSEQ;
    return nullptr;
  }
  return wide;
}

// UTF-16 to UTF-8 in a we_malloc block; null with errno.
char* narrow(const wchar_t* wide) {
  // This counts the bytes needed, terminator included. WC_ERR_INVALID_CHARS makes unpaired
  // surrogates fail rather than be replaced.
  int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) {
    errno = EILSEQ;
    return nullptr;
  }
  auto* text = static_cast<char*>(we_malloc(static_cast<size_t>(bytes)));
  if (!text) {
    errno = ENOMEM;
    return nullptr;
  }
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, text, bytes, nullptr, nullptr) != bytes) {
    we_free(text);
    errno = EILSEQ;
    return nullptr;
  }
  return text;
}

// Paths name the same file when they differ only in ASCII case or in the kind of slash, as NTFS sees them.
bool same_path(const char* a, const char* b) {
  // Walks both strings in step, folding only ASCII letters and mapping '/' to '\'; other bytes
  // must match exactly. "C:/H/a.json" equals "c:\h\A.JSON". If one string ends first, '\0' differs
  // from the other's byte and the result is false.
  for (;; ++a, ++b) {
    char x = *a == '/' ? '\\' : *a;
    char y = *b == '/' ? '\\' : *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Returns a pointer just past the last '\' or '/', or the whole path when there is none. The
// pointer lies inside path, so writing '\0' there cuts the path to its folder with the trailing
// separator kept.
const char* base_name(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

// The comparison is case-sensitive. Only an "HKLM\" prefix selects HKEY_LOCAL_MACHINE; any other
// key, including a malformed one, goes to HKEY_CURRENT_USER.
HKEY hive_of(const char* key) {
  return strncmp(key, kSystemHive, kHiveLength) == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// "HKCU\[root\]Software\…\NativeMessagingHosts\org.fenu.bridge" in a we_malloc block, or null.
char* key_of(const we_browser* browser, int scope, const char* root) {
  // we_registration_join(a, b, c) concatenates its three parts. With an empty or null root, below
  // is a copy of the browser's registry_key alone.
  char* below = nullptr;
  if (root && root[0]) {
    below = we_registration_join(root, "\\", browser->registry_key);
  } else {
    below = we_registration_join("", "", browser->registry_key);
  }
  if (!below) return nullptr;
  auto free_below = we_scope_exit([&] { we_free(below); });
  // With root "T" and registry_key "R", below is "T\R", and this gives "HKCU\T\R\". The next join
  // appends the host name.
  char* path = we_registration_join(scope == WE_SCOPE_SYSTEM ? kSystemHive : kUserHive, below, "\\");
  if (!path) return nullptr;
  char* key = we_registration_join(path, WE_HOST_NAME, "");
  we_free(path);
  return key;
}

// The key's default value as UTF-8. 0; 1 when there is no such key or value; -1 with errno (EINVAL: not a string).
int read_value(const char* key, char** value_out) {
  *value_out = nullptr;
  // Needs a key that begins with a hive prefix, as key_of builds it.
  wchar_t* subkey = widen(key + kHiveLength);
  if (!subkey) return -1;
  auto free_subkey = we_scope_exit([&] { we_free(subkey); });
  wchar_t* buffer = nullptr;
  auto free_buffer = we_scope_exit([&] { we_free(buffer); });
  DWORD bytes = 0;
  // A first call without a buffer only learns the size in bytes. RRF_RT_REG_SZ rejects other value
  // types, which arrive as ERROR_UNSUPPORTED_TYPE and map to EINVAL. A missing key skips the loop
  // and returns 1.
  LSTATUS rc = RegGetValueW(hive_of(key), subkey, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  // The value may grow between the two calls; a few tries are plenty.
  for (int attempt = 0; attempt < 4 && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA); ++attempt) {
    we_free(buffer);
    // One extra wchar_t of room, plus one more allocated unit, keeps the zeroed buffer terminated.
    // For example, 10 reported bytes give room 12 and 7 allocated units, while the call is told 12
    // bytes.
    DWORD room = bytes + sizeof(wchar_t);
    buffer = static_cast<wchar_t*>(we_calloc(room / sizeof(wchar_t) + 1, sizeof(wchar_t)));
    if (!buffer) {
      errno = ENOMEM;
      return -1;
    }
    // bytes is in and out: on ERROR_MORE_DATA the call stores the size now needed, and the next
    // attempt allocates for it. After four such failures, errno_of(ERROR_MORE_DATA) gives EIO.
    bytes = room;
    rc = RegGetValueW(hive_of(key), subkey, nullptr, RRF_RT_REG_SZ, nullptr, buffer, &bytes);
    if (rc == ERROR_SUCCESS) {
      *value_out = narrow(buffer);
      // If narrowing fails, errno is whatever narrow set.
      return *value_out ? 0 : -1;
    }
  }
  if (missing(static_cast<DWORD>(rc))) return 1;
  errno = errno_of(static_cast<DWORD>(rc));
  return -1;
}

// Sets the key's default value, making the key and its parents as needed. 0, or -1 with errno.
int write_value(const char* key, const char* value) {
  wchar_t* subkey = widen(key + kHiveLength);
  // value is widened only when the key widened, so a failure leaves errno from the first widen
  // that failed.
  wchar_t* wide = subkey ? widen(value) : nullptr;
  auto free_wide = we_scope_exit([&] {
    we_free(subkey);
    we_free(wide);
  });
  if (!wide) return -1;
  HKEY handle = nullptr;
  // This opens the key, or creates it with any missing parents. Only KEY_SET_VALUE access is
  // requested, since the handle just sets a value.
  LSTATUS rc = RegCreateKeyExW(hive_of(key), subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                               &handle, nullptr);
  if (rc == ERROR_SUCCESS) {
    // The size is in bytes with the terminator: a 10-character path gives 22.
    DWORD bytes = static_cast<DWORD>((wcslen(wide) + 1) * sizeof(wchar_t));
    // A null value name sets the key's default value, which browsers read as the manifest path.
    rc = RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide), bytes);
    RegCloseKey(handle);
  }
  if (rc != ERROR_SUCCESS) {
    errno = errno_of(static_cast<DWORD>(rc));
    return -1;
  }
  return 0;
}

// Deletes the key (a key already gone is fine). 0, or -1 with errno.
int delete_key(const char* key) {
  // Deletes only the host's key itself; parents created by write_value stay.
  wchar_t* subkey = widen(key + kHiveLength);
  if (!subkey) return -1;
  LSTATUS rc = RegDeleteKeyW(hive_of(key), subkey);
  we_free(subkey);
  if (rc != ERROR_SUCCESS && !missing(static_cast<DWORD>(rc))) {
    errno = errno_of(static_cast<DWORD>(rc));
    return -1;
  }
  return 0;
}

// Records errno as it is at the call, so callers set errno (or leave the failing call's value)
// first. step and file are stored as pointers and must outlive out.
void failed(we_registration_result* out, const char* step, const char* file) {
  out->outcome = WE_REGISTRATION_FAILED;
  out->step = step;
  out->error = errno;
  out->file = file;
}

// Writes text over file through a temporary file in the same folder, so that no browser reads a half-written
// manifest. 0, or -1 with *step and errno.
int replace_file(const char* folder, const char* file, const uint8_t* text, size_t length, const char** step) {
  *step = "write";
  uint64_t size = 0;
  // Room for folder, "\.", the base name, '.', a process id of up to ten digits, '-', an attempt
  // number below 100, and the terminator; 48 covers the fixed parts.
  if (we_size_add_overflows(strlen(folder), strlen(base_name(file)) + 48, &size)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  auto* temporary = static_cast<char*>(we_malloc(size));
  if (!temporary) {
    errno = ENOMEM;
    return -1;
  }
  auto free_temporary = we_scope_exit([&] { we_free(temporary); });
  wchar_t* wide_temporary = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool renamed = false;
  // On every early return this closes the handle and deletes the temporary file, unless the rename
  // happened. So a failed write leaves no stray file.
  auto discard = we_scope_exit([&] {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (wide_temporary && !renamed) DeleteFileW(wide_temporary);
    we_free(wide_temporary);
  });
  // A hidden name of our own: another run at the same time takes the next number.
  for (unsigned attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    // For example, folder "C:\h", file "C:\h\m.json", pid 42 and attempt 0 give
    // "C:\h\.m.json.42-0".
    snprintf(temporary, size, "%s\\.%s.%lu-%u", folder, base_name(file), GetCurrentProcessId(), attempt);
    we_free(wide_temporary);
    wide_temporary = widen(temporary);
    if (!wide_temporary) return -1;
    // CREATE_NEW fails when the name already exists. Share mode 0 keeps any other opener out while
    // the text is written.
    handle = CreateFileW(wide_temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      // The name was not created here, so clearing it stops discard from deleting another's file.
      we_free(wide_temporary);
      wide_temporary = nullptr;
      errno = errno_of(error);
      return -1;
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    // After 100 clashes the last name belongs to another run and must not be deleted.
    we_free(wide_temporary);
    wide_temporary = nullptr;
    errno = EEXIST;
    return -1;
  }
  while (length > 0) {
    DWORD put = 0;
    // WriteFile takes a DWORD count, so the text goes in chunks of at most 0x10000000 bytes. A
    // zero-byte write counts as failure so the loop cannot spin forever.
    DWORD chunk = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
    if (!WriteFile(handle, text, chunk, &put, nullptr) || put == 0) {
      errno = errno_of(GetLastError());
      return -1;
    }
    text += put;
    length -= put;
  }
  // Flushing before the rename puts the bytes on disk before the manifest's name points at them.
  if (!FlushFileBuffers(handle)) {
    *step = "sync";
    errno = errno_of(GetLastError());
    return -1;
  }
  BOOL closed = CloseHandle(handle);
  // Marked closed before the check, so discard never closes the handle twice. The handle must be
  // closed before MoveFileExW moves the file.
  handle = INVALID_HANDLE_VALUE;
  if (!closed) {
    errno = errno_of(GetLastError());
    return -1;
  }
  wchar_t* wide_file = widen(file);
  if (!wide_file) return -1;
  // Replaces any existing manifest in one move. MOVEFILE_WRITE_THROUGH returns only once the move
  // is on disk. The error is read at once, before we_free can change it.
  BOOL moved = MoveFileExW(wide_temporary, wide_file, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  DWORD error = GetLastError();
  we_free(wide_file);
  if (!moved) {
    *step = "rename";
    errno = errno_of(error);
    return -1;
  }
  // The temporary name no longer exists, so discard skips deleting it.
  renamed = true;
  return 0;
}

// Whether a key of any browser in either hive (below the same root as key) still names file: 1 or 0; -1 with
// errno when memory runs out. Keys that cannot be read count as naming it, so that a manifest is never taken from
// under a registration.
int named_by_a_key(const char* key, const we_browser* browser, const char* file) {
  // The key ends in "\" + registry_key + "\" + host name. Removing the hive and this tail leaves
  // the root with its own trailing backslash. For key "HKCU\T\R\H", registry_key "R" and host "H":
  // tail 3, length 10, root_length 2, giving "T\" and then "T".
  size_t tail = strlen(browser->registry_key) + 1 + strlen(WE_HOST_NAME);
  size_t length = strlen(key);
  // A key too short to hold the tail yields no root, so the manifest counts as named and is kept.
  if (length < kHiveLength + tail) return 1;
  size_t root_length = length - kHiveLength - tail;
  auto* root = static_cast<char*>(we_malloc(root_length + 1));
  if (!root) {
    errno = ENOMEM;
    return -1;
  }
  auto free_root = we_scope_exit([&] { we_free(root); });
  // The root with its trailing backslash, or nothing.
  memcpy(root, key + kHiveLength, root_length);
  root[root_length] = '\0';
  if (root_length > 0) root[root_length - 1] = '\0';
  // Checks every browser with a registry key in both scopes, including the key just deleted. That
  // key now reads as absent and so does not count.
  for (const we_browser& other : we_browsers) {
    if (!other.registry_key) continue;
    for (int scope : {WE_SCOPE_USER, WE_SCOPE_SYSTEM}) {
      char* other_key = key_of(&other, scope, root);
      if (!other_key) {
        errno = ENOMEM;
        return -1;
      }
      char* value = nullptr;
      int got = read_value(other_key, &value);
      we_free(other_key);
      // Running out of memory is the only read failure that aborts; every other failure counts as
      // naming the file.
      if (got < 0 && errno == ENOMEM) return -1;
      bool names = got < 0 || (got == 0 && same_path(value, file));
      we_free(value);
      if (names) return 1;
    }
  }
  return 0;
}

}  // namespace

// 0 with a we_malloc buffer the caller frees; 1 when the file is missing; -1 with errno otherwise.
int we_registration_read_file(const char* path, uint8_t** data_out, size_t* length_out) {
  *data_out = nullptr;
  *length_out = 0;
  wchar_t* wide = widen(path);
  if (!wide) return -1;
  auto free_wide = we_scope_exit([&] { we_free(wide); });
  // Checking the attributes first reports a directory as EISDIR instead of an open failure.
  DWORD attributes = GetFileAttributesW(wide);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (missing(error)) return 1;
    errno = errno_of(error);
    return -1;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    errno = EISDIR;
    return -1;
  }
  // The share flags let other processes keep writing, renaming or deleting the file while it is
  // read.
  HANDLE file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (missing(error)) return 1;
    errno = errno_of(error);
    return -1;
  }
  auto close_file = we_scope_exit([&] { CloseHandle(file); });
  // Only disk files are read; pipes, consoles and other devices give EINVAL.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    errno = EINVAL;
    return -1;
  }
  // One byte beyond the maximum lets an oversized file be detected rather than silently cut.
  auto* data = static_cast<uint8_t*>(we_malloc(WE_MANIFEST_MAX + 1));
  if (!data) {
    errno = ENOMEM;
    return -1;
  }
  size_t length = 0;
  // Reads until end of file or until WE_MANIFEST_MAX + 1 bytes have arrived. A file of exactly
  // WE_MANIFEST_MAX bytes ends when the next read returns 0.
  while (length <= WE_MANIFEST_MAX) {
    DWORD got = 0;
    if (!ReadFile(file, data + length, static_cast<DWORD>(WE_MANIFEST_MAX + 1 - length), &got, nullptr)) {
      // The error is converted before we_free can change the last error.
      int saved = errno_of(GetLastError());
      we_free(data);
      errno = saved;
      return -1;
    }
    if (got == 0) break;
    length += got;
  }
  if (length > WE_MANIFEST_MAX) {
    we_free(data);
    errno = EFBIG;
    return -1;
  }
  *data_out = data;
  *length_out = length;
  return 0;
}

const char we_register_usage[] =
    "usage: fenu-bridge-register install --extension-id ID... [--firefox-id ID...] [--browser NAME...]\n"
    "                                    [--user|--system] [--host PATH]\n"
    "       fenu-bridge-register uninstall [--browser NAME...] [--user|--system]\n"
    "       fenu-bridge-register status [--browser NAME...] [--user|--system] [--json]\n"
    "  Writes, removes or reports each browser's registry key org.fenu.bridge, whose default value names the\n"
    "  native-messaging manifest beside the host, one per browser and scope (org.fenu.bridge.edge.user.json).\n"
    "  Browsers: chrome, chromium, edge (Chromium family: --extension-id, 32 letters a-p) and firefox\n"
    "  (--firefox-id, name@domain or {GUID}). install needs an id of at least one family; without --browser it\n"
    "  registers every browser whose family has an id. --user (default) writes below HKEY_CURRENT_USER, --system\n"
    "  below HKEY_LOCAL_MACHINE. --host defaults to the fenu-bridge.exe beside this program and must be an\n"
    "  absolute path to a program (.exe, .com, .bat, .cmd). An option takes one or more values. uninstall removes\n"
    "  a manifest once no key names it any more.\n"
    "  Exit status: 0 done; 1 usage (bad arguments, malformed id); 2 refused or failed (a key whose manifest\n"
    "  belongs to another host, a host that is not executable, a key or file that cannot be written; for status: a\n"
    "  manifest that is invalid, unreadable or points at no executable host).\n"
    "  FENU_REGISTER_ROOT (for tests) is a key path put between the hive and every browser's key.\n";

// home stays null here. root may be null, and an empty root is treated as none by key_of.
int we_register_places_load(we_register_places* places, int scope, const char** problem) {
  places->scope = scope;
  places->home = nullptr;
  places->root = getenv("FENU_REGISTER_ROOT");
  const char* root = places->root;
  if (root && root[0]) {
    size_t length = strlen(root);
    // length is at least 1 here, so root[length - 1] is in range. "a\b" passes; "\a", "a\", "a\\b"
    // and any path with '/' fail.
    if (root[0] == '\\' || root[length - 1] == '\\' || strstr(root, "\\\\") || strchr(root, '/')) {
      *problem = "FENU_REGISTER_ROOT must be a key path below the hive (no leading or trailing backslash)";
      return -1;
    }
  }
  return 0;
}

// On Windows a registry key is all that placing needs, so the scope is ignored and the problem is
// never reportable.
const char* we_registration_unplaced(const we_browser* browser, int, bool* reportable) {
  *reportable = false;
  if (!browser->registry_key) return "this browser has no registry key we can register on Windows";
  return nullptr;
}

bool we_path_absolute(const char* path) {
  if (!path) return false;
  // Accepts "C:\" or "C:/" and UNC paths starting "\\". Short-circuiting means an empty or
  // one-character string is never read past its terminator.
  bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
               (path[2] == '\\' || path[2] == '/');
  bool share = path[0] == '\\' && path[1] == '\\';
  return drive || share;
}

// Requires an absolute path, a program extension on the base name, and an existing entry that is
// neither a directory nor a device. No run permission is checked.
bool we_host_executable(const char* path) {
  if (!we_path_absolute(path)) return false;
  const char* base = base_name(path);
  const char* dot = strrchr(base, '.');
  bool program = false;
  for (const char* extension : kProgramExtensions) {
    if (dot && _stricmp(dot, extension) == 0) program = true;
  }
  if (!program) return false;
  wchar_t* wide = widen(path);
  if (!wide) return false;
  DWORD attributes = GetFileAttributesW(wide);
  we_free(wide);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

char* we_program_sibling(const char* name) {
  constexpr DWORD kUnits = 32768;  // the longest path Windows has
  auto* wide = static_cast<wchar_t*>(we_calloc(kUnits, sizeof(wchar_t)));
  if (!wide) return nullptr;
  // A return equal to kUnits means the path was truncated, so only a shorter result is used.
  DWORD units = GetModuleFileNameW(nullptr, wide, kUnits);
  char* path = units > 0 && units < kUnits ? narrow(wide) : nullptr;
  we_free(wide);
  if (!path) return nullptr;
  auto free_path = we_scope_exit([&] { we_free(path); });
  // Cuts the program's own name, leaving the folder with its separator. "C:\p\reg.exe" becomes
  // "C:\p\", and then name + ".exe" is appended.
  const_cast<char*>(base_name(path))[0] = '\0';
  return we_registration_join(path, name, ".exe");
}

int we_registration_inspect(we_registration* registration, const we_browser* browser,
                            const we_register_places* places) {
  // Clears any earlier contents so one registration can be inspected again. browser is set even
  // when the call then fails.
  we_registration_destroy(registration);
  registration->browser = browser;
  if (!browser || !places) return -1;
  if (!browser->registry_key) {
    registration->state = WE_REGISTRATION_NO_FOLDER;
    return 0;
  }
  registration->key = key_of(browser, places->scope, places->root);
  if (!registration->key) return -1;
  // Without a host, target stays null, and we_registration_write then fails with EINVAL.
  if (places->host) {
    registration->folder = we_registration_join(places->host, "", "");
    if (!registration->folder) return -1;
    const_cast<char*>(base_name(registration->folder))[0] = '\0';
    // The folder without its final separator, unless it is a drive's root.
    size_t length = strlen(registration->folder);
    // The final separator is dropped except for a drive root. "C:\h\host.exe" gives "C:\h", while
    // "C:\host.exe" keeps "C:\" (length 3).
    if (length > 3 && (registration->folder[length - 1] == '\\' || registration->folder[length - 1] == '/')) {
      registration->folder[length - 1] = '\0';
    }
    // A backslash is added only when the folder does not already end in one, so a drive root gives
    // "C:\" + the manifest name.
    const char* separator = registration->folder[strlen(registration->folder) - 1] == '\\' ? "" : "\\";
    char* file = manifest_file(browser, places->scope);
    if (!file) return -1;
    registration->target = we_registration_join(registration->folder, separator, file);
    we_free(file);
    if (!registration->target) return -1;
  }
  // The key's value, the manifest path, goes into registration->file. Only ENOMEM aborts; other
  // read failures are recorded as unreadable.
  int got = read_value(registration->key, &registration->file);
  if (got == 1) {
    registration->state = WE_REGISTRATION_ABSENT;
    return 0;
  }
  if (got < 0) {
    if (errno == ENOMEM) return -1;
    registration->state = WE_REGISTRATION_UNREADABLE;
    registration->error = errno;
    return 0;
  }
  uint8_t* data = nullptr;
  size_t length = 0;
  got = we_registration_read_file(registration->file, &data, &length);
  auto free_data = we_scope_exit([&] { we_free(data); });
  if (got != 0) {
    if (got < 0 && errno == ENOMEM) return -1;
    // A key naming no manifest is a broken registration, unlike a key that is not there.
    registration->state = WE_REGISTRATION_UNREADABLE;
    registration->error = got == 1 ? ENOENT : errno;
    return 0;
  }
  // With the manifest's bytes in hand, we_registration_judge decides the final state.
  return we_registration_judge(registration, data, length);
}

void we_registration_write(we_registration_result* out, const we_registration* registration, const uint8_t* text,
                           size_t length) {
  *out = we_registration_result{};
  // Both the key and a target folder, set only when a host was given, are needed to write.
  if (!registration->key || !registration->target) {
    errno = EINVAL;
    return failed(out, "write", nullptr);
  }
  const char* target = registration->target;
  // key_same is true when the key already names the target, ignoring case and slash kind, so the
  // value need not be rewritten.
  bool key_same = registration->file && same_path(registration->file, target);
  // The manifest the key names now, elsewhere, must not be another host's.
  const int family = registration->browser->family;
  bool there = false, ignored = false;
  if (registration->file && !key_same) {
    int checked = we_registration_check_file(family, registration->file, nullptr, 0, &there, &ignored);
    if (checked == WE_REGISTRATION_FOREIGN) {
      out->outcome = WE_REGISTRATION_FOREIGN;
      return;
    }
    if (checked == WE_REGISTRATION_FAILED) return failed(out, "read", registration->file);
  }
  bool file_same = false;
  // The target is checked against the new text. A foreign manifest there is refused, and
  // file_same, when set, skips rewriting an identical file.
  int checked = we_registration_check_file(family, target, text, length, &there, &file_same);
  if (checked == WE_REGISTRATION_FOREIGN) {
    out->outcome = WE_REGISTRATION_FOREIGN;
    out->file = target;
    return;
  }
  if (checked == WE_REGISTRATION_FAILED) return failed(out, "read", target);
  if (!file_same) {
    const char* step = nullptr;
    if (replace_file(registration->folder, target, text, length, &step) != 0) return failed(out, step, target);
  }
  // The key is written after the file, so it never names a manifest that is not yet in place.
  if (!key_same && write_value(registration->key, target) != 0) return failed(out, "write", nullptr);
  out->outcome = file_same && key_same ? WE_REGISTRATION_UNCHANGED : WE_REGISTRATION_WRITTEN;
}

// State must come from we_registration_inspect, which sets state, key and file.
void we_registration_remove(we_registration_result* out, const we_registration* registration) {
  *out = we_registration_result{};
  if (!registration->key) {
    errno = EINVAL;
    return failed(out, "remove", nullptr);
  }
  if (registration->state == WE_REGISTRATION_ABSENT) {
    out->outcome = WE_REGISTRATION_NOTHING;
    return;
  }
  // A key whose value is no path names no manifest, so it is ours to remove; one naming a manifest is removed only
  // when that manifest is not another host's.
  bool manifest_there = false;
  if (registration->file) {
    bool ignored = false;
    int checked = we_registration_check_file(registration->browser->family, registration->file, nullptr, 0,
                                             &manifest_there, &ignored);
    if (checked == WE_REGISTRATION_FOREIGN) {
      out->outcome = WE_REGISTRATION_FOREIGN;
      return;
    }
    if (checked == WE_REGISTRATION_FAILED) return failed(out, "read", registration->file);
  }
  // The key goes first; the manifest is considered only after it is deleted.
  if (delete_key(registration->key) != 0) return failed(out, "remove", nullptr);
  out->outcome = WE_REGISTRATION_REMOVED;
  // Only files of our own names go, and only once no registration names them.
  const char* file = registration->file;
  if (!manifest_there) return;
  // The scope comes from the key's hive prefix, matching how key_of built it.
  int scope = strncmp(registration->key, kSystemHive, kHiveLength) == 0 ? WE_SCOPE_SYSTEM : WE_SCOPE_USER;
  char* ours = manifest_file(registration->browser, scope);
  if (!ours) return failed(out, "remove", file);
  // Only a base name equal, in any case, to this browser and scope's own manifest name qualifies.
  // Manifests named otherwise are never deleted.
  bool our_name = _stricmp(base_name(file), ours) == 0;
  we_free(ours);
  if (!our_name) return;
  int named = named_by_a_key(registration->key, registration->browser, file);
  if (named < 0) return failed(out, "remove", file);
  if (named) return;
  wchar_t* wide = widen(file);
  if (!wide) return failed(out, "remove", file);
  BOOL deleted = DeleteFileW(wide);
  DWORD error = GetLastError();
  we_free(wide);
  if (!deleted && !missing(error)) {
    errno = errno_of(error);
    return failed(out, "remove", file);
  }
  // manifest_removed stays false when the file was already gone.
  out->manifest_removed = deleted;
}
