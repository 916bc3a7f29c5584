#pragma once
// The PC/SC test rig seen from a test: the private pcscd started by with-pcscd.sh (which it can stop, kill and
// start again) and virtual cards (fenu-vcard) inserted into and removed from its two readers.

#include <sys/types.h>

#include <string>
#include <vector>

inline constexpr const char* kVirtualReader0 = "Virtual PCD 00 00";
inline constexpr const char* kVirtualReader1 = "Virtual PCD 00 01";

namespace pcsc_rig {

// True when the test runs under with-pcscd.sh.
bool available();
// TCP port of reader 0 or 1 for a virtual card.
int port(int reader);
// Service control through pcsc-rig.sh; true on success.
bool stop();
bool kill_service();  // SIGKILL: a lost service
bool start(bool no_readers = false);

// Waits (up to timeout_ms) until the reader reports a card present (or absent), through a context of its own.
bool wait_card(const char* reader, bool present, int timeout_ms = 5000);

}  // namespace pcsc_rig

// A virtual card in one reader; removed when it goes out of scope.
class VirtualCard {
 public:
  // args: further fenu-vcard options (--atr, --exact, --prefix, --record, --remove-after …).
  VirtualCard(int reader, std::vector<std::string> args = {});
  ~VirtualCard();
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  // Starts the card program and waits until the reader sees the card; true when it does.
  bool insert();
  // Stops the card program and waits until the reader sees no card; true when it does.
  bool remove();
  // Stops the card program without waiting for the reader.
  void stop();
  const char* reader_name() const { return reader_ == 0 ? kVirtualReader0 : kVirtualReader1; }

 private:
  int reader_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};
