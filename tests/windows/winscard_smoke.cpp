// One round through WinSCard against a real PC/SC service: establish a context, list the readers, wait for a card
// in READER, connect, read its ATR and send one APDU. Prints what it met, one line each, and exits 0 only when
// every call succeeded.
//
//   winscard-smoke READER APDU-HEX
#include <windows.h>
// These need the types of windows.h first.
#include <shellapi.h>
#include <winscard.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string narrow(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

std::string hex(const BYTE* bytes, DWORD size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (DWORD k = 0; k < size; ++k) {
    out += kDigits[bytes[k] >> 4];
    out += kDigits[bytes[k] & 15];
  }
  return out;
}

bool unhex(const wchar_t* text, std::vector<BYTE>* out) {
  auto digit = [](wchar_t c) -> int {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
  };
  size_t size = wcslen(text);
  if (size % 2 != 0) return false;
  for (size_t k = 0; k < size; k += 2) {
    int high = digit(text[k]), low = digit(text[k + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<BYTE>(high * 16 + low));
  }
  return true;
}

int failed(const char* call, LONG rv) {
  printf("%s: 0x%08lX\n", call, static_cast<unsigned long>(rv));
  return 1;
}

}  // namespace

int main() {
  // Lines end in LF, as the Linux side compares them.
  _setmode(_fileno(stdout), _O_BINARY);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<BYTE> apdu;
  if (argv == nullptr || argc != 3 || !unhex(argv[2], &apdu) || apdu.size() < 4) {
    fprintf(stderr, "usage: winscard-smoke READER APDU-HEX\n");
    return 2;
  }
  const wchar_t* reader = argv[1];

  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) return failed("SCardEstablishContext", rv);

  DWORD chars = 0;
  rv = SCardListReadersW(context, nullptr, nullptr, &chars);
  if (rv != SCARD_S_SUCCESS) return failed("SCardListReadersW", rv);
  std::vector<wchar_t> names(chars);
  rv = SCardListReadersW(context, nullptr, names.data(), &chars);
  if (rv != SCARD_S_SUCCESS) return failed("SCardListReadersW", rv);
  std::string listed;
  for (const wchar_t* name = names.data(); *name; name += wcslen(name) + 1) {
    listed += (listed.empty() ? "" : "|") + narrow(name);
  }
  printf("readers: %s\n", listed.c_str());

  // The card enters the reader when the driver next polls for it (every 400 ms); a removed card is noticed the same
  // way. A reader wait does not block under Wine, so this polls.
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  for (int attempt = 0;; ++attempt) {
    rv = SCardConnectW(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    if (rv != static_cast<LONG>(SCARD_E_NO_SMARTCARD) || attempt == 100) break;
    Sleep(50);
  }
  if (rv != SCARD_S_SUCCESS) return failed("SCardConnectW", rv);
  printf("protocol: %s\n", protocol == SCARD_PROTOCOL_T1 ? "T=1" : protocol == SCARD_PROTOCOL_T0 ? "T=0" : "other");

  BYTE atr[36];
  DWORD atr_size = sizeof atr, state = 0, status_protocol = 0, name_chars = 0;
  rv = SCardStatusW(card, nullptr, &name_chars, &state, &status_protocol, atr, &atr_size);
  if (rv != SCARD_S_SUCCESS) return failed("SCardStatusW", rv);
  printf("atr: %s\n", hex(atr, atr_size).c_str());

  BYTE answer[258];
  DWORD answer_size = sizeof answer;
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  rv = SCardTransmit(card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, answer, &answer_size);
  if (rv != SCARD_S_SUCCESS) return failed("SCardTransmit", rv);
  printf("answer: %s\n", hex(answer, answer_size).c_str());

  rv = SCardDisconnect(card, SCARD_LEAVE_CARD);
  if (rv != SCARD_S_SUCCESS) return failed("SCardDisconnect", rv);
  rv = SCardReleaseContext(context);
  if (rv != SCARD_S_SUCCESS) return failed("SCardReleaseContext", rv);
  return 0;
}
