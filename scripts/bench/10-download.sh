#!/usr/bin/env bash
# The download: the program's HTTPS client (through its download path) against
# the curl command-line tool, both fetching from Debian's nginx over TLS on
# loopback, so that the figure is the client's and not the server's. Both trust
# the same certificates (the system's and the test CA). Prints table rows for
# scripts/bench.sh.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

bench=$ZQ_BUILD/test-linux/tools/bench/zq_http_bench
work=$ZQ_BUILD/bench-download
rm -rf "$work" && mkdir -p "$work/www" "$work/tmp"
nginxPid=""
stop() {
  [[ -n $nginxPid ]] && kill "$nginxPid" 2>/dev/null && wait "$nginxPid" 2>/dev/null
  rm -rf "$work"
}
trap stop EXIT

# nginx from Debian's package, unpacked into the cache rather than installed:
# an installed nginx would start a server of its own on port 80.
nginxDir() {
  local version dir
  version=$(apt-cache policy nginx | awk '/Candidate:/ { print $2 }')
  [[ -n $version && $version != "(none)" ]] || {
    echo "no nginx package known to apt" >&2
    return 1
  }
  dir=$ZQ_DEPS/nginx/$version
  if [[ ! -x $dir/usr/sbin/nginx ]]; then
    rm -rf "$dir.tmp" && mkdir -p "$dir.tmp"
    (cd "$dir.tmp" && apt-get download -q -o APT::Sandbox::User=root "nginx=$version" >/dev/null && dpkg-deb -x nginx_*.deb root) >&2
    rm -rf "$dir" && mv "$dir.tmp/root" "$dir" && rm -rf "$dir.tmp"
  fi
  echo "$dir"
}
nginx=$(nginxDir)/usr/sbin/nginx
nginxVersion=$("$nginx" -v 2>&1 | sed 's|.*nginx/||')
port=$ZQ_TEST_PORT
certs=$(dirname "$ZQ_TEST_CA")
# As root, nginx's worker would run as nobody, who may not reach the build folder.
user=""
[[ $(id -u) == 0 ]] && user="user root;"
cat >"$work/nginx.conf" <<EOF
$user
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log stderr warn;
events { worker_connections 16; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $certs/server.pem;
    ssl_certificate_key $certs/server.key;
    root $work/www;
  }
}
EOF
for size in 10000000 200000000 500000000; do
  head -c "$size" /dev/urandom >"$work/www/$size"
done
"$nginx" -e stderr -p "$work" -c "$work/nginx.conf" &
nginxPid=$!
for ((i = 0; i < 100; i++)); do
  curl -s -o /dev/null --cacert "$ZQ_TEST_CA" "https://localhost:$port/10000000" && break
  sleep 0.1
done

# The reference trusts what the program trusts: the system's store and the test CA.
trusted=$work/trusted.pem
cat "$(curl-config --ca 2>/dev/null || echo /etc/ssl/certs/ca-certificates.crt)" "$ZQ_TEST_CA" >"$trusted"

url() { echo "https://localhost:$port/$1"; }
# Each run also leaves the client's CPU seconds (user + system) in $work/cpu:
# on a busy machine the wall time moves with the load, the CPU time much less.
cpuTime() { /usr/bin/time -f '%U %S' -o "$work/cpu.raw" "$@" && awk '{ print $1 + $2 }' "$work/cpu.raw" >"$work/cpu"; }
ours() { # size -> "bytes seconds"
  cpuTime "$bench" "$(url "$1")" "$work/ours"
  rm -f "$work/ours"
}
reference() {
  cpuTime curl -sS --fail --cacert "$trusted" -o "$work/curl" -w '%{size_download} %{time_total}\n' "$(url "$1")"
  rm -f "$work/curl"
}
mbps() { awk '{ printf "%.1f\n", $1 / $2 / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

size=200000000
runs=5
ourRates=() curlRates=() ourCPU=() curlCPU=()
ours 10000000 >/dev/null # warm up the server and the page cache
reference 10000000 >/dev/null
for ((i = 0; i < runs; i++)); do
  ourRates+=("$(ours $size | mbps)")
  ourCPU+=("$(cat "$work/cpu")")
  curlRates+=("$(reference $size | mbps)")
  curlCPU+=("$(cat "$work/cpu")")
done
a=$(printf '%s\n' "${ourRates[@]}" | median)
b=$(printf '%s\n' "${curlRates[@]}" | median)
curlVersion=$(curl --version | awk 'NR == 1 { print $2 }')
printf '| download 200 MB from nginx %s over TLS on loopback, median of %d alternating runs | %s MB/s | %s MB/s (curl %s) | %s |\n' \
  "$nginxVersion" "$runs" "$a" "$b" "$curlVersion" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
c=$(printf '%s\n' "${ourCPU[@]}" | median)
d=$(printf '%s\n' "${curlCPU[@]}" | median)
printf '| CPU time of that download (user + system), median | %.2f s | %.2f s (curl) | %s |\n' \
  "$c" "$d" "$(awk -v a="$c" -v b="$d" 'BEGIN { printf "%.2f", a / b }')"

peak() { # command... -> peak resident memory in MiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ { printf "%.1f\n", $2 / 1024 }'
}
for size in 10000000 500000000; do
  mb=$((size / 1000000))
  p=$(peak "$bench" "$(url $size)" "$work/ours")
  rm -f "$work/ours"
  q=$(peak curl -sS --fail --cacert "$trusted" -o "$work/curl" "$(url $size)")
  rm -f "$work/curl"
  printf '| peak memory, %d MB download | %s MiB | %s MiB (curl) | %s |\n' "$mb" "$p" "$q" \
    "$(awk -v a="$p" -v b="$q" 'BEGIN { printf "%.2f", a / b }')"
done
