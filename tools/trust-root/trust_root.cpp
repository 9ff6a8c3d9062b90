// Adds a test root certificate to, or removes it from, the local machine's
// Root store of the Windows it runs in. Meant for a Wine prefix of a build
// (scripts/wine-trust-root.sh), so that files signed under a test root pass
// the program's own signature check there; never for a real machine.
//
// Usage: zq-trust-root.exe add|remove|has CERTIFICATE
//   CERTIFICATE is DER or PEM. Exit status 0 done (for "has": present),
//   1 not done (for "has": absent), 2 wrong usage or unreadable certificate.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char usage[] = "usage: zq-trust-root.exe add|remove|has CERTIFICATE (DER or PEM)\n";

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
struct CertFreer {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};

std::vector<BYTE> readCertificate(const wchar_t* path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("-----BEGIN") == std::string::npos) return {text.begin(), text.end()};
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return {};
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    return {};
  }
  der.resize(size);
  return der;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring action = argc == 3 ? argv[1] : L"";
  if (action != L"add" && action != L"remove" && action != L"has") {
    std::fputs(usage, stderr);
    return 2;
  }
  std::vector<BYTE> der = readCertificate(argv[2]);
  std::unique_ptr<const CERT_CONTEXT, CertFreer> cert(
      der.empty() ? nullptr
                  : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size())));
  if (!cert) {
    std::fprintf(stderr, "zq-trust-root: no certificate in %ls\n", argv[2]);
    return 2;
  }
  std::unique_ptr<void, StoreCloser> store(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                                         CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
  if (!store) {
    std::fprintf(stderr, "zq-trust-root: cannot open the machine's Root store (%lu)\n",
                 GetLastError());
    return 1;
  }
  if (action == L"add") {
    if (!CertAddCertificateContextToStore(store.get(), cert.get(), CERT_STORE_ADD_REPLACE_EXISTING,
                                          nullptr)) {
      std::fprintf(stderr, "zq-trust-root: not added (%lu)\n", GetLastError());
      return 1;
    }
    return 0;
  }
  const CERT_CONTEXT* found = CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0,
                                                         CERT_FIND_EXISTING, cert.get(), nullptr);
  if (action == L"has") {
    if (found) CertFreeCertificateContext(found);
    return found ? 0 : 1;
  }
  // Deleting frees the context, also when it fails.
  if (found && !CertDeleteCertificateFromStore(found)) {
    std::fprintf(stderr, "zq-trust-root: not removed (%lu)\n", GetLastError());
    return 1;
  }
  return 0;
}
