// The Authenticode check of a downloaded program (WinVerifyTrust), and the
// verdict on its signer and issuer.
#include "signature_windows.h"

#include <wincrypt.h>
#include <softpub.h>

#include <cstdio>

#include "log.h"
#include "text_windows.h"

namespace zq {

namespace {

// Closes the state that WinVerifyTrust keeps between its calls.
class TrustState {
 public:
  TrustState(GUID action, WINTRUST_DATA& data) : action_(action), data_(data) {}
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;
  ~TrustState() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }

 private:
  GUID action_;
  WINTRUST_DATA& data_;
};

CRYPT_PROVIDER_SGNR* firstSigner(HANDLE stateData) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(stateData);
  return provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
}

// WinVerifyTrust already requires a chain to a trusted root; some
// implementations (Wine among them) let an untrusted root pass, so the
// signer's chain is looked at once more.
bool chainIsTrusted(const CRYPT_PROVIDER_SGNR* signer) {
  constexpr DWORD fatal = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                          CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                          CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_EXPLICIT_DISTRUST;
  return signer && signer->pChainContext &&
         (signer->pChainContext->TrustStatus.dwErrorStatus & fatal) == 0;
}

// The simple display name of the signing certificate, or with
// CERT_NAME_ISSUER_FLAG of the one that issued it.
std::wstring signerName(const CRYPT_PROVIDER_SGNR* signer, DWORD flags = 0) {
  if (!signer || signer->csCertChain == 0 || !signer->pasCertChain ||
      !signer->pasCertChain[0].pCert) {
    return {};
  }
  PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;
  DWORD size = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
  if (size <= 1) return {};
  std::wstring name(size, L'\0');
  CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name.data(), size);
  name.resize(size - 1);
  return name;
}

// One WinVerifyTrust of a file, with the signer's chain while it is open.
SignatureFacts checkTrust(const std::wstring& file, HANDLE handle, bool revocation) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = file.c_str();
  // Through the caller's handle when there is one: the bytes it holds, from
  // their start.
  fileInfo.hFile = handle;
  if (handle) {
    LARGE_INTEGER start{};
    SetFilePointerEx(handle, start, nullptr, FILE_BEGIN);
  }

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Every certificate of the chain is checked for revocation except the
  // root, which is trusted by being in the store.
  data.fdwRevocationChecks = revocation ? WTD_REVOKE_WHOLECHAIN : WTD_REVOKE_NONE;
  data.dwProvFlags =
      revocation ? WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT : WTD_REVOCATION_CHECK_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  SignatureFacts check;
  check.status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  check.statusWithoutRevocation = check.status;
  TrustState closeLater(action, data);
  const CRYPT_PROVIDER_SGNR* signer = firstSigner(data.hWVTStateData);
  check.chainTrusted = chainIsTrusted(signer);
  check.chainErrors =
      signer && signer->pChainContext ? signer->pChainContext->TrustStatus.dwErrorStatus : 0;
  check.signer = signerName(signer);
  check.issuer = signerName(signer, CERT_NAME_ISSUER_FLAG);
  return check;
}

// The revocation check could not reach an answer (no server, no list): not
// the same as revoked (CERT_E_REVOKED, CRYPT_E_REVOKED), which refuses.
bool revocationUnknown(LONG status) {
  return status == CERT_E_REVOCATION_FAILURE || status == CRYPT_E_REVOCATION_OFFLINE ||
         status == CRYPT_E_NO_REVOCATION_CHECK;
}

std::string hexCode(unsigned long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", code);
  return text;
}

}  // namespace

SignatureFacts inspectSignature(const std::string& path, HANDLE handle) {
  std::wstring file = wide(path);
  SignatureFacts facts = checkTrust(file, handle, true);
  if (!revocationUnknown(facts.status)) return facts;
  // Everything else must still hold: asked again without revocation, the
  // system's answer and its chain decide.
  SignatureFacts without = checkTrust(file, handle, false);
  without.status = facts.status;
  return without;
}

namespace {

bool nameMatches(const std::wstring& name, std::string_view pin) {
  return pin.empty() || name == wide(pin);
}

}  // namespace

SignatureVerdict judgeSignature(const SignatureFacts& facts, std::string_view publisher,
                                std::string_view issuer) {
  bool unknown = revocationUnknown(facts.status);
  LONG status = unknown ? facts.statusWithoutRevocation : facts.status;
  bool accepted = status == ERROR_SUCCESS && facts.chainTrusted &&
                  nameMatches(facts.signer, publisher) && nameMatches(facts.issuer, issuer);
  if (!accepted) return SignatureVerdict::refused;
  return unknown ? SignatureVerdict::acceptedRevocationUnknown : SignatureVerdict::accepted;
}

Error verifySignature(const std::string& path, std::string_view publisher, std::string_view issuer,
                      HANDLE handle) {
  SignatureFacts facts = inspectSignature(path, handle);
  switch (judgeSignature(facts, publisher, issuer)) {
    case SignatureVerdict::accepted: return {};
    case SignatureVerdict::acceptedRevocationUnknown:
      logf("handtekening geldig, intrekking niet te controleren (code %s); bestand aanvaard",
           hexCode(static_cast<unsigned long>(facts.status)));
      return {};
    case SignatureVerdict::refused: break;
  }
  logf(
      "handtekening afgewezen: code %s, zonder intrekking %s, keten %s, uitgever klopt %v, "
      "uitgevende CA klopt %v",
      hexCode(static_cast<unsigned long>(facts.status)),
      hexCode(static_cast<unsigned long>(facts.statusWithoutRevocation)),
      hexCode(facts.chainErrors), nameMatches(facts.signer, publisher),
      nameMatches(facts.issuer, issuer));
  return Error(std::string(unsignedDownloadText));
}

}  // namespace zq
