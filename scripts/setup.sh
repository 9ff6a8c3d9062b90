#!/usr/bin/env bash
# Installs what the builds need on a Debian 12 machine, and is safe to run
# again: a second run only checks, which takes seconds.
#
# Usage: setup.sh [demo|windows-build|all]
#   demo           what the demo needs: the Linux build's Debian packages, Chromium
#                  for the queue page, and from npm the page's fonts and the
#                  browser driver; nothing for Windows
#   windows-build  what building and signing the Windows program needs (make
#                  release): no Linux libraries, test tools, Wine or GoogleTest
#   all            (the default) everything the tests and both builds need:
#  - Debian packages (only the missing ones)
#  - for the Windows build, static MinGW-w64 builds of libsodium and RE2 from
#    Debian's source packages, GoogleTest/GoogleMock from Debian's googletest
#    sources, and Debian's nlohmann/json headers, all in $ZQ_DEPS/mingw64
#  - the WebView2 SDK from NuGet in $ZQ_DEPS/webview2/current, checked against
#    its pinned hash (scripts/nuget-pin.sh) when fetched and when found cached
#  - the build's own Wine prefix in $ZQ_DEPS/wineprefix
#
# Each cross-built library is cached by its Debian source version (a stamp in
# $ZQ_DEPS/stamps). Build logs go to $ZQ_DEPS/logs.
set -eEuo pipefail

started=$SECONDS
mode=${1:-all}
case $mode in
  demo | windows-build | all) ;;
  *)
    echo "usage: $0 [demo|windows-build|all]" >&2
    exit 2
    ;;
esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"

export ZQ_DEPS=${ZQ_DEPS:-/var/cache/zq-support}
jobs=${ZQ_JOBS:-2}
webview2Versions=${ZQ_WEBVIEW2_VERSIONS:-"1.0.2903.40 1.0.3719.77"}
triplet=x86_64-w64-mingw32
prefix="$ZQ_DEPS/mingw64"
stamps="$ZQ_DEPS/stamps"
logs="$ZQ_DEPS/logs"
# The Debian interpreter, not a pyenv shim: RE2's table scripts need Debian's six.
python=/usr/bin/python3

# The Linux program, its tools, the support site (zq-desk: Boost.Beast, SQLite
# or PostgreSQL through libpq) and the demo.
linuxPackages=(
  g++ cmake make pkg-config ninja-build
  xvfb xauth xdotool x11-utils
  libcurl4-openssl-dev libssl-dev libsodium-dev libre2-dev nlohmann-json3-dev googletest libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libboost-dev libsqlite3-dev libpq-dev
  imagemagick openssl python3
  nodejs npm
)
# The cross build of the Windows program, its signing and its format check.
# The -dev packages name the Debian source versions that are cross-built.
windowsBuildPackages=(
  cmake make pkg-config ninja-build
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libsodium-dev libre2-dev nlohmann-json3-dev
  icoutils librsvg2-bin openssl osslsigncode libengine-pkcs11-openssl
  python3 python3-six perl unicode-data
  dpkg-dev autoconf automake libtool
  nodejs npm
)
# The tests and the benchmarks on top (the Rust ones for RustDesk's own
# reader of its settings file, built offline from Debian's crates).
testPackages=(
  wine wine64
  cargo rustc librust-toml-dev librust-serde-dev librust-serde-derive-dev
  clang libclang-rt-14-dev
  softhsm2
  chromium curl hyperfine time
  shellcheck shfmt
  postgresql-15 nginx-light wrk linux-perf
)
case $mode in
  demo) aptPackages=("${linuxPackages[@]}" chromium) ;;
  windows-build) aptPackages=("${windowsBuildPackages[@]}") ;;
  all) aptPackages=("${linuxPackages[@]}" "${windowsBuildPackages[@]}" "${testPackages[@]}") ;;
esac

say() { echo "setup: $*"; }
phase=0
phases=$(case $mode in demo) echo 2 ;; windows-build) echo 4 ;; *) echo 5 ;; esac)
step() {
  phase=$((phase + 1))
  say "[$phase/$phases] $* ($((SECONDS - started)) s so far)"
}
# On a fresh machine apt works for minutes: a line every 30 s shows that it moves.
# (sleep's output goes nowhere: a killed ticker's last sleep must not hold a pipe open.)
ticker=""
aptProgress() { # log firstLine total
  local begun=$SECONDS got unpacked setUp
  while sleep 30 >/dev/null 2>&1; do
    got=$(tail -n +"$2" "$1" | grep -c '^Get:' || true)
    unpacked=$(tail -n +"$2" "$1" | grep -c '^Unpacking' || true)
    setUp=$(tail -n +"$2" "$1" | grep -c '^Setting up' || true)
    say "Debian packages ($((SECONDS - begun)) s): of $3, $got downloaded, $unpacked unpacked, $setUp set up"
  done
}
stopTicker() {
  [[ -n $ticker ]] || return 0
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  ticker=""
}
die() {
  stopTicker
  echo "setup: FAILED: $*" >&2
  exit 1
}
trap 'die "command failed (line $LINENO): $BASH_COMMAND"' ERR

inDir() {
  local dir=$1
  shift
  (cd "$dir" && "$@")
}

# Runs a build step quietly; on failure shows the end of its log.
logged() {
  local name=$1
  shift
  local log="$logs/$name.log"
  if ! "$@" >>"$log" 2>&1; then
    echo "---- last lines of $log ----" >&2
    tail -n 40 "$log" >&2
    die "$name: '$*' failed (full log: $log)"
  fi
}

waitForApt() {
  local waited=0
  while pgrep -x apt-get >/dev/null || pgrep -x dpkg >/dev/null || pgrep -x apt >/dev/null; do
    ((waited++ % 12 == 0)) && say "waiting for another apt/dpkg run to finish"
    sleep 5
  done
}

# ---------------------------------------------------------------- Debian packages

installPackages() {
  local -A installed=()
  local pkg status missing=()
  while read -r pkg status; do
    [[ $status == installed ]] && installed[$pkg]=1
  done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${aptPackages[@]}" 2>/dev/null || true)
  for pkg in "${aptPackages[@]}"; do
    [[ -n ${installed[$pkg]:-} ]] && continue
    # Node.js may come from elsewhere (it bundles npm); Debian's npm would clash.
    case $pkg in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$pkg")
  done
  if ((${#missing[@]} == 0)); then
    say "Debian packages: all ${#aptPackages[@]} present"
    return
  fi
  ((EUID == 0)) || die "missing Debian packages (${missing[*]}); run this script as root"
  say "installing Debian packages: ${missing[*]}"
  waitForApt
  export DEBIAN_FRONTEND=noninteractive
  logged apt apt-get -o DPkg::Lock::Timeout=600 update -q
  local total from
  total=$(apt-get -s install "${missing[@]}" 2>/dev/null | grep -c '^Inst' || true)
  from=$(($(wc -l <"$logs/apt.log") + 1))
  say "Debian packages: $total to install with what they need"
  aptProgress "$logs/apt.log" "$from" "$total" &
  ticker=$!
  logged apt apt-get -o DPkg::Lock::Timeout=600 install -y -q "${missing[@]}"
  stopTicker
  say "Debian packages: $total installed"
}

# Source version of the Debian package that the Linux build uses.
sourceVersion() {
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || die "package $1 is not installed"
}

isDone() { [[ -f "$stamps/$1" ]]; }
# cached STAMP LABEL FILE...: the build behind STAMP is done and its files are all there.
cached() {
  local stamp=$1 label=$2 file
  shift 2
  isDone "$stamp" || return 1
  for file in "$@"; do [[ -f $file ]] || return 1; done
  say "$label: cached"
}
markDone() {
  rm -f "$stamps/${1%%-[0-9]*}"-[0-9]*
  touch "$stamps/$1"
}

# ------------------------------------------------------ Debian sources (private apt)

srcTmp=""
srcLines=()

# apt with its own source list and lists folder: the machine's apt configuration
# and lists are never changed, so there is nothing to restore afterwards.
privateApt() {
  local list=$1
  shift
  apt-get -o Dir::Etc::SourceList="$list" -o Dir::Etc::SourceParts="$srcTmp/parts" \
    -o Dir::State::Lists="$srcTmp/lists" -o Dir::Cache::Archives="$srcTmp/archives" \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    -o APT::Sandbox::User=root -q "$@"
}

prepareSources() {
  [[ -n $srcTmp ]] && return
  srcTmp=$(mktemp -d "${TMPDIR:-/tmp}/zq-sources.XXXXXX")
  mkdir -p "$srcTmp/parts" "$srcTmp/lists/partial" "$srcTmp/archives/partial"
  # shellcheck disable=SC2016  # $(REPO_URI) and the others are apt's fields, not the shell's
  local format='deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(REPO_URI) $(RELEASE) $(COMPONENT)'
  local targets
  targets=$(apt-get indextargets --format "$format" 'Created-By: Packages' 'Origin: Debian' | sort -u)
  if [[ -z $targets ]]; then
    # Lists never fetched on this machine: the origin is not known yet.
    waitForApt
    logged sources apt-get update -q
    targets=$(apt-get indextargets --format "$format" 'Created-By: Packages' 'Origin: Debian' | sort -u)
  fi
  [[ -n $targets ]] || die "no Debian archive in the machine's apt sources"
  # The main archive first: a security mirror may lack the original tarballs.
  mapfile -t srcLines < <(
    grep -v -- '-security' <<<"$targets" || true
    grep -- '-security' <<<"$targets" || true
  )
  printf '%s\n' "${srcLines[@]}" >"$srcTmp/all.list"
  logged sources privateApt "$srcTmp/all.list" update
}

# fetchSource PACKAGE VERSION DEST: unpacks Debian's source of that version in DEST.
fetchSource() {
  local pkg=$1 version=$2 dest=$3 line i=0
  prepareSources
  for line in "${srcLines[@]}"; do
    printf '%s\n' "$line" >"$srcTmp/one-$i.list"
    rm -rf "$dest" && mkdir -p "$dest"
    if (cd "$dest" && privateApt "$srcTmp/one-$i.list" source "$pkg=$version" >>"$logs/sources.log" 2>&1); then
      return 0
    fi
    i=$((i + 1))
  done
  die "could not fetch Debian source $pkg=$version (log: $logs/sources.log)"
}

cleanupSources() {
  [[ -n $srcTmp ]] && rm -rf "$srcTmp"
  return 0
}

# ----------------------------------------------------------- cross-built libraries

buildLibsodium() {
  local version stamp work src
  version=$(sourceVersion libsodium-dev)
  stamp="libsodium-$version"
  cached "$stamp" "libsodium $version" "$prefix/lib/libsodium.a" && return
  say "libsodium $version: cross-building (a few minutes)"
  work="$ZQ_DEPS/build/libsodium"
  : >"$logs/libsodium.log"
  fetchSource libsodium "$version" "$work"
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libsodium-*' | head -n 1)
  [[ -n $src ]] || die "libsodium source not unpacked in $work"
  # autogen.sh would fetch config.guess/config.sub from the web otherwise.
  logged libsodium inDir "$src" env DO_NOT_UPDATE_CONFIG_SCRIPTS=1 ./autogen.sh
  logged libsodium inDir "$src" ./configure --host="$triplet" --prefix="$prefix" \
    --disable-shared --enable-static --disable-dependency-tracking \
    CC="$triplet-gcc-posix" AR="$triplet-ar" RANLIB="$triplet-ranlib"
  logged libsodium make -C "$src" -j"$jobs"
  logged libsodium make -C "$src" install
  rm -f "$prefix/lib/libsodium.la"
  rm -rf "$work"
  markDone "$stamp"
}

buildRe2() {
  local version stamp work src
  version=$(sourceVersion libre2-dev)
  stamp="re2-$version"
  work="$ZQ_DEPS/build/re2"
  # RE2's log lines carry __FILE__: a library that still names its build folder
  # would make the program's bytes depend on where $ZQ_DEPS is, so it is built
  # again (once) with that folder mapped away.
  if [[ -f $prefix/lib/libre2.a ]] && ! grep -qaF "/build/re2/src/" "$prefix/lib/libre2.a"; then
    cached "$stamp" "re2 $version" "$prefix/lib/libre2.a" && return
  fi
  say "re2 $version: cross-building"
  : >"$logs/re2.log"
  fetchSource re2 "$version" "$work/src"
  src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 're2-*' | head -n 1)
  [[ -n $src ]] || die "re2 source not unpacked in $work/src"
  # Debian's source omits the generated tables; its unicode.py reads /usr/share/unicode.
  {
    perl "$src/re2/make_perl_groups.pl" >"$src/re2/perl_groups.cc" \
      && inDir "$src/re2" "$python" make_unicode_casefold.py >"$src/re2/unicode_casefold.cc" \
      && inDir "$src/re2" "$python" make_unicode_groups.py >"$src/re2/unicode_groups.cc"
  } 2>>"$logs/re2.log" || die "re2: generating the Unicode tables failed (log: $logs/re2.log)"
  logged re2 cmake -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DRE2_BUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$src/=" -DCMAKE_INSTALL_PREFIX="$prefix"
  logged re2 cmake --build "$work/build" -j"$jobs"
  logged re2 cmake --install "$work/build"
  # Same pkg-config name as Debian's libre2-dev, for the cross build.
  cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: re2
Description: RE2 regular expression library (static, MinGW-w64)
Version: ${version%%+*}
Cflags: -I\${includedir}
Libs: -L\${libdir} -lre2
EOF
  rm -rf "$work"
  markDone "$stamp"
}

buildGoogletest() {
  local version stamp work
  version=$(dpkg-query -W -f='${Version}' googletest)
  stamp="googletest-$version"
  cached "$stamp" "googletest $version" "$prefix/lib/libgtest.a" "$prefix/lib/libgmock.a" && return
  say "googletest $version: cross-building"
  [[ -f /usr/src/googletest/CMakeLists.txt ]] || die "/usr/src/googletest missing (Debian package googletest)"
  work="$ZQ_DEPS/build/googletest"
  : >"$logs/googletest.log"
  rm -rf "$work"
  logged googletest cmake -S /usr/src/googletest -B "$work" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix"
  logged googletest cmake --build "$work" -j"$jobs"
  logged googletest cmake --install "$work"
  rm -rf "$work"
  markDone "$stamp"
}

copyNlohmann() {
  local version stamp
  version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
  stamp="nlohmann-json-$version"
  cached "$stamp" "nlohmann/json $version" "$prefix/include/nlohmann/json.hpp" && return
  say "nlohmann/json $version: copying headers"
  rm -rf "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
  mkdir -p "$prefix/include" "$prefix/share/cmake" "$prefix/share/pkgconfig"
  cp -a /usr/include/nlohmann "$prefix/include/"
  # Its CMake package finds the headers relative to itself, so it moves along.
  if [[ -d /usr/share/cmake/nlohmann_json ]]; then
    cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  fi
  sed "s|-I/usr/include|-I$prefix/include|" /usr/share/pkgconfig/nlohmann_json.pc \
    >"$prefix/share/pkgconfig/nlohmann_json.pc"
  markDone "$stamp"
}

# ------------------------------------------------------------------------ WebView2

# The package as NuGet gave it, checked against its pinned hash (nuget-pin.sh).
webview2Pinned() { # webview2Pinned FOLDER VERSION
  bash "$here/nuget-pin.sh" microsoft.web.webview2 "$2" "$1/microsoft.web.webview2.$2.nupkg"
}

fetchWebview2() {
  local dir="$ZQ_DEPS/webview2" v tmp tfm got=""
  for v in $webview2Versions; do
    if [[ -f $dir/$v/.zq-complete ]] && webview2Pinned "$dir/$v" "$v" 2>>"$logs/webview2.log"; then
      got=$v
      break
    fi
  done
  if [[ -z $got ]]; then
    command -v dotnet >/dev/null || die "the dotnet CLI is needed to fetch the WebView2 SDK from NuGet"
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/zq-webview2.XXXXXX")
    tfm="net$(dotnet --version | cut -d. -f1).0"
    : >"$logs/webview2.log"
    for v in $webview2Versions; do
      say "WebView2 SDK $v: fetching from NuGet"
      cat >"$tmp/fetch.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>$tfm</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include="Microsoft.Web.WebView2" Version="[$v]" /></ItemGroup>
</Project>
EOF
      if (cd "$tmp" && DOTNET_NOLOGO=1 DOTNET_CLI_TELEMETRY_OPTOUT=1 \
        dotnet restore fetch.csproj --packages "$tmp/packages" >>"$logs/webview2.log" 2>&1) \
        && [[ -f $tmp/packages/microsoft.web.webview2/$v/build/native/include/WebView2.h ]] \
        && webview2Pinned "$tmp/packages/microsoft.web.webview2/$v" "$v" 2>>"$logs/webview2.log"; then
        rm -rf "${dir:?}/$v"
        mkdir -p "$dir"
        cp -a "$tmp/packages/microsoft.web.webview2/$v" "$dir/$v"
        touch "$dir/$v/.zq-complete"
        got=$v
        break
      fi
      say "WebView2 SDK $v: not available, or not the pinned package (log: $logs/webview2.log)"
    done
    rm -rf "$tmp"
    [[ -n $got ]] || die "no WebView2 SDK version could be fetched (tried: $webview2Versions)"
  else
    say "WebView2 SDK $got: cached"
  fi
  ln -sfn "$got" "$dir/current"
  webview2Version=$got
}

# -------------------------------------------------------------------------- main

mkdir -p "$ZQ_DEPS" 2>/dev/null || die "cannot create $ZQ_DEPS (set ZQ_DEPS to a writable folder)"
[[ -w $ZQ_DEPS ]] || die "$ZQ_DEPS is not writable (set ZQ_DEPS to a writable folder)"
mkdir -p "$stamps" "$logs" "$prefix/include" "$prefix/lib/pkgconfig"

# One run at a time per dependency folder.
exec 9>"$ZQ_DEPS/setup.lock"
if ! flock -n 9; then
  say "waiting for another setup run on $ZQ_DEPS"
  flock 9
fi
trap cleanupSources EXIT

step "Debian packages"
installPackages
# The tests start an nginx of their own, on their own ports; the package's
# service, started at its install, would hold port 80 for nothing.
if ((EUID == 0)) && [[ -s /run/nginx.pid ]]; then nginx -s quit 2>/dev/null || true; fi

if [[ $mode != demo ]]; then
  step "Windows libraries (cross-built once, then cached)"
  buildLibsodium
  buildRe2
  [[ $mode == windows-build ]] || buildGoogletest
  copyNlohmann
  cleanupSources
  rmdir "$ZQ_DEPS/build" 2>/dev/null || true

  step "WebView2 SDK"
  webview2Version=""
  fetchWebview2

  if [[ $mode == all ]]; then
    step "Wine prefix"
    say "Wine prefix: preparing ${ZQ_WINEPREFIX:-$ZQ_DEPS/wineprefix}"
    bash "$here/wine-run.sh" --init || die "the Wine prefix could not be prepared"
  fi
fi

# ------------------------------------------------------------------------ npm
# The page's fonts (built into the program) and the page tests' browser driver,
# as package-lock.json pins them; skipped while node_modules is up to date.
step "npm packages"
if [[ ! "$repo/node_modules/.package-lock.json" -nt "$repo/package-lock.json" ]]; then
  say "npm: installing the page's fonts and test driver"
  logged npm inDir "$repo" npm ci --no-audit --no-fund
else
  say "npm: up to date"
fi

if [[ $mode != demo ]]; then
  sdk="$ZQ_DEPS/webview2/current/build/native"
  say "done in $((SECONDS - started)) s"
  say "  MinGW libraries: $prefix/lib ($(cd "$prefix/lib" && echo lib*.a))"
  say "  WebView2 SDK $webview2Version: $sdk/include$([[ -f $sdk/x64/WebView2LoaderStatic.lib ]] && echo ", x64/WebView2LoaderStatic.lib")"
  if [[ $mode == all ]]; then
    say "  Wine prefix: ${ZQ_WINEPREFIX:-$ZQ_DEPS/wineprefix} (Windows 10)"
  fi
else
  say "done in $((SECONDS - started)) s (for the demo; the Windows build's set-up comes with make test)"
fi
