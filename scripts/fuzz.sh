#!/usr/bin/env bash
# The libFuzzer targets (clang, AddressSanitizer and UBSan) for the config
# writer, the ID reader, the bridge's messages, the pairing answers and the
# server check's reader of RustDesk's frames,
# built apart from CMake under build/fuzz.
#   fuzz.sh          build, then run every target for FUZZ_SECONDS (600) at once
#   fuzz.sh build    build only
#   fuzz.sh corpus [REPORT.xml]
#                    build, then run each committed seed once (and write a JUnit
#                    report of it, one case a target)
# Seeds live in tests/fuzz/corpus/<target>/; what a run finds on top of them
# goes to build/fuzz/corpus/<target>/, a finding to build/fuzz/findings/.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ZQ_ROOT"

mode=${1:-run}
out=$ZQ_BUILD/fuzz
targets=(config_writer id_reader bridge_message pairing_answer rendezvous_reader)
core=(server_config rustdesk_id rustdesk_paths app_dir config_file patterns log format paths seams
  bridge pairing state support_links rendezvous_wire)
max_len=(8192 1024 1024 1024 4096)
CXX=${FUZZ_CXX:-clang++}

# True when the first file is missing or older than any of the others.
stale() {
  local target=$1
  shift
  [[ -e $target ]] || return 0
  for f in "$@"; do [[ $f -nt $target ]] && return 0; done
  return 1
}

build() {
  mkdir -p "$out/generated" "$out/obj"
  sed -e 's|@ZQ_SUPPORT_BASE@|https://support.fuzz.invalid|' \
    -e 's|@ZQ_SUPPORT_HOST@|support.fuzz.invalid|' \
    -e 's|@ZQ_SERVER_HOST@|rustdesk.fuzz.invalid|' \
    -e 's|@ZQ_SERVER_KEY@|emVscXVpc3QtcGxhY2Vob2xkZXItc2VydmVyLWtleSE=|' \
    -e 's|@ZQ_CA_BUNDLE@||' -e 's|@ZQ_SERVER_CHECK_HOST@||' \
    -e 's|@ZQ_SERVER_CHECK_RENDEZVOUS_PORT@|0|' -e 's|@ZQ_SERVER_CHECK_RELAY_PORT@|0|' \
    -e 's|@ZQ_RUSTDESK_PUBLISHER@||' -e 's|@ZQ_RUSTDESK_ISSUER@||' -e 's|@ZQ_RUSTDESK_SHA256_LOWER@||' -e 's|@PROJECT_VERSION@|1.0.4|' \
    -e 's|#cmakedefine01 ZQ_BUILD_WINDOWS|#define ZQ_BUILD_WINDOWS 0|' \
    assistant/core/build_settings.h.in >"$out/generated/build_settings.h.new"
  cmp -s "$out/generated/build_settings.h.new" "$out/generated/build_settings.h" \
    || mv "$out/generated/build_settings.h.new" "$out/generated/build_settings.h"
  rm -f "$out/generated/build_settings.h.new"

  local libCflags libs
  read -ra libCflags <<<"$(pkg-config --cflags re2 libsodium)"
  read -ra libs <<<"$(pkg-config --libs re2 libsodium)"
  local flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -Wall -Wextra -Werror
    -Iassistant/core -Ishared -I"$out/generated" -Itests/fuzz "${libCflags[@]}")
  local san=address,undefined
  local objs=()
  for unit in "${core[@]}"; do
    local obj=$out/obj/$unit.o
    if stale "$obj" "assistant/core/$unit.cpp" assistant/core/*.h shared/*.h "$out/generated/build_settings.h"; then
      "$CXX" "${flags[@]}" -fsanitize=fuzzer-no-link,$san -c "assistant/core/$unit.cpp" -o "$obj"
    fi
    objs+=("$obj")
  done
  for t in "${targets[@]}"; do
    stale "$out/$t" "tests/fuzz/${t}_fuzz.cpp" tests/fuzz/*.h assistant/core/*.h shared/*.h "${objs[@]}" || continue
    "$CXX" "${flags[@]}" -fsanitize=fuzzer,$san "tests/fuzz/${t}_fuzz.cpp" "${objs[@]}" \
      -o "$out/$t" "${libs[@]}"
  done
}

# Runs every seed once; prints each target's result (and, given a path, writes
# the JUnit report), fails when any fails.
corpus() {
  local report=${1:-} rc=0 t seeds cases=""
  mkdir -p "$out/findings"
  for t in "${targets[@]}"; do
    seeds=$(find "tests/fuzz/corpus/$t" -type f | wc -l)
    if "$out/$t" -runs=0 -artifact_prefix="$out/findings/$t-" "tests/fuzz/corpus/$t" \
      >"$out/$t.corpus.log" 2>&1; then
      echo "$t: $seeds seeds pass"
      cases+="$t ($seeds seeds)"$'\tok\n'
    else
      echo "$t: FAILED, see $out/$t.corpus.log"
      tail -20 "$out/$t.corpus.log"
      cases+="$t ($seeds seeds)"$'\tfailure\ta seed broke a property or crashed\t'"$out/$t.corpus.log"$'\n'
      rc=1
    fi
  done
  if [[ -n $report ]]; then
    printf '%s' "$cases" | python3 scripts/junit.py fuzz-corpus "$report" || true
  fi
  return $rc
}

run() {
  local seconds=${FUZZ_SECONDS:-600}
  local pids=() i=0
  mkdir -p "$out/findings"
  for t in "${targets[@]}"; do
    mkdir -p "$out/corpus/$t"
    nice -n 10 "$out/$t" -max_total_time="$seconds" -max_len="${max_len[$i]}" -print_final_stats=1 \
      -artifact_prefix="$out/findings/$t-" "$out/corpus/$t" "tests/fuzz/corpus/$t" \
      >"$out/$t.log" 2>&1 &
    pids+=($!)
    i=$((i + 1))
  done
  local rc=0
  for i in "${!targets[@]}"; do
    local t=${targets[$i]}
    if wait "${pids[$i]}"; then status=ok; else
      status=FINDING
      rc=1
    fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$' \
      || echo "?")
    echo "$t: $status, $runs executions in ${seconds}s (log $out/$t.log)"
  done
  return $rc
}

build
case $mode in
  build) ;;
  corpus) corpus "${2:-}" ;;
  run) run ;;
  *)
    echo "usage: fuzz.sh [build|corpus [REPORT.xml]|run]" >&2
    exit 2
    ;;
esac
