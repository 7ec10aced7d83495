#!/usr/bin/env bash
# bench/first_frame.sh [RUNS]: time from starting the client (Release, offscreen) to its
# first rendered frame, from the startup trace's time stamps. Each run gets a fresh
# profile in a private D-Bus session with its own keyring, as a first start would.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10}"
bin=build/release/bin/nimbra_vpn
[ -x "$bin" ] || { echo "build the Release tree first: scripts/build release" >&2; exit 2; }
work="$(mktemp -d /tmp/nimbra-first-frame.XXXXXX)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash -c '
  set -euo pipefail
  printf "bench-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  bin="$1"; runs="$2"; work="$3"
  results=()
  for i in $(seq 1 "$runs"); do
    run="$work/run-$i"; mkdir -p "$run/tmp"
    start=$(date +%s%3N)
    TMPDIR="$run/tmp" QT_QPA_PLATFORM=offscreen NIMBRA_AUTH_BASE_URL=http://127.0.0.1:9 \
      "$bin" --data-dir "$run/profile" >/dev/null 2>&1 &
    pid=$!
    trace="$run/profile/startup_trace.log"
    for _ in $(seq 1 1000); do
      grep -q "first frame rendered" "$trace" 2>/dev/null && break
      sleep 0.01
    done
    stamp=$(grep "first frame rendered" "$trace" | head -1 | cut -d" " -f1)
    frame=$(date -d "$stamp" +%s%3N)
    kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
    results+=($((frame - start)))
  done
  printf "%s\n" "${results[@]}" | sort -n | awk "{a[NR]=\$1} END {printf \"first frame after start: median %d ms, min %d ms, max %d ms over %d runs\n\", a[int((NR+1)/2)], a[1], a[NR], NR}"
' bash "$bin" "$runs" "$work"
