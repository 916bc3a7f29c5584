/*
 * Controls the PC/SC rig from a test. Service stop, kill and start go through the rig script named
 * in the environment, and each VirtualCard runs one card program on its reader's port. Both insert
 * and remove end in wait_card, which opens its own PC/SC context and polls the reader until the
 * wanted presence shows. Tests therefore proceed only once the service has seen the change.
 */
#include "support/pcsc_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace {

std::string env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

bool rig(const std::string& verb, const std::string& extra = "") {
  // The script and folder are single-quoted for the shell, output is discarded, and only exit
  // status 0 counts as success.
  std::string command =
      "'" + env("FENU_PCSC_RIG") + "' " + verb + " '" + env("FENU_PCSC_RIG_DIR") + "' " + extra + " >/dev/null";
  return system(command.c_str()) == 0;
}

}  // namespace

namespace pcsc_rig {

bool available() {
  return !env("FENU_PCSC_RIG").empty() && !env("FENU_PCSC_RIG_DIR").empty() && !env("FENU_VPCD_PORT0").empty();
}

int port(int reader) {
  // Any reader other than 0 uses the second port, and atoi turns a missing variable into port 0.
  return atoi(env(reader == 0 ? "FENU_VPCD_PORT0" : "FENU_VPCD_PORT1").c_str());
}

bool stop() {
  return rig("stop");
}

bool kill_service() {
  return rig("kill");
}

bool start(bool no_readers) {
  return rig("start", no_readers ? "--no-readers" : "");
}

bool wait_card(const char* reader, bool present, int timeout_ms) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  SCARD_READERSTATE state{};
  state.szReader = reader;
  // Starting from the unaware state makes the first call report the reader's current state at
  // once.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  bool reached = false;
  while (std::chrono::steady_clock::now() < deadline) {
    LONG rv = SCardGetStatusChange(context, 100, &state, 1);
    if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT)) break;
    bool is_present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    // An unavailable reader does not count, even when its presence bit matches.
    if (rv == SCARD_S_SUCCESS && is_present == present && !(state.dwEventState & SCARD_STATE_UNAVAILABLE)) {
      reached = true;
      break;
    }
    // The last state is fed back without the changed flag, so the next call waits up to 100 ms for
    // a new change.
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
  SCardReleaseContext(context);
  return reached;
}

}  // namespace pcsc_rig

VirtualCard::VirtualCard(int reader, std::vector<std::string> args) : reader_(reader), args_(std::move(args)) {}

VirtualCard::~VirtualCard() {
  // The next test starts from empty readers.
  if (pid_ > 0) remove();
}

bool VirtualCard::insert() {
  // Ends any earlier card program first, so one object never runs two at once.
  stop();
  std::vector<std::string> argv = {program_path("fenu-vcard"), "--port", std::to_string(pcsc_rig::port(reader_))};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
    pid_ = -1;
    return false;
  }
  return pcsc_rig::wait_card(reader_name(), true);
}

void VirtualCard::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Reaping the child keeps it from lingering as a zombie.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool VirtualCard::remove() {
  stop();
  return pcsc_rig::wait_card(reader_name(), false);
}

// pcsc-lite 1.9.9 refreshes one process-wide buffer of reader states in every call without a process-wide lock,
// so calls on two contexts (the adapter must use two) write it at the same time. That race is the library's own.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpcsclite.so.1\n";
}
