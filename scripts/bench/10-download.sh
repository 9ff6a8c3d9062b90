# The download: the program's HTTPS client (through its download path) against
# the curl command-line tool, both fetching from the simulator over TLS.
# Prints table rows for scripts/bench.sh.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$ZQ_ROOT/scripts/simulator-lib.sh"
trap zq_simulator_stop_all EXIT

bench=$ZQ_BUILD/test-linux/tools/bench/zq_http_bench
work=$ZQ_BUILD/bench-download
rm -rf "$work" && mkdir -p "$work"
trap 'zq_simulator_stop_all; rm -rf "$work"' EXIT

zq_simulator_start ZQ_BENCH_PORTS 0 "$(dirname "$ZQ_TEST_CA")" 2>/dev/null
port=${ZQ_BENCH_PORTS%% *}
url() { echo "https://localhost:$port/support/download/linux?size=$1"; }

ours() { # size -> "bytes seconds"
  "$bench" "$(url "$1")" "$work/ours"
  rm -f "$work/ours"
}
reference() {
  curl -sS --fail --cacert "$ZQ_TEST_CA" -o "$work/curl" -w '%{size_download} %{time_total}\n' "$(url "$1")"
  rm -f "$work/curl"
}
mbps() { awk '{ printf "%.1f\n", $1 / $2 / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

size=200000000
runs=5
ourRates=() curlRates=()
ours 10000000 >/dev/null  # warm up the simulator and the page cache
for ((i = 0; i < runs; i++)); do
  ourRates+=("$(ours $size | mbps)")
  curlRates+=("$(reference $size | mbps)")
done
a=$(printf '%s\n' "${ourRates[@]}" | median)
b=$(printf '%s\n' "${curlRates[@]}" | median)
curlVersion=$(curl --version | awk 'NR == 1 { print $2 }')
printf '| download 200 MB, median of %d alternating runs | %s MB/s | %s MB/s (curl %s) | %s |\n' \
  "$runs" "$a" "$b" "$curlVersion" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"

peak() { # command... -> peak resident memory in MiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ { printf "%.1f\n", $2 / 1024 }'
}
for size in 10000000 500000000; do
  mb=$((size / 1000000))
  p=$(peak "$bench" "$(url $size)" "$work/ours")
  rm -f "$work/ours"
  q=$(peak curl -sS --fail --cacert "$ZQ_TEST_CA" -o "$work/curl" "$(url $size)")
  rm -f "$work/curl"
  printf '| peak memory, %d MB download | %s MiB | %s MiB (curl) | %s |\n' "$mb" "$p" "$q" \
    "$(awk -v a="$p" -v b="$q" 'BEGIN { printf "%.2f", a / b }')"
done
