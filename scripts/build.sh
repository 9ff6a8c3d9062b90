#!/usr/bin/env bash
# Configures and builds the named builds: test-linux, test-windows, tsan.
# NAME:TARGET,TARGET builds only those targets of it (the demo needs two).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ZQ_ROOT"
[[ -x scripts/make-test-ca.sh ]] && bash scripts/make-test-ca.sh >/dev/null

for arg in "$@"; do
  name=${arg%%:*}
  targets=()
  if [[ $arg == *:* ]]; then
    IFS=, read -ra list <<<"${arg#*:}"
    for t in "${list[@]}"; do targets+=(--target "$t"); done
  fi
  case $name in
    test-linux)
      preset=linux
      extra=()
      ;;
    test-windows)
      preset=windows
      extra=()
      ;;
    tsan)
      preset=linux
      extra=(-DZQ_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo)
      ;;
    *)
      echo "unknown build: $name" >&2
      exit 2
      ;;
  esac
  echo "== build $name"
  mapfile -t settings < <(zq_test_settings)
  cmake --preset "$preset" -B "$ZQ_BUILD/$name" "${settings[@]}" "${extra[@]}" >"$ZQ_BUILD/$name.configure.log" 2>&1 \
    || {
      cat "$ZQ_BUILD/$name.configure.log"
      exit 1
    }
  cmake --build "$ZQ_BUILD/$name" -j2 "${targets[@]}"
done
