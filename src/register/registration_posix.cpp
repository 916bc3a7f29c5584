// Registrations on POSIX: a manifest file "org.fenu.bridge.json" in each browser's folder.

#include "register/registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/alloc.h"
#include "foundation/scope.h"

int we_registration_read_file(const char* path, uint8_t** data_out, size_t* length_out) {
  *data_out = nullptr;
  *length_out = 0;
  // Non-blocking, so that a pipe put in the manifest's place cannot hang the tool; fstat then refuses it.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A missing file is the ordinary absent case and returns 1. Any other open failure leaves errno
  // for the caller.
  if (fd < 0) return errno == ENOENT ? 1 : -1;
  // Closes fd on every return, including the successful one that hands the buffer out.
  auto close_fd = we_scope_exit([&] { close(fd); });
  struct stat info;
  if (fstat(fd, &info) != 0) return -1;
  if (!S_ISREG(info.st_mode)) {
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  // One byte beyond the limit lets a file longer than WE_MANIFEST_MAX be told apart from one
  // exactly that long.
  auto* data = static_cast<uint8_t*>(we_malloc(WE_MANIFEST_MAX + 1));
  if (!data) {
    errno = ENOMEM;
    return -1;
  }
  size_t length = 0;
  // Each read asks only for the room left, so the block never overflows. With a limit of 100, a
  // 101st byte ends the loop and the file is refused with EFBIG.
  while (length <= WE_MANIFEST_MAX) {
    ssize_t got = read(fd, data + length, WE_MANIFEST_MAX + 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved so that freeing the block cannot change what the caller sees.
      int saved = errno;
      we_free(data);
      errno = saved;
      return -1;
    }
    if (got == 0) break;
    length += static_cast<size_t>(got);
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

namespace {

// mkdir -p with mode 0755 for the folders it makes (whatever the umask, so that browsers of every user can read
// a system folder). 0, or -1 with errno.
int make_folders(const char* folder) {
  size_t length = strlen(folder);
  auto* path = static_cast<char*>(we_malloc(length + 1));
  if (!path) {
    errno = ENOMEM;
    return -1;
  }
  auto free_path = we_scope_exit([&] { we_free(path); });
  memcpy(path, folder, length + 1);
  // Makes each prefix in turn, stopping at every '/' and at the terminator. For "/a/b" it makes
  // "/a", then "/a/b". Starting at 1 skips the root's own slash.
  for (size_t i = 1; i <= length; ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    char saved = path[i];
    // Cuts the path at this point for the moment. The character is put back below.
    path[i] = '\0';
    if (mkdir(path, 0755) == 0) {
      // mkdir's mode is reduced by the umask, so the mode is set again explicitly.
      if (chmod(path, 0755) != 0) return -1;
    } else if (errno == EEXIST) {
      struct stat info;
      if (stat(path, &info) != 0) return -1;
      if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
    } else {
      return -1;
    }
    path[i] = saved;
  }
  return 0;
}

// Syncs the folder itself, so that a rename or unlink in it survives a crash.
int sync_folder(const char* folder) {
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  // Keeps fsync's errno across close, so callers report the sync failure rather than the close.
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

void failed(we_registration_result* out, const char* step) {
  out->outcome = WE_REGISTRATION_FAILED;
  out->step = step;
  // Reads errno at once, so it must be called straight after the failing call.
  out->error = errno;
}

// A file that is there must be ours (or hold no name at all) before it is replaced or removed. -1 when the caller
// must stop (out filled), 0 to go on; *there tells whether there is a file, *same whether it already holds text.
int check_existing(we_registration_result* out, const we_registration* registration, const uint8_t* text, size_t length,
                   bool* there, bool* same) {
  int checked =
      we_registration_check_file(registration->browser->family, registration->file, text, length, there, same);
  // A manifest naming another host is left untouched and reported as foreign.
  if (checked == WE_REGISTRATION_FOREIGN) {
    out->outcome = WE_REGISTRATION_FOREIGN;
    return -1;
  }
  // Reported as the "read" step, with errno from the check (ENOMEM when memory ran out).
  if (checked == WE_REGISTRATION_FAILED) {
    failed(out, "read");
    return -1;
  }
  return 0;
}

}  // namespace

bool we_write_all(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t put = write(fd, data, length);
    if (put < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (put <= 0) return false;
    data += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

const char we_register_usage[] =
    "usage: fenu-bridge-register install --extension-id ID... [--firefox-id ID...] [--browser NAME...]\n"
    "                                    [--user|--system] [--host PATH]\n"
    "       fenu-bridge-register uninstall [--browser NAME...] [--user|--system]\n"
    "       fenu-bridge-register status [--browser NAME...] [--user|--system] [--json]\n"
    "  Writes, removes or reports the native-messaging manifest org.fenu.bridge.json of each browser.\n"
    "  Browsers: chrome, chromium, edge, brave (Chromium family: --extension-id, 32 letters a-p) and firefox\n"
    "  (--firefox-id, name@domain or {GUID}). install needs an id of at least one family; without --browser it\n"
    "  registers every browser whose family has an id. --user (default) writes below $HOME, --system in the\n"
    "  browsers' folders for every user (brave has none). --host defaults to the fenu-bridge beside this program\n"
    "  and must be an absolute path to an executable file. An option takes one or more values.\n"
    "  Exit status: 0 done; 1 usage (bad arguments, malformed id, no HOME for --user); 2 refused or failed (a file\n"
    "  of our name that belongs to another host, a host that is not executable, a folder or file that cannot be\n"
    "  written; for status: a manifest that is invalid, unreadable or points at no executable host).\n"
    "  FENU_REGISTER_ROOT (for tests and package builds) is put in front of every --system folder.\n";

int we_register_places_load(we_register_places* places, int scope, const char** problem) {
  places->scope = scope;
  places->home = getenv("HOME");
  places->root = getenv("FENU_REGISTER_ROOT");
  // The user scope lives below HOME, so a missing or relative HOME is a usage problem.
  if (scope == WE_SCOPE_USER && (!places->home || places->home[0] != '/')) {
    *problem = "HOME is not set to an absolute path (the user scope lives below it)";
    return -1;
  }
  // An empty root means none. Otherwise the root must be absolute, since it is prefixed to each
  // system folder, e.g. "/tmp/r" before "/etc/…".
  if (scope == WE_SCOPE_SYSTEM && places->root && places->root[0] && places->root[0] != '/') {
    *problem = "FENU_REGISTER_ROOT must be an absolute path";
    return -1;
  }
  return 0;
}

const char* we_registration_unplaced(const we_browser* browser, int scope, bool* reportable) {
  *reportable = true;
  // Here every browser is reportable. The only refusal is a missing system folder.
  if (scope == WE_SCOPE_SYSTEM && !browser->system_folder) {
    return "this browser has no folder for every user; register it with --user";
  }
  return nullptr;
}

bool we_path_absolute(const char* path) {
  return path && path[0] == '/';
}

char* we_program_sibling(const char* name) {
  constexpr size_t kSize = 4096;
  auto* path = static_cast<char*>(we_malloc(kSize));
  if (!path) return nullptr;
  // readlink adds no terminator. A length of kSize or more may be truncated, so it is refused.
  ssize_t length = readlink("/proc/self/exe", path, kSize);
  if (length <= 0 || static_cast<size_t>(length) >= kSize) {
    we_free(path);
    return nullptr;
  }
  path[length] = '\0';
  char* slash = strrchr(path, '/');
  // With no slash the folder part is empty, and the result is "/" followed by name.
  size_t folder = slash ? static_cast<size_t>(slash - path) : 0;
  // The folder, a slash, the name and the terminator. For example, "/usr/bin/x" with the name
  // "fenu-bridge" keeps 8 bytes and needs 8 + 1 + 11 + 1 = 21.
  size_t need = folder + 1 + strlen(name) + 1;
  if (need > kSize) {
    we_free(path);
    return nullptr;
  }
  // Writes over everything from the last slash on, replacing the program's own name. No extension
  // is added here.
  snprintf(path + folder, kSize - folder, "/%s", name);
  return path;
}

int we_registration_paths(const we_browser* browser, const we_register_places* places, char** folder_out,
                          char** file_out) {
  *folder_out = nullptr;
  *file_out = nullptr;
  if (!browser || !places) return -1;
  char* folder = nullptr;
  if (places->scope == WE_SCOPE_SYSTEM) {
    if (!browser->system_folder) return 1;
    // With no root, the browser's system folder is used as it stands.
    folder = we_registration_join(places->root ? places->root : "", browser->system_folder, "");
  } else {
    // Checked again because callers may fill places without we_register_places_load.
    if (!places->home || places->home[0] != '/') return -1;
    // A HOME of "/" must not give "//.config".
    const char* home = strcmp(places->home, "/") == 0 ? "" : places->home;
    // user_folder is taken relative to home. For example, "/home/u" with ".config/x" gives
    // "/home/u/.config/x".
    folder = we_registration_join(home, "/", browser->user_folder);
  }
  if (!folder) return -1;
  char* file = we_registration_join(folder, "/", WE_MANIFEST_FILE);
  if (!file) {
    we_free(folder);
    return -1;
  }
  *folder_out = folder;
  *file_out = file;
  return 0;
}

bool we_host_executable(const char* path) {
  struct stat info;
  // stat follows links, so a link to an executable regular file also passes. access checks execute
  // permission for this process.
  return we_path_absolute(path) && stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, X_OK) == 0;
}

int we_registration_inspect(we_registration* registration, const we_browser* browser,
                            const we_register_places* places) {
  // Frees whatever an earlier inspect left, so the same record can be inspected again.
  we_registration_destroy(registration);
  registration->browser = browser;
  int paths = we_registration_paths(browser, places, &registration->folder, &registration->file);
  if (paths < 0) return -1;
  if (paths == 1) {
    registration->state = WE_REGISTRATION_NO_FOLDER;
    return 0;
  }
  uint8_t* data = nullptr;
  size_t length = 0;
  int got = we_registration_read_file(registration->file, &data, &length);
  auto free_data = we_scope_exit([&] { we_free(data); });
  if (got == 1) {
    registration->state = WE_REGISTRATION_ABSENT;
    return 0;
  }
  if (got < 0) {
    // Only out of memory aborts. Other read failures become UNREADABLE, and errno is kept for the
    // report.
    if (errno == ENOMEM) return -1;
    registration->state = WE_REGISTRATION_UNREADABLE;
    registration->error = errno;
    return 0;
  }
  return we_registration_judge(registration, data, length);
}

void we_registration_write(we_registration_result* out, const we_registration* registration, const uint8_t* text,
                           size_t length) {
  *out = we_registration_result{};
  // The folders are made before anything else, even when the manifest turns out unchanged.
  if (make_folders(registration->folder) != 0) return failed(out, "create folder");
  bool there = false, same = false;
  if (check_existing(out, registration, text, length, &there, &same) != 0) return;
  // Identical bytes are not rewritten. Only a stray mode is brought back to 0644.
  if (same) {
    out->outcome = WE_REGISTRATION_UNCHANGED;
    // The mode of the file itself, never of what a link points at.
    struct stat info;
    // lstat means that a link in the manifest's place is never chmod-ed. Only a regular file whose
    // permission bits differ from 0644 is changed.
    if (lstat(registration->file, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0644 &&
        chmod(registration->file, 0644) != 0) {
      failed(out, "write");
    }
    return;
  }
  // A hidden name in the same folder, so that the rename is atomic and no browser reads a half-written file.
  char* pattern = we_registration_join(registration->folder, "/.org.fenu.bridge.json", ".XXXXXX");
  if (!pattern) {
    errno = ENOMEM;
    return failed(out, "write");
  }
  auto free_pattern = we_scope_exit([&] { we_free(pattern); });
  int fd = mkostemp(pattern, O_CLOEXEC);
  if (fd < 0) return failed(out, "write");
  bool renamed = false;
  // Until the rename succeeds, every return closes and deletes the temporary file, so a failure
  // leaves no stray file behind.
  auto discard = we_scope_exit([&] {
    if (fd >= 0) close(fd);
    if (!renamed) unlink(pattern);
  });
  // fchmod sets 0644 regardless of the umask, so browsers of every user can read the manifest.
  if (fchmod(fd, 0644) != 0 || !we_write_all(fd, text, length)) return failed(out, "write");
  if (fsync(fd) != 0) return failed(out, "sync");
  // close can report a delayed write error, so its result is checked. Setting fd to -1 stops the
  // guard from closing it twice.
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return failed(out, "write");
  // rename replaces any old manifest in one atomic step.
  if (rename(pattern, registration->file) != 0) return failed(out, "rename");
  // After the rename the temporary name is the manifest, so the guard must no longer unlink it.
  renamed = true;
  // The manifest is already in place here. A failed sync is still reported, because the rename may
  // not survive a crash.
  if (sync_folder(registration->folder) != 0) return failed(out, "sync");
  out->outcome = WE_REGISTRATION_WRITTEN;
}

void we_registration_remove(we_registration_result* out, const we_registration* registration) {
  *out = we_registration_result{};
  bool there = false, same = false;
  // A null text means only the file's presence and its host are checked.
  if (check_existing(out, registration, nullptr, 0, &there, &same) != 0) return;
  // Nothing registered is not an error. The outcome is reported as NOTHING.
  if (!there) {
    out->outcome = WE_REGISTRATION_NOTHING;
    return;
  }
  // unlink removes a link itself, never what it points at.
  if (unlink(registration->file) != 0) return failed(out, "remove");
  if (sync_folder(registration->folder) != 0) return failed(out, "sync");
  out->outcome = WE_REGISTRATION_REMOVED;
}
