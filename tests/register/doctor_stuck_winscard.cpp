// A winscard.dll whose service never answers: SCardEstablishContext waits for ever, as WinSCard does when the
// Smart Card service is stuck. Loaded instead of Wine's own with WINEDLLOVERRIDES=winscard=n from the folder of
// the program that imports it; the other entries the doctor imports are here only so that it loads.

// Lean: the full windows.h declares the real WinSCard, whose imports these replace.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {
constexpr LONG kInternalError = static_cast<LONG>(0x80100001);
}

extern "C" {

__declspec(dllexport) DWORD g_rgSCardT0Pci[2] = {1, 8};
__declspec(dllexport) DWORD g_rgSCardT1Pci[2] = {2, 8};

__declspec(dllexport) LONG WINAPI SCardEstablishContext(DWORD, const void*, const void*, void*) {
  Sleep(INFINITE);
  return kInternalError;
}
__declspec(dllexport) LONG WINAPI SCardReleaseContext(ULONG_PTR) {
  return kInternalError;
}
__declspec(dllexport) LONG WINAPI SCardCancel(ULONG_PTR) {
  return kInternalError;
}
__declspec(dllexport) LONG WINAPI SCardListReadersA(ULONG_PTR, const char*, char*, DWORD*) {
  return kInternalError;
}
__declspec(dllexport) LONG WINAPI SCardGetStatusChangeA(ULONG_PTR, DWORD, void*, DWORD) {
  return kInternalError;
}
__declspec(dllexport) LONG WINAPI SCardConnectA(ULONG_PTR, const char*, DWORD, DWORD, ULONG_PTR*, DWORD*) {
  return kInternalError;
}
__declspec(dllexport) LONG WINAPI SCardDisconnect(ULONG_PTR, DWORD) {
  return kInternalError;
}
__declspec(dllexport) LONG WINAPI SCardTransmit(ULONG_PTR, const void*, const BYTE*, DWORD, void*, BYTE*, DWORD*) {
  return kInternalError;
}

}  // extern "C"
