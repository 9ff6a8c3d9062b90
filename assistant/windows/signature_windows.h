// The Authenticode check of a downloaded program: the system's verdict on its
// signature, judged against the pinned publisher and issuer.
#pragma once

#include <windows.h>
#include <wintrust.h>

#include <string>
#include <string_view>

#include "error.h"

namespace zq {

// What the system's Authenticode check says of a program file.
struct SignatureFacts {
  // WinVerifyTrust with every certificate but the root checked for revocation.
  LONG status = TRUST_E_NOSIGNATURE;
  // The same check without revocation, made only when revocation could not
  // be determined; otherwise equal to status.
  LONG statusWithoutRevocation = TRUST_E_NOSIGNATURE;
  bool chainTrusted = false;  // the signer's chain ends in a trusted root, nothing revoked
  DWORD chainErrors = 0;      // CERT_TRUST_* error bits of that chain, for the log
  std::wstring signer;        // simple display name of the signing certificate
  std::wstring issuer;        // the same of the certificate that issued it
};
// With a handle, the file is read through it (the path names it only).
SignatureFacts inspectSignature(const std::string& path, HANDLE handle = nullptr);

enum class SignatureVerdict { accepted, acceptedRevocationUnknown, refused };
// A valid, trusted signature; a non-empty publisher must equal the signer's
// name, and a non-empty issuer the name of the certificate that issued the
// signer's. A revocation server out of reach does not refuse a good file.
SignatureVerdict judgeSignature(const SignatureFacts& facts, std::string_view publisher,
                                std::string_view issuer);
// Judges and logs: the codes of every refusal, and an unchecked revocation.
Error verifySignature(const std::string& path, std::string_view publisher, std::string_view issuer,
                      HANDLE handle = nullptr);
inline constexpr std::string_view unsignedDownloadText =
    "RustDesk downloaden mislukt; het bestand is niet geldig ondertekend";

}  // namespace zq
