# Runs as the first process of bench/run's private namespaces (bench/run --instructions): each
# proxy in turn under callgrind, one worker on core 0, the backend and the load on core 1, under
# the load of one scenario of the side-by-side run. Only the middle of the load is counted:
# instrumentation goes on two seconds into it and off a second before its end, and the requests
# counted are those the backend answered in between.
#
# Prints the instructions each proxy ran per request (per connection for the new-connection
# scenarios), in all and by object (the proxy's own code, libcrypto, libssl, libc, ...). Counts
# do not follow this machine's speed the way times do, so they compare two proxies, or two builds,
# to within about a percent where the timed figures swing by ten. What they leave out is the
# kernel's share and how fast the instructions run (cache misses, lock traffic between cores).
set -uo pipefail

secs=$BENCH_SECONDS
[ "$secs" -ge 5 ] || secs=5  # two seconds of ramp-up, one of ending, and some to count
. "$(dirname "$0")/common.sh"

workers=1 pin_lg="taskset -c 1"
out=$b/callgrind
mkdir -p $out
chmod 1777 $out  # nginx's workers write theirs as nobody

# $1 = scenario, $2 = port: runs the scenario's load for $secs seconds.
load() {
  local url="https://bench.example:$2" o=$out/load
  case $1 in
    small) $pin_lg wrk -t1 -c50 -d"${secs}s" --timeout 30s -H 'Host: bench.example' "$url/" ;;
    big) $pin_lg wrk -t1 -c8 -d"${secs}s" --timeout 30s -H 'Host: bench.example' "$url/1m" ;;
    tls) $pin_lg wrk -t1 -c16 -d"${secs}s" --timeout 30s -H 'Host: bench.example' -s $b/close.lua "$url/" ;;
    h2small) $pin_lg h2load -t1 -c16 -m16 -D "$secs" "$url/" ;;
    h2big) $pin_lg h2load -t1 -c8 -m1 -D "$secs" "$url/1m" ;;
    full) $pin_lg "$work/idle_tls" churn "$2" bench.example "$secs" 16 ;;
  esac >$o 2>&1
}

# Requests the backend has answered so far: every request a proxy forwards, one per connection
# in the new-connection scenarios.
answered() { wc -l <$b/backend/access.log; }

# $1 = on | off: callgrind's instrumentation in every process of the proxy. Prints the backend's
# count from just before and just after, so that the caller can take their mean: the switch
# takes a moment, and requests answered meanwhile are half in and half out of the count.
instrument() {
  local p a z
  a=$(answered)
  for p in $pids; do callgrind_control -i "$1" "$p" >/dev/null 2>&1; done
  z=$(answered)
  echo $((a + z))
}

declare -A title=(
  [small]="HTTP/1.1 keep-alive small replies, 50 connections (per request)"
  [big]="1 MiB bodies, 8 connections (per request)"
  [tls]="new TLS connections, wrk with Connection: close (resumes sessions), 16 connections (per connection)"
  [h2small]="HTTP/2 small replies, 16 connections x 16 streams (per request)"
  [h2big]="HTTP/2 1 MiB bodies, 8 connections (per request)"
  [full]="new TLS connections, full handshakes, 16 client processes (per connection)"
)

# $1 = callgrind output files of one run, $2 = count: the total and the share of each object,
# largest first (objects below 0.5% left out), all per unit.
per_unit() {
  local files=$1 n=$2
  for f in $files; do
    callgrind_annotate --inclusive=no --threshold=100 --show=Ir "$f" 2>/dev/null |
      sed -n '/file:function/,$p' | grep -E '^ *[0-9,]+ .*\]\s*$' |
      sed -E 's/^ *([0-9,]+) .*\[([^]]+)\]\s*$/\1 \2/'
  done | awk -v n="$n" '
    { gsub(",", "", $1); o = $2; sub(".*/", "", o); sub(/\.so[.0-9]*$/, "", o); ir[o] += $1; all += $1 }
    END {
      printf "%.0f", all / n
      k = 0; for (o in ir) if (ir[o] >= all / 200) names[++k] = o
      for (i = 2; i <= k; i++) for (j = i; j > 1 && ir[names[j - 1]] < ir[names[j]]; j--) { t = names[j]; names[j] = names[j - 1]; names[j - 1] = t }
      for (i = 1; i <= k; i++) printf "  %s %.0f", names[i], ir[names[i]] / n
      printf "\n"
    }'
}

backend_log=$b/backend/access.log
start_backend 1
# nginx in one process: the load reaches the process that valgrind watches, and callgrind_control
# can reach it (a worker that has changed its user cannot be).
nginx_main=" master_process off;"
echo "== instructions per unit of work, under callgrind: one worker on core 0, load and backend on core 1, ${secs}s of load each"
for s in $BENCH_SCENARIOS; do
  [ -n "${title[$s]:-}" ] || { echo "instructions: no scenario \"$s\"" >&2; continue; }
  echo
  echo "${title[$s]}"
  base=""
  for n in $BENCH_PROXIES; do
    case $n in nginx | velanx) ;; *) continue ;; esac  # Go and HAProxy's threads fare badly under valgrind
    rm -f $out/cg.* $out/log.*
    pin_px="taskset -c 0 valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=$out/cg.%p --log-file=$out/log.%p"
    start_proxy "$n"
    # Under valgrind start-up takes many times longer, velanx's spare keys included.
    ok=""
    for i in $(seq 1 120); do
      [ "$(curl -sk --max-time 20 -H 'Host: bench.example' "https://bench.example:$proxy_port/")" = "hello from the backend" ] &&
        ok=1 && break
      sleep 1
    done
    if [ -z "$ok" ]; then
      echo "  $n: does not answer under valgrind, skipped"
      stop_tree "$proxy_pid"
      continue
    fi
    settle "$proxy_pid" 120
    pids=$(tree_pids "$proxy_pid")
    # Counted: the middle of the load, without its connections' start and its end.
    load "$s" "$proxy_port" &
    loader=$!
    sleep 2
    first=$(instrument on)
    sleep $((secs - 3))
    last=$(instrument off)
    wait $loader
    stop_tree "$proxy_pid"
    count=$(((last - first) / 2))
    if [ "$count" -le 0 ]; then
      echo "  $n: no request came through while counting"
      continue
    fi
    line=$(per_unit "$(ls $out/cg.* 2>/dev/null)" "$count")
    total=${line%% *}
    [ "$n" = nginx ] && base=$total
    ratio=$(awk -v a="$total" -v z="${base:-0}" 'BEGIN {if (z > 0) printf "%.2fx", a / z; else printf "-"}')
    printf '  %-7s %7s counted, %s instructions each (%s of nginx):%s\n' "$n" "$count" "$total" "$ratio" "${line#"$total"}"
  done
done
stop_tree "$backend_pid"
