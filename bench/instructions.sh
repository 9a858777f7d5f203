# Runs as the first process of bench/run's private namespaces (bench/run --instructions): each
# proxy in turn under callgrind, one worker on core 0, the backend and the load on core 1, under
# the load of one scenario of the side-by-side run. Only the middle of the load is counted:
# instrumentation goes on two seconds into it and off a second before its end, and the requests
# counted are those the backend answered in between.
#
# Prints the instructions each proxy ran per request (per connection for the new-connection
# scenarios), in all and by object (the proxy's own code, libcrypto, libssl, libc, ...), the
# misses of a model of the core's second-level cache, sized from sysfs, those of its first-level
# instruction and data caches, and the branches its predictor model got wrong. Counts do not
# follow this machine's speed the way times do, so they compare two proxies, or two builds, to
# within about a percent where the timed figures swing by ten. The instructions alone can
# mislead: the same library code runs slower in a process whose own code and data push more of it
# out of the cache, which is what the misses show (a process whose code per request outgrows the
# first-level instruction cache misses it on nearly every line it runs). What all of them leave
# out is the kernel's share and lock traffic between cores.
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

# $1 = callgrind output files of one run, $2 = count, $3 = events (a comma list, summed): the
# total and the share of each object, largest first (objects below 0.5% left out), all per unit.
# Read straight from callgrind's files: each cost line counts for the object of the function it
# is in, except the line after a call, which holds the callee's inclusive cost. (Summing
# callgrind_annotate's listing instead loses the functions it prints without their object.)
per_unit() {
  local files=$1 n=$2 events=$3
  # shellcheck disable=SC2086
  awk -v want="$events" -v n="$n" '
    BEGIN { nw = split(want, w, ",") }
    FNR == 1 { delete col; delete names; cur = "?"; skip = 0 }
    /^events:/ { for (i = 2; i <= NF; i++) for (j = 1; j <= nw; j++) if ($i == w[j]) col[i] = 1; next }
    /^c?ob=/ {  # "ob=(id) name" the first time, "ob=(id)" after; cob= names the callee object
      s = $0; sub(/^c?ob=/, "", s); o = s
      if (match(s, /^\([0-9]+\)/)) {
        id = substr(s, 2, RLENGTH - 2); o = substr(s, RLENGTH + 1); sub(/^ /, "", o)
        if (o != "") names[id] = o
        o = names[id]
      }
      if ($0 ~ /^ob=/) { sub(".*/", "", o); sub(/\.so[.0-9]*$/, "", o); cur = o }
      next
    }
    /^calls=/ { skip = 1; next }
    /^[0-9+*-]/ {
      if (skip) { skip = 0; next }
      for (i in col) if (i + 0 <= NF) { cost[cur] += $i; all += $i }  # keys are strings: compare as numbers
    }
    END {
      printf "%.0f", all / n
      k = 0; for (o in cost) if (cost[o] >= all / 200) order[++k] = o
      for (i = 2; i <= k; i++) for (j = i; j > 1 && cost[order[j - 1]] < cost[order[j]]; j--) { t = order[j]; order[j] = order[j - 1]; order[j - 1] = t }
      for (i = 1; i <= k; i++) printf "  %s %.0f", order[i], cost[order[i]] / n
      printf "\n"
    }' $files
}

# The core's second-level cache, for callgrind to model as its last level: equal instruction
# counts can still take unequal times, and what tells them apart here is mostly how often the
# work misses that cache (code and data that another part of the program pushed out). Empty
# when sysfs does not describe it, or describes one that callgrind cannot model.
l2_model() {
  local c size bytes ways line
  for c in /sys/devices/system/cpu/cpu0/cache/index*; do
    [ "$(cat "$c/level" 2>/dev/null)" = 2 ] && [ "$(cat "$c/type" 2>/dev/null)" = Unified ] || continue
    size=$(cat "$c/size") ways=$(cat "$c/ways_of_associativity") line=$(cat "$c/coherency_line_size")
    case $size in
      *K) bytes=$((${size%K} * 1024)) ;;
      *M) bytes=$((${size%M} * 1024 * 1024)) ;;
      *) continue ;;
    esac
    # callgrind needs a power-of-two number of sets
    local sets=$((bytes / (ways * line)))
    [ "$sets" -gt 0 ] && [ $((sets & (sets - 1))) -eq 0 ] || continue
    echo "$bytes,$ways,$line"
    return
  done
}

# $1 = label, $2 = count, $3 = events, $4 = nginx's total for the same figure (empty for nginx
# itself, which runs first): prints one figure's line and sets figure_total.
print_figure() {
  local line ratio
  line=$(per_unit "$(ls $out/cg.* 2>/dev/null)" "$2" "$3")
  figure_total=${line%% *}
  ratio=$(awk -v a="$figure_total" -v z="${4:-0}" 'BEGIN {if (z > 0) printf "%.2fx", a / z; else printf "-"}')
  printf '            %s: %s each (%s of nginx):%s\n' "$1" "$figure_total" "$ratio" "${line#"$figure_total"}"
}

backend_log=$b/backend/access.log
start_backend 1
# nginx in one process: the load reaches the process that valgrind watches, and callgrind_control
# can reach it (a worker that has changed its user cannot be).
nginx_main=" master_process off;"
llc=$(l2_model)
cache_opts="" l2_label=""
if [ -n "$llc" ]; then
  cache_opts="--cache-sim=yes --branch-sim=yes --LL=$llc"
  l2_label="L2 misses (modelled: $((${llc%%,*} / 1024)) KiB, $(echo "$llc" | cut -d, -f2)-way)"
fi
echo "== instructions per unit of work, under callgrind: one worker on core 0, load and backend on core 1, ${secs}s of load each"
[ -n "$llc" ] || echo "   (no second-level cache described in sysfs that callgrind can model: instructions only)"
for s in $BENCH_SCENARIOS; do
  [ -n "${title[$s]:-}" ] || { echo "instructions: no scenario \"$s\"" >&2; continue; }
  echo
  echo "${title[$s]}"
  base=""
  declare -A base_model=()
  for n in $BENCH_PROXIES; do
    case $n in nginx | velanx) ;; *) continue ;; esac  # Go and HAProxy's threads fare badly under valgrind
    rm -f $out/cg.* $out/log.*
    pin_px="taskset -c 0 valgrind --tool=callgrind --instr-atstart=no $cache_opts --callgrind-out-file=$out/cg.%p --log-file=$out/log.%p"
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
    # BENCH_KEEP: a directory that keeps each run's callgrind files, for callgrind_annotate.
    if [ -n "${BENCH_KEEP:-}" ]; then
      mkdir -p "$BENCH_KEEP/$s-$n" && cp $out/cg.* "$BENCH_KEEP/$s-$n/" 2>/dev/null
    fi
    count=$(((last - first) / 2))
    if [ "$count" -le 0 ]; then
      echo "  $n: no request came through while counting"
      continue
    fi
    printf '  %-7s %7s counted\n' "$n" "$count"
    print_figure instructions "$count" Ir "$base"
    [ "$n" = nginx ] && base=$figure_total
    if [ -n "$llc" ]; then
      # label, then callgrind's events summed for it
      for f in "$l2_label:ILmr,DLmr,DLmw" "L1 instruction misses:I1mr" "L1 data misses:D1mr,D1mw" \
        "mispredicted branches:Bcm,Bim"; do
        print_figure "${f%:*}" "$count" "${f##*:}" "${base_model[${f##*:}]:-}"
        [ "$n" = nginx ] && base_model[${f##*:}]=$figure_total
      done
    fi
  done
done
stop_tree "$backend_pid"
