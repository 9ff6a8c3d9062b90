#!/usr/bin/env bash
# A help desk's release of ZQ-Support-Windows.exe: builds it in a clean folder
# with the desk's settings, signs it with Authenticode when signing settings are
# given, checks what it made and writes the SHA-256 of every file beside it.
#
#   release.sh                    build, sign (if configured), check
#   release.sh --sign-only EXE    sign and check an already built EXE
#
# Settings come from the environment (make passes its variables on):
#   ZQ_SUPPORT_BASE ZQ_SERVER_HOST ZQ_SERVER_KEY
#   ZQ_RUSTDESK_PUBLISHER with ZQ_RUSTDESK_ISSUER, or ZQ_RUSTDESK_SHA256, or both:
#                                what a downloaded RustDesk must be (one is required;
#                                ZQ_RUSTDESK_UNPINNED=1 builds without, with a warning)
#   ZQ_RELEASE_DIR               output folder (default build/release)
# Signing with a PKCS#12 file:
#   ZQ_SIGN_PKCS12               the .p12/.pfx file with key and certificates
# or with a key on a PKCS#11 token:
#   ZQ_SIGN_PKCS11_MODULE        the token's PKCS#11 module (.so)
#   ZQ_SIGN_PKCS11_KEY           the key's pkcs11: URI
#   ZQ_SIGN_CERTS                the signing certificate and its intermediates (PEM)
#   [ZQ_SIGN_PKCS11_ENGINE]      OpenSSL's pkcs11 engine, if not found by itself
# and for both:
#   ZQ_SIGN_PASSWORD_FILE        file whose first line is the password or PIN;
#                                without it the password is asked on the terminal
#   ZQ_SIGN_PASSWORD             the password or PIN itself, when the script is
#                                started directly (make refuses it): taken, and
#                                dropped from the environment before anything starts
#   [ZQ_SIGN_TIMESTAMP_URL]      an RFC 3161 time-stamping server
#   [ZQ_SIGN_CA]                 root certificate(s) the signature must chain to
#                                (default: the system's store)
#   [ZQ_SIGN_TSA_CA]             the same for the time stamp
#
# The password is read by this script and handed to openssl and osslsigncode
# through an inherited file descriptor: it is never on a command line, in a
# child's environment or in a log.

# A process keeps the environment it was started with (/proc/PID/environ) for
# its whole life, unset or not, and every fork copies it. So a password that
# came in the environment is moved to a descriptor and the script starts
# again without it, before any other program starts.
if [[ -n ${ZQ_SIGN_PASSWORD+set} ]]; then
  exec 9<<<"$ZQ_SIGN_PASSWORD"
  unset ZQ_SIGN_PASSWORD
  export ZQ_SIGN_PASSWORD_FD=9
  exec "$BASH" "${BASH_SOURCE[0]}" "$@"
fi
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
exeName=ZQ-Support-Windows.exe
unsignedName=ZQ-Support-Windows.unsigned.exe

say() { echo "release: $*"; }
die() {
  echo "release: STOPPED: $*" >&2
  exit 1
}

# The password stays in this shell's variables only.
password=""
passwordGiven=false
if [[ -n ${ZQ_SIGN_PASSWORD_FD:-} ]]; then
  [[ $ZQ_SIGN_PASSWORD_FD == 9 ]] || die "ZQ_SIGN_PASSWORD_FD is set by this script only"
  IFS= read -r password <&9 || true
  exec 9<&-
  unset ZQ_SIGN_PASSWORD_FD
  passwordGiven=true
elif [[ -n ${ZQ_SIGN_PASSWORD_FILE:-} ]]; then
  [[ -f $ZQ_SIGN_PASSWORD_FILE && -r $ZQ_SIGN_PASSWORD_FILE ]] \
    || die "the password file ZQ_SIGN_PASSWORD_FILE=$ZQ_SIGN_PASSWORD_FILE cannot be read"
  IFS= read -r password <"$ZQ_SIGN_PASSWORD_FILE" || true
  password=${password%$'\r'}
  passwordGiven=true
fi

# Asks for the password on the terminal, without echo; false without a terminal.
askPassword() {
  (: </dev/tty) 2>/dev/null || return 1
  printf 'release: %s for %s (not shown): ' "$1" "$2" >/dev/tty
  IFS= read -rs password </dev/tty || true
  printf '\n' >/dev/tty
  passwordGiven=true
}

# ------------------------------------------------------------------- settings

signing=none
if [[ -n ${ZQ_SIGN_PKCS12:-} ]]; then
  signing=pkcs12
fi
if [[ -n ${ZQ_SIGN_PKCS11_MODULE:-}${ZQ_SIGN_PKCS11_KEY:-} ]]; then
  [[ $signing == none ]] || die "give either ZQ_SIGN_PKCS12 or ZQ_SIGN_PKCS11_MODULE, not both"
  signing=pkcs11
fi
if [[ $signing == none ]] \
  && { $passwordGiven || [[ -n ${ZQ_SIGN_CERTS:-}${ZQ_SIGN_TIMESTAMP_URL:-}${ZQ_SIGN_CA:-} ]]; }; then
  die "signing settings without a key: set ZQ_SIGN_PKCS12, or ZQ_SIGN_PKCS11_MODULE and ZQ_SIGN_PKCS11_KEY"
fi

readable() { # readable SETTING: the file it names exists and can be read
  local name=$1 path=${!1:-}
  [[ -n $path ]] || die "$name is not set"
  [[ -e $path ]] || die "$name=$path does not exist"
  [[ -f $path && -r $path ]] || die "$name=$path is not a readable file"
}

# Runs a command with the password on file descriptor 3.
withPassword() { "$@" 3< <(printf '%s' "$password"); }

checkSigningSettings() {
  case $signing in
    none) return ;;
    pkcs12)
      readable ZQ_SIGN_PKCS12
      $passwordGiven || askPassword password "$ZQ_SIGN_PKCS12" \
        || die "no password for $ZQ_SIGN_PKCS12: set ZQ_SIGN_PASSWORD_FILE, or run this on a terminal to type it"
      # Opening the file here gives a clear message before anything is built.
      # OpenSSL 3 needs its legacy provider for files that Windows exported.
      local out
      if ! out=$(withPassword openssl pkcs12 -in "$ZQ_SIGN_PKCS12" -passin fd:3 -noout 2>&1) \
        && ! out=$(withPassword openssl pkcs12 -legacy -in "$ZQ_SIGN_PKCS12" -passin fd:3 -noout 2>&1); then
        if grep -qi 'password' <<<"$out"; then
          die "wrong password for $ZQ_SIGN_PKCS12 (the PKCS#12 file cannot be opened with it)"
        fi
        die "$ZQ_SIGN_PKCS12 is not a readable PKCS#12 file: $(head -n 1 <<<"$out")"
      fi
      ;;
    pkcs11)
      readable ZQ_SIGN_PKCS11_MODULE
      [[ -n ${ZQ_SIGN_PKCS11_KEY:-} ]] || die "ZQ_SIGN_PKCS11_KEY (the key's pkcs11: URI) is not set"
      readable ZQ_SIGN_CERTS
      # A token may have no PIN: an empty answer gives none.
      if ! $passwordGiven && askPassword PIN "$ZQ_SIGN_PKCS11_KEY" && [[ -z $password ]]; then
        passwordGiven=false
      fi
      # Debian's libengine-pkcs11-openssl, unless another is named.
      pkcs11Engine=${ZQ_SIGN_PKCS11_ENGINE:-$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so}
      [[ -f $pkcs11Engine ]] \
        || die "OpenSSL's pkcs11 engine $pkcs11Engine is missing (Debian: libengine-pkcs11-openssl; or set ZQ_SIGN_PKCS11_ENGINE)"
      ;;
  esac
  [[ -z ${ZQ_SIGN_CA:-} ]] || readable ZQ_SIGN_CA
  [[ -z ${ZQ_SIGN_TSA_CA:-} ]] || readable ZQ_SIGN_TSA_CA
  command -v osslsigncode >/dev/null || die "osslsigncode is missing (run scripts/setup.sh windows-build)"
}

# ---------------------------------------------------------------- the folder

releaseDir=${ZQ_RELEASE_DIR:-$repo/build/release}
marker=.zq-release

# Only a folder this script made (or an empty one) is ever emptied.
prepareFolder() {
  mkdir -p "$releaseDir"
  releaseDir=$(cd "$releaseDir" && pwd)
  if [[ ! -f $releaseDir/$marker ]] && [[ -n $(ls -A "$releaseDir") ]]; then
    die "$releaseDir holds other files; name an empty or new folder in ZQ_RELEASE_DIR"
  fi
  find "$releaseDir" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
  touch "$releaseDir/$marker"
}

# -------------------------------------------------------------------- build

# Without a pin any validly signed program would be started as RustDesk.
checkPins() {
  [[ -z ${ZQ_RUSTDESK_PUBLISHER:-}${ZQ_RUSTDESK_SHA256:-} ]] || return 0
  if [[ ${ZQ_RUSTDESK_UNPINNED:-} != 1 ]]; then
    die "neither ZQ_RUSTDESK_PUBLISHER (with ZQ_RUSTDESK_ISSUER) nor ZQ_RUSTDESK_SHA256 is set: \
pin the RustDesk you serve (see the README), or set ZQ_RUSTDESK_UNPINNED=1 to build without"
  fi
  echo "release: WARNING: no RustDesk pin (ZQ_RUSTDESK_UNPINNED=1): the program will start any \
validly signed rustdesk.exe that the support site serves" >&2
}

buildProgram() {
  local setting
  for setting in ZQ_SUPPORT_BASE ZQ_SERVER_HOST ZQ_SERVER_KEY; do
    [[ -n ${!setting:-} ]] \
      || die "$setting is not set: a release needs the help desk's own settings (see the README)"
  done
  checkPins
  local tree=$releaseDir/cmake log=$releaseDir/build.log
  # Same bytes in any folder, at any time, under any locale or time zone.
  export TZ=UTC LC_ALL=C
  umask 022
  if [[ -z ${SOURCE_DATE_EPOCH:-} ]] && git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || true)
    if [[ -n $SOURCE_DATE_EPOCH ]]; then
      export SOURCE_DATE_EPOCH
    else
      unset SOURCE_DATE_EPOCH
    fi
  fi
  say "building $exeName for $ZQ_SUPPORT_BASE in $tree (log: $log)"
  if ! cmake --preset windows -S "$repo" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DZQ_TESTS=OFF \
    -DZQ_SUPPORT_BASE="$ZQ_SUPPORT_BASE" -DZQ_SERVER_HOST="$ZQ_SERVER_HOST" \
    -DZQ_SERVER_KEY="$ZQ_SERVER_KEY" -DZQ_RUSTDESK_PUBLISHER="${ZQ_RUSTDESK_PUBLISHER:-}" \
    -DZQ_RUSTDESK_ISSUER="${ZQ_RUSTDESK_ISSUER:-}" \
    -DZQ_RUSTDESK_SHA256="${ZQ_RUSTDESK_SHA256:-}" \
    -DZQ_CA_BUNDLE= >"$log" 2>&1; then
    grep -A8 'CMake Error' "$log" >&2 || tail -n 30 "$log" >&2
    die "configuring the build failed (log: $log)"
  fi
  if ! cmake --build "$tree" --target zq_program -j"${ZQ_JOBS:-2}" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "the build failed (log: $log)"
  fi
  [[ -f $tree/$exeName ]] || die "the build made no $tree/$exeName"
}

# -------------------------------------------------------------------- checks

# The format check of the test layers: PE32+ GUI program, system DLLs only,
# icon, version record, manifest, at most 3 MB.
checkFormat() {
  local exe=$1 report
  report=$releaseDir/checks/format-$(basename "$exe" .exe).xml
  mkdir -p "$(dirname "$report")"
  say "checking the format of $(basename "$exe")"
  python3 "$repo/tests/windows/check_windows_exe.py" "$exe" "$report" \
    || die "$(basename "$exe") failed the format check"
}

# ------------------------------------------------------------------ signing

partial=""
inputCopy=""
pkcs11Engine=""
cleanup() {
  [[ -z $partial ]] || rm -f "$partial"
  [[ -z $inputCopy ]] || rm -f "$inputCopy"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

signProgram() {
  local unsigned=$1 signed=$2 log=$releaseDir/sign.log
  partial=$signed.partial
  rm -f "$partial" "$signed"
  local args=(sign -h sha256 -n "ZQ Support" -i "$ZQ_SUPPORT_BASE")
  case $signing in
    pkcs12)
      args+=(-pkcs12 "$ZQ_SIGN_PKCS12")
      say "signing with $ZQ_SIGN_PKCS12"
      ;;
    pkcs11)
      args+=(-pkcs11engine "$pkcs11Engine")
      args+=(-pkcs11module "$ZQ_SIGN_PKCS11_MODULE" -key "$ZQ_SIGN_PKCS11_KEY" -certs "$ZQ_SIGN_CERTS")
      say "signing with the token key $ZQ_SIGN_PKCS11_KEY"
      ;;
  esac
  $passwordGiven && args+=(-readpass /dev/fd/3)
  [[ -z ${ZQ_SIGN_TIMESTAMP_URL:-} ]] || args+=(-ts "$ZQ_SIGN_TIMESTAMP_URL")
  if ! withPassword osslsigncode "${args[@]}" -in "$unsigned" -out "$partial" >"$log" 2>&1 </dev/null; then
    rm -f "$partial"
    sed 's/^/  /' "$log" >&2
    if [[ $signing == pkcs11 ]]; then
      grep -q 'PIN incorrect' "$log" && die "wrong PIN for the token of $ZQ_SIGN_PKCS11_KEY"
      die "signing failed: the token, its PIN or the key's URI was not accepted (log: $log)"
    fi
    die "signing failed (log: $log)"
  fi
  verifySignature "$partial" "$unsigned"
  mv -f "$partial" "$signed"
  partial=""
}

verifySignature() {
  local file=$1 unsigned=$2 log=$releaseDir/verify.log
  local args=(verify -in "$file")
  [[ -z ${ZQ_SIGN_CA:-} ]] || args+=(-CAfile "$ZQ_SIGN_CA")
  [[ -z ${ZQ_SIGN_TSA_CA:-} ]] || args+=(-TSA-CAfile "$ZQ_SIGN_TSA_CA")
  say "verifying the signature${ZQ_SIGN_CA:+ against $ZQ_SIGN_CA}"
  if ! osslsigncode "${args[@]}" >"$log" 2>&1 </dev/null; then
    sed 's/^/  /' "$log" >&2
    die "the signed file does not verify${ZQ_SIGN_CA:+ against $ZQ_SIGN_CA}; nothing was kept (log: $log)"
  fi
  # Taking the signature off again must give back exactly the built file.
  local stripped=$file.stripped
  if ! osslsigncode remove-signature -in "$file" -out "$stripped" >>"$log" 2>&1 </dev/null \
    || ! cmp -s "$stripped" "$unsigned"; then
    rm -f "$stripped"
    die "the signed file holds more than the built program and its signature (log: $log)"
  fi
  rm -f "$stripped"
  checkFormat "$file"
}

# -------------------------------------------------------------------- main

writeSums() {
  (cd "$releaseDir" && sha256sum -- "$@" >SHA256SUMS)
  say "SHA-256 ($releaseDir/SHA256SUMS):"
  sed 's/^/  /' "$releaseDir/SHA256SUMS"
}

main() {
  local unsignedInput=""
  case ${1:-} in
    "") ;;
    --sign-only)
      [[ -n ${2:-} ]] || die "usage: release.sh --sign-only EXE"
      [[ -f $2 ]] || die "$2 does not exist"
      [[ $signing != none ]] || die "--sign-only needs signing settings (ZQ_SIGN_PKCS12 or ZQ_SIGN_PKCS11_MODULE)"
      # The file may live in the folder that is emptied below.
      inputCopy=$(mktemp "${TMPDIR:-/tmp}/zq-release.XXXXXX")
      cp "$2" "$inputCopy"
      unsignedInput=$inputCopy
      ;;
    *) die "usage: release.sh [--sign-only EXE]" ;;
  esac

  checkSigningSettings
  prepareFolder
  if [[ -z $unsignedInput ]]; then
    buildProgram
    unsignedInput=$releaseDir/cmake/$exeName
  fi

  if [[ $signing == none ]]; then
    install -m 644 "$unsignedInput" "$releaseDir/$exeName"
    checkFormat "$releaseDir/$exeName"
    writeSums "$exeName"
    say "done: $releaseDir/$exeName (not signed: no signing settings given)"
    return
  fi
  install -m 644 "$unsignedInput" "$releaseDir/$unsignedName"
  checkFormat "$releaseDir/$unsignedName"
  signProgram "$releaseDir/$unsignedName" "$releaseDir/$exeName"
  writeSums "$unsignedName" "$exeName"
  say "done: $releaseDir/$exeName (signed, $(stat -c %s "$releaseDir/$exeName") bytes)"
}

main "$@"
