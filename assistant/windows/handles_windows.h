// Owners of the system's handles: each kind is let go with its own function,
// on every way out. COM references have their own owner (com_ptr_windows.h).
#pragma once

#include <windows.h>
#include <objbase.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <memory>
#include <type_traits>

namespace zq {

// Hands what a unique_ptr holds to the one function that releases it.
template <auto release>
struct ReleaseWith {
  template <class T>
  void operator()(T* handle) const {
    release(handle);
  }
};

// The file functions report a failure as INVALID_HANDLE_VALUE, not null.
inline void closeKernelHandle(HANDLE handle) {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}
inline void closeCertificateStore(HCERTSTORE store) { CertCloseStore(store, 0); }

// Processes, threads, pipe ends.
using KernelHandle = std::unique_ptr<void, ReleaseWith<closeKernelHandle>>;
// The service control manager and its services.
using ServiceHandle =
    std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ReleaseWith<CloseServiceHandle>>;
using RegistryKey = std::unique_ptr<std::remove_pointer_t<HKEY>, ReleaseWith<RegCloseKey>>;
using Icon = std::unique_ptr<std::remove_pointer_t<HICON>, ReleaseWith<DestroyIcon>>;
using Window = std::unique_ptr<std::remove_pointer_t<HWND>, ReleaseWith<DestroyWindow>>;
using GlobalMemory = std::unique_ptr<void, ReleaseWith<GlobalFree>>;
// A wide string a COM method handed out.
using CoTaskText = std::unique_ptr<wchar_t, ReleaseWith<CoTaskMemFree>>;
// Sessions, connections and requests alike.
using InternetHandle = std::unique_ptr<void, ReleaseWith<WinHttpCloseHandle>>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, ReleaseWith<CertFreeCertificateContext>>;
using CertificateStore = std::unique_ptr<void, ReleaseWith<closeCertificateStore>>;
using CertificateChain =
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ReleaseWith<CertFreeCertificateChain>>;

}  // namespace zq
