#!/usr/bin/env bash
# Starting and stopping the support-site simulator (tools/simulator) from
# scripts. Source after lib.sh; sourced, not run: the caller sets the shell
# options. Each simulator also ends by itself once the shell that started it
# is gone.
ZQ_SIM_PIDS=()

# zq_simulator_start VAR PORT CERTDIR [simulator options...]
# Starts a simulator (PORT 0: a free one), waits until it listens and sets
# VAR to "<https port> <http port>".
zq_simulator_start() {
  local var=$1 port=$2 certs=$3
  shift 3
  local ready
  ready=$(mktemp -u "${TMPDIR:-/tmp}/zq-simulator.XXXXXX")
  python3 "$ZQ_ROOT/tools/simulator/simulator.py" --port "$port" --bind-wait 120 \
    --cert-dir "$certs" --ready-file "$ready" "$@" &
  ZQ_SIM_PIDS+=("$!")
  zq_await_ready "$var" "$!" "$ready" 1500 || {
    echo "simulator on port $port did not start" >&2
    return 1
  }
}

# zq_await_ready VAR PID FILE TENTHS: waits up to TENTHS tenths of a second for
# the process PID to write FILE, then exports its content as VAR.
zq_await_ready() {
  local var=$1 pid=$2 ready=$3 tenths=$4 i
  for ((i = 0; i < tenths; i++)); do
    if [[ -s $ready ]]; then
      printf -v "$var" '%s' "$(cat "$ready")"
      export "${var?}"
      rm -f "$ready"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

zq_simulator_stop_all() {
  local pid
  for pid in "${ZQ_SIM_PIDS[@]}"; do
    # A stopped simulator's status is that of the signal: not a failure here.
    if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  ZQ_SIM_PIDS=()
}

# zq_standin_start: starts the stand-in RustDesk server (tools/rustdesk-standin)
# with every mode on ports of its own and exports ZQ_STANDIN_PORTS, the JSON
# that names them. It ends with the shell that started it.
zq_standin_start() {
  local ready
  ready=$(mktemp -u "${TMPDIR:-/tmp}/zq-standin.XXXXXX")
  python3 "$ZQ_ROOT/tools/rustdesk-standin/standin.py" --all --ready-file "$ready" &
  ZQ_SIM_PIDS+=("$!")
  zq_await_ready ZQ_STANDIN_PORTS "$!" "$ready" 300 || {
    echo "stand-in RustDesk server did not start" >&2
    return 1
  }
}
