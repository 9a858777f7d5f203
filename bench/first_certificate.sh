#!/usr/bin/env bash
# Time from the first handshake for a new name to the served handshake, the certificate being
# obtained from Debian's pebble on loopback within the handshake; median over several names, for
# ECDSA and RSA clients, with the ACME requests each issuance took.
# Usage: bash bench/first_certificate.sh [build dir (default build)] [names per kind (9)] [nonce rejection % (0)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target first_certificate_bench >/dev/null
for tool in /usr/bin/pebble /usr/bin/pebble-challtestsrv; do
  [ -x "$tool" ] || { echo "bench: missing $tool (apt-get install pebble)" >&2; exit 1; }
done
echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
"$build/bench/first_certificate_bench" "${2:-9}" "${3:-0}"
