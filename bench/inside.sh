# Runs as the first process of the private namespaces set up by bench/run: starts the backend and
# each proxy in turn, drives the load, and prints the tables. Every process started here dies with
# the namespace when this script ends. Inputs come from bench/run through BENCH_* variables.
set -uo pipefail

secs=$BENCH_SECONDS
idle=$BENCH_IDLE
tls_clients=${BENCH_TLS_CLIENTS:-32}
rounds=${BENCH_ROUNDS:-1}
warm=${BENCH_WARMUP:-2}
sweep_secs=${BENCH_SWEEP_SECONDS:-6}
page_runs=${BENCH_PAGE_RUNS:-3}
page_limit=${BENCH_PAGE_LIMIT:-5}

. "$(dirname "$0")/common.sh"
res=$b/results.tsv
: >"$res"

record() { printf '%s\t%s\t%s\t%s\t%s\n' "$mode" "$1" "$2" "$3" "$round" >>"$res"; }

us_per() {  # $1 = CPU ticks, $2 = count -> microseconds of CPU per unit (empty for no units)
  awk -v d="$1" -v hz="$hz" -v n="${2:-0}" 'BEGIN {if (n > 0) printf "%.1f", d * 1e6 / hz / n}'
}
busy_pct() {  # $1 = CPU ticks over one scenario -> % of one core
  awk -v d="$1" -v hz="$hz" -v s="$secs" 'BEGIN {printf "%.0f", d * 100 / hz / s}'
}

# ---------------------------------------------------------------- the scenarios
run_wrk() {  # $1 = proxy, $2 = output file, $3 = connections, $4 = path, then extra wrk arguments
  local n=$1 out=$2 conns=$3 path=$4
  shift 4
  $pin_lg wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 5s -H 'Host: bench.example' "$@" \
    "https://bench.example:${port[$n]}$path" >"$out" 2>&1
}

# Starts the proxy $1 and checks its answers; on success its process and port go into pid[] and
# port[], where the scenarios find them.
launch() {
  start_proxy "$1"
  if ! check_proxy; then
    echo "   $1: does not answer correctly, skipped; its output:"
    tail -n 5 $b/$1/out $b/$1/error.log 2>/dev/null | sed 's/^/      /'
    stop_tree "$proxy_pid"
    return 1
  fi
  pid[$1]=$proxy_pid port[$1]=$proxy_port
}

# Each scenario is a function of the proxy's name.
# Records the CPU per request of a point of the sweep, split into the proxy's own time and the
# kernel's on its behalf. $1 = proxy, $2 = figure prefix, $3 = requests, $4 / $5 = cpu_split
# before / after.
record_cost() {
  local u=$((${5% *} - ${4% *})) s=$((${5#* } - ${4#* }))
  record "$1" "$2" "$(us_per "$((u + s))" "$3")"
  record "$1" "${2}_user" "$(us_per "$u" "$3")"
  record "$1" "${2}_sys" "$(us_per "$s" "$3")"
}
ticks() { echo $((${1% *} + ${1#* })); }  # utime + stime of a cpu_split
per_1k() { awk -v d="$1" -v n="${2:-0}" 'BEGIN {if (n > 0) printf "%.2f", d * 1000 / n}'; }

# One point of the concurrency sweep: $1 = proxy, $2 = h1 | h2, $3 = connections, $4 = streams
# per connection (h2). One client run of $warm + $sweep_secs seconds and a margin; the figures
# are those of the window after the warm-up, so that neither the clients' handshakes nor the
# backend connections a proxy opens to fill its pool count: requests and accepted connections
# from the backend's counters, the proxy's CPU from /proc, the window's length from the clock.
# Errors are the client's over the whole run.
sweep_point() {
  local n=$1 proto=$2 conns=$3 streams=${4:-1} id o client k0 k1 c0 c1 t0 t1 reqs accepts ns rps
  local url="https://bench.example:${port[$n]}/" run=$((warm + sweep_secs + 1))
  if [ "$proto" = h2 ]; then
    id=h2_${conns}x$streams
    echo "   $n: HTTP/2 small replies, $conns connections x $streams streams"
  else
    id=h1_$conns
    echo "   $n: HTTP/1.1 keep-alive small replies, $conns connections"
  fi
  o=$b/out-$mode-$n.$id
  if [ "$proto" = h2 ]; then
    $pin_lg h2load -t"$threads" -c "$conns" -m "$streams" -D "$run" "$url" >$o 2>&1 &
  else
    $pin_lg wrk -t"$threads" -c"$conns" -d"${run}s" --timeout 5s --latency -H 'Host: bench.example' "$url" >$o 2>&1 &
  fi
  client=$!
  sleep "$warm"
  k0=$(backend_counts) c0=$(cpu_split "${pid[$n]}") t0=$(date +%s%N)
  sleep "$sweep_secs"
  k1=$(backend_counts) c1=$(cpu_split "${pid[$n]}") t1=$(date +%s%N)
  wait $client
  ns=$((t1 - t0))
  # Less the later status query's own connection and request.
  accepts=$((${k1% *} - ${k0% *} - 1)) reqs=$((${k1#* } - ${k0#* } - 1))
  rps=$(awk -v r=$reqs -v ns=$ns 'BEGIN {printf "%.0f", r * 1e9 / ns}')
  record "$n" "sw_rps_$id" "$rps"
  record "$n" "sw_cpu_$id" "$(us_per "$(($(ticks "$c1") - $(ticks "$c0")))" "$reqs")"
  record "$n" "sw_bconn_$id" "$(per_1k "$accepts" "$reqs")"
  if [ "$proto" = h2 ]; then
    record "$n" "sw_errs_$id" "$(h2_field $o errors)"
  else
    record "$n" "sw_errs_$id" "$(wrk_field $o errors)"
  fi
  # Two points are the small-reply scenarios of the tables before the sweep's.
  case $id in
    h1_50)
      record "$n" rps "$rps"
      record "$n" p99ms "$(wrk_field $o p99ms)"
      record_cost "$n" cpuus "$reqs" "$c0" "$c1"
      record "$n" cpuus_opens "$(per_1k "$accepts" "$reqs")"
      record "$n" errs_small "$(wrk_field $o errors)"
      record "$n" busy_small "$(awk -v d=$(($(ticks "$c1") - $(ticks "$c0"))) -v hz="$hz" -v ns=$ns 'BEGIN {printf "%.0f", d * 100 / hz / (ns / 1e9)}')"
      ;;
    h2_16x16)
      record "$n" h2rps "$rps"
      record_cost "$n" h2cpu "$reqs" "$c0" "$c1"
      record "$n" h2cpu_opens "$(per_1k "$accepts" "$reqs")"
      record "$n" errs_h2small "$(h2_field $o errors)"
      ;;
  esac
}
sweep_points="h2:16:16 h2:64:10 h2:200:10 h2:4:100 h1:50 h1:1000"

# A first page load: a proxy just started (no pooled backend connection), one HTTP/2 connection
# asking for the page's 62 assets at once, a backend whose accept backlog is 5. Each run restarts
# the proxy; the figures are the whole load's wall time (h2load's, handshake included) and the
# backend connections accepted from the proxy's start to the load's end. A load still unfinished
# after $page_limit seconds is cut there (a proxy stuck on backend connections that the full
# backlog dropped would otherwise hold it for minutes): its time is the limit, its unfinished
# requests errors.
page_assets=62
page_begin() { stop_tree "$backend_pid"; backend_pid=""; }
page_end() {  # the nginx backend back, and every proxy restarted so that none holds a dead pool
  local n
  [ -n "$backend_pid" ] && stop_tree "$backend_pid"
  start_backend $workers
  for n in $up; do
    stop_tree "${pid[$n]}"
    launch "$n" && settle "${pid[$n]}"
  done
}
listen_overflows() {  # times this namespace dropped a completed connection for a full accept queue
  awk '$1 == "TcpExt:" { if (!h) { for (i = 2; i <= NF; i++) if ($i == "ListenOverflows") c = i; h = 1 } else print $c }' /proc/net/netstat
}
sc_page() {
  local n=$1 o=$b/out-$mode-$1.page r a0 a1 d0 d1 urls="" i
  echo "   $n: first page load, $page_assets assets over one HTTP/2 connection, cold proxy, backend backlog 5, $page_runs runs"
  for i in $(seq 1 $page_assets); do urls="$urls https://bench.example:${port[$n]}/asset/$i"; done
  for r in $(seq 1 "$page_runs"); do
    # The backend too starts afresh, so that nothing the last run left in its queues counts here.
    stop_tree "${pid[$n]}"
    [ -n "$backend_pid" ] && stop_tree "$backend_pid"
    start_page_backend
    a0=$(wc -l <$b/page/accepts) d0=$(listen_overflows)
    start_proxy "$n"
    pid[$n]=$proxy_pid
    settle "$proxy_pid"
    # shellcheck disable=SC2086
    timeout -s KILL $((page_limit + 10)) $pin_lg h2load -t1 -c1 -m$page_assets -n$page_assets -T "$page_limit" $urls >$o.$r 2>&1
    a1=$(wc -l <$b/page/accepts) d1=$(listen_overflows)
    record "$n" page_ms "$(h2_field $o.$r ms | awk -v cap=$((page_limit * 1000)) '{printf "%.2f", ($1 == "" || $1 > cap) ? cap : $1} END {if (!NR) printf "%.2f", cap}')"
    record "$n" page_bconn $((a1 - a0))
    record "$n" page_drops $((d1 - d0))
    record "$n" errs_page $((page_assets - $(h2_field $o.$r 2xx)))
  done
}
# Bodies at the points where throughput is bounded by copying rather than by requests: HTTP/1.1
# and HTTP/2 with 64 KiB and 1 MiB replies, each with the proxy's CPU per MiB relayed and its
# share of a core.
bulk_h1() {  # $1 = proxy, $2 = id, $3 = connections, $4 = path, $5 = MiB per reply
  local n=$1 id=$2 o=$b/out-$mode-$1.$2 c0 c1 total
  echo "   $n: HTTP/1.1 $4 bodies, $3 connections"
  c0=$(cpu_ticks "${pid[$n]}")
  run_wrk "$n" $o "$3" "$4"
  c1=$(cpu_ticks "${pid[$n]}")
  total=$(wrk_field $o total)
  record "$n" "${id}_mibs" "$(awk -v r="$(wrk_field $o rps)" -v m="$5" 'BEGIN {if (r != "") printf "%.1f", r * m}')"
  record "$n" "${id}_cpu" "$(us_per "$((c1 - c0))" "$(awk -v t="${total:-0}" -v m="$5" 'BEGIN {printf "%.4f", t * m}')")"
  record "$n" "errs_$id" "$(wrk_field $o errors)"
  record "$n" "${id}_busy" "$(busy_pct "$((c1 - c0))")"
}
bulk_h2() {  # $1 = proxy, $2 = id, $3 = connections, $4 = streams each, $5 = path, $6 = MiB per reply
  local n=$1 id=$2 o=$b/out-$mode-$1.$2 c0 c1 done_
  echo "   $n: HTTP/2 $5 bodies, $3 connections x $4 streams"
  c0=$(cpu_ticks "${pid[$n]}")
  $pin_lg h2load -t"$threads" -c "$3" -m "$4" -D "$secs" "https://bench.example:${port[$n]}$5" >$o 2>&1
  c1=$(cpu_ticks "${pid[$n]}")
  done_=$(h2_field $o 2xx)
  record "$n" "${id}_mibs" "$(awk -v r="$(h2_field $o rps)" -v m="$6" 'BEGIN {if (r != "") printf "%.1f", r * m}')"
  record "$n" "${id}_cpu" "$(us_per "$((c1 - c0))" "$(awk -v t="${done_:-0}" -v m="$6" 'BEGIN {printf "%.4f", t * m}')")"
  record "$n" "errs_$id" "$(h2_field $o errors)"
  record "$n" "${id}_busy" "$(busy_pct "$((c1 - c0))")"
}
sc_big() { bulk_h1 "$1" big 8 /1m 1; }
sc_h2big() { bulk_h2 "$1" h2big 8 1 /1m 1; }
sc_mid() { bulk_h1 "$1" mid 64 /64k 0.0625; }
sc_h2mid() { bulk_h2 "$1" h2mid 16 8 /64k 0.0625; }
sc_big16() { bulk_h1 "$1" big16 16 /1m 1; }
sc_h2big16() { bulk_h2 "$1" h2big16 16 4 /1m 1; }
sc_full() {
  local n=$1 o=$b/out-$mode-$1 c0 c1 total
  echo "   $n: new TLS connections, full handshakes"
  c0=$(cpu_ticks "${pid[$n]}")
  $pin_lg "$work/idle_tls" churn "${port[$n]}" bench.example "$secs" "$tls_clients" >$o.full 2>&1
  c1=$(cpu_ticks "${pid[$n]}")
  total=$(awk '/^connections/ {print $2}' $o.full)
  record "$n" fullps "$(awk -v n="${total:-0}" -v s="$secs" 'BEGIN {printf "%.1f", n / s}')"
  record "$n" fullcpu "$(us_per "$((c1 - c0))" "$total")"
  record "$n" errs_full "$(awk '/^connections/ {print $4}' $o.full)"
  record "$n" busy_full "$(busy_pct "$((c1 - c0))")"
}
sc_tls() {
  local n=$1 o=$b/out-$mode-$1
  echo "   $n: new TLS connections, wrk (resumes sessions where the proxy offers tickets)"
  run_wrk "$n" $o.tls 16 / -s $b/close.lua
  record "$n" tlsps "$(wrk_field $o.tls rps)"
  record "$n" errs_tls "$(wrk_field $o.tls errors)"
}
idle_kind() {  # $1 = proxy, $2 = id of the figures, $3 = what idle_tls readies each connection with
  local n=$1 id=$2 kind=$3 o=$b/out-$mode-$1.$2 rss0 rss1 client line opened i
  echo "   $n: $idle idle TLS connections ($kind)"
  # On a proxy started afresh: one that has held idle connections before keeps their memory for
  # the next ones, and would seem to need none.
  stop_tree "${pid[$n]}"
  launch "$n" || return
  settle "${pid[$n]}"
  sleep 1
  rss0=$(rss_kib "${pid[$n]}")
  $pin_lg "$work/idle_tls" "${port[$n]}" bench.example "$idle" 60 "$kind" >$o.idle 2>&1 &
  client=$!
  for i in $(seq 1 700); do grep -q '^ready' $o.idle && break; kill -0 $client 2>/dev/null || break; sleep 0.1; done
  sleep 1
  rss1=$(rss_kib "${pid[$n]}")
  opened=$(awk '/^ready/ {print $2}' $o.idle)
  line=$(ss -Htn state established "sport = :${port[$n]}" | wc -l)
  kill -KILL $client 2>/dev/null
  wait $client 2>/dev/null
  # Give the proxy time to see the closes, so that the next scenario starts from a quiet proxy.
  sleep 1
  record "$n" "${id}_open" "${opened:-0}"
  record "$n" "${id}_est" "$line"
  record "$n" "${id}kib" "$(awk -v d=$((rss1 - rss0)) -v n="${opened:-0}" 'BEGIN {if (n > 0) printf "%.2f", d / n}')"
  record "$n" "${id}_rss0" "$rss0"
}
sc_idle() { idle_kind "$1" idle handshake; }
sc_idleh1() { idle_kind "$1" idleh1 h1; }
sc_idleh2() { idle_kind "$1" idleh2 h2; }
# The scenarios in the order given (commas or spaces), "sweep" standing for its points, small and
# h2small for the two points they are; a point named twice runs once.
scenarios=""
for s in ${BENCH_SCENARIOS//,/ }; do
  case $s in
    sweep) list=$sweep_points ;;
    small) list=h1:50 ;;
    h2small) list=h2:16:16 ;;
    *) list=$s ;;
  esac
  for s in $list; do
    case $s in
      h1:* | h2:*) ;;
      *) declare -F "sc_$s" >/dev/null || { echo "bench: no scenario \"$s\"" >&2; exit 1; } ;;
    esac
    case " $scenarios " in *" $s "*) ;; *) scenarios="$scenarios $s" ;; esac
  done
done
run_scenario() {  # $1 = scenario, $2 = proxy
  local point
  case $1 in
    h1:* | h2:*)
      IFS=: read -ra point <<<"$1"
      sweep_point "$2" "${point[@]}"
      ;;
    *) "sc_$1" "$2" ;;
  esac
}

# ---------------------------------------------------------------- the run
declare -A pid port
# The two cores of the run (BENCH_CORES, by default the first two this process may run on).
# Pinned, each proxy runs one worker on the first and the load and the backend share the second.
# Unpinned, each proxy runs two workers and every process is free to run on either: on a
# machine with more cores the run still keeps to two, as velanx sizes its worker pool by its CPU
# affinity and would otherwise run one worker per core against the others' two.
cores=${BENCH_CORES:-$(taskset -cp $$ | sed 's/.*: //' | awk -F, '{
  n = 0
  for (i = 1; i <= NF && n < 2; i++) {
    split($i, r, "-"); hi = (r[2] == "") ? r[1] : r[2]
    for (c = r[1]; c <= hi && n < 2; c++) { cpu[++n] = c }
  }
  printf "%s %s", cpu[1], cpu[2]
}')}
read -r core_a core_b <<<"${cores//,/ }"
[ -n "$core_b" ] || { echo "bench: needs two cores (BENCH_CORES=\"$cores\")" >&2; exit 1; }
for mode in $BENCH_MODES; do
  case $mode in
    pinned) pin_px="taskset -c $core_a" pin_lg="taskset -c $core_b" workers=1 threads=1 ;;
    *) pin_px="taskset -c $core_a,$core_b" pin_lg="taskset -c $core_a,$core_b" workers=2 threads=2 ;;
  esac
  echo "== $mode: proxies on $pin_px with $workers worker(s); load and backend on $pin_lg; ${secs}s per scenario, sweep points ${warm}s of warm-up and ${sweep_secs}s timed; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  start_backend $workers
  # Every proxy runs for the whole mode, on its own port, idle while another one is measured. The
  # load goes scenario by scenario, each proxy taking its turn right after the other, so that two
  # proxies' figures of one scenario are taken within seconds of each other: this machine's speed
  # drifts over minutes, and a slow stretch would otherwise fall on one proxy's whole round.
  up=""
  for n in $BENCH_PROXIES; do launch "$n" && up="$up $n"; done
  for n in $up; do settle "${pid[$n]}"; done
  kx="" tls12=""
  for n in $up; do
    kx="$kx $n: $(openssl s_client -connect "127.0.0.1:${port[$n]}" -servername bench.example </dev/null 2>/dev/null |
      awk -F': ' '/^Server Temp Key/ {k = $2} /^New, / {split($0, f, ", "); t = f[2]} END {print t, k}');"
    openssl s_client -tls1_2 -connect "127.0.0.1:${port[$n]}" -servername bench.example </dev/null 2>/dev/null |
      grep -q '^New, TLSv1.2' && tls12="$tls12 $n"
  done
  echo "   protocol and key exchange the load generators get:${kx%;}"
  echo "   TLS 1.2 accepted by:${tls12:- none}"
  for round in $(seq 1 "$rounds"); do
    [ "$rounds" -gt 1 ] && echo "   round $round of $rounds"
    # Every other round the order is reversed, so that no proxy always goes first.
    order=$up
    [ $((round % 2)) -eq 0 ] && order=$(echo $up | tr ' ' '\n' | tac | tr '\n' ' ')
    for s in $scenarios; do
      [ "$s" = page ] && page_begin
      for n in $order; do run_scenario "$s" "$n"; done
      [ "$s" = page ] && page_end
    done
  done
  for n in $up; do stop_tree "${pid[$n]}"; done
  stop_tree "$backend_pid"
done

# One value per mode, proxy and figure: the median of the rounds, errors summed.
all=$b/rounds.tsv
mv "$res" "$all"
sort -t"$(printf '\t')" -k1,1 -k2,2 -k3,3 -k4,4g "$all" | awk -F'\t' -v OFS='\t' '
  function flush() {
    if (key == "") return
    if (metric ~ /^errs_/) { s = 0; for (i = 1; i <= n; i++) s += vals[i]; out = s }
    else if (n == 0) out = ""
    else if (n % 2) out = vals[(n + 1) / 2]
    else out = sprintf("%.2f", (vals[n / 2] + vals[n / 2 + 1]) / 2)
    all = ""
    for (i = 1; i <= n; i++) all = all (i > 1 ? " " : "") vals[i]
    print m, proxy, metric, out, all
  }
  {
    k = $1 SUBSEP $2 SUBSEP $3
    if (k != key) { flush(); key = k; m = $1; proxy = $2; metric = $3; n = 0 }
    if ($4 != "") vals[++n] = $4
  }
  END { flush() }' >"$res"

# ---------------------------------------------------------------- the tables
proxies_shown="nginx velanx haproxy caddy h2o"
# A figure's best peer: the best value among the proxies other than velanx. Every table gives
# each figure as a ratio to it, and to nginx; a table whose figure no proxy has is left out.
table() {  # $1 = mode, $2 = metric, $3 = title, $4 = unit, $5 = better (higher | lower | info), $6 = errors metric
  awk -F'\t' -v mode="$1" -v m="$2" -v title="$3" -v unit="$4" -v better="$5" -v em="$6" -v rounds="$rounds" \
    -v proxies="$proxies_shown" '
    function ratio(a, z) { return (a != "" && z != "" && z > 0) ? sprintf("%.2fx", a / z) : "-" }
    $1 == mode && $3 == m { v[$2] = $4; all[$2] = $5; any = 1 }
    $1 == mode && $3 == em { e[$2] = $4 }
    END {
      if (!any) exit
      n = split(proxies, order, " ")
      best = ""; bp = ""
      for (i = 1; i <= n && better != "info"; i++) {
        p = order[i]
        if (p == "velanx" || !(p in v) || v[p] == "") continue
        if (best == "" || (better == "higher" ? v[p] + 0 > best + 0 : v[p] + 0 < best + 0)) { best = v[p]; bp = p }
      }
      if (better == "info") printf "\n%s (%s)\n", title, unit
      else printf "\n%s (%s, %s is better; best peer: %s)\n", title, unit, better, (bp == "" ? "none" : bp)
      printf "  %-8s %14s %9s %9s %8s  %s\n", "proxy", unit, (better == "info" ? "" : "vs best"), "vs nginx",
        (em != "" ? "errors" : ""), (rounds > 1 ? "rounds, sorted" : "")
      for (i = 1; i <= n; i++) {
        p = order[i]
        if (!(p in v) || v[p] == "") { printf "  %-8s %14s\n", p, "n/a"; continue }
        # backend connections per 1000 requests: no ratio to a best peer that opens fewer than one
        printf "  %-8s %14s %9s %9s %8s  %s\n", p, v[p], (better == "info" || (m ~ /_opens$/ && best < 1) ? "" : ratio(v[p], best)), ratio(v[p], v["nginx"]),
          (em != "" ? e[p] : ""), (rounds > 1 ? all[p] : "")
      }
    }' "$res"
}

# The sweep's points, as ids of the figures and titles.
sweep_ids() {
  local p point
  for p in $sweep_points; do
    case " $scenarios " in *" $p "*) ;; *) continue ;; esac
    IFS=: read -ra point <<<"$p"
    if [ "${point[0]}" = h2 ]; then
      echo "h2_${point[1]}x${point[2]} HTTP/2, ${point[1]} connections x ${point[2]} streams"
    else
      echo "h1_${point[1]} HTTP/1.1 keep-alive, ${point[1]} connections"
    fi
  done
}
# One point of the sweep: throughput, errors, backend connections opened per 1000 requests and
# CPU per request, each with its ratio to the best peer's (none for the connections when the best
# peer opens fewer than one per 1000 requests: a ratio to nearly nothing says nothing).
sweep_table() {  # $1 = mode, $2 = point id, $3 = title
  awk -F'\t' -v mode="$1" -v id="$2" -v title="$3" -v proxies="$proxies_shown" -v rounds="$rounds" '
    function ratio(a, z) { return (a != "" && z != "" && z > 0) ? sprintf("%.2fx", a / z) : "-" }
    function pick(arr, higher,   i, p, w) {  # the best peer value of arr
      w = ""
      for (i = 1; i <= n; i++) {
        p = order[i]
        if (p == "velanx" || !(p in arr) || arr[p] == "") continue
        if (w == "" || (higher ? arr[p] + 0 > w + 0 : arr[p] + 0 < w + 0)) { w = arr[p]; who[higher] = p }
      }
      return w
    }
    $1 == mode && $3 == "sw_rps_" id { r[$2] = $4; rr[$2] = $5; any = 1 }
    $1 == mode && $3 == "sw_errs_" id { e[$2] = $4 }
    $1 == mode && $3 == "sw_bconn_" id { c[$2] = $4 }
    $1 == mode && $3 == "sw_cpu_" id { u[$2] = $4 }
    END {
      if (!any) exit
      n = split(proxies, order, " ")
      br = pick(r, 1); bc = pick(c, 0); bu = pick(u, 0)
      printf "\nSweep: %s, small replies (best peer: %s)\n", title, (who[1] == "" ? "none" : who[1])
      printf "  %-8s %9s %8s %7s %10s %8s %10s %8s  %s\n", "proxy", "req/s", "vs best", "errors", "bconn/1k", "vs best",
        "CPU us/req", "vs best", (rounds > 1 ? "req/s of the rounds, sorted" : "")
      for (i = 1; i <= n; i++) {
        p = order[i]
        if (!(p in r) || r[p] == "") { printf "  %-8s %9s\n", p, "n/a"; continue }
        printf "  %-8s %9s %8s %7s %10s %8s %10s %8s  %s\n", p, r[p], ratio(r[p], br), e[p], c[p], (bc >= 1 ? ratio(c[p], bc) : "-"),
          u[p], ratio(u[p], bu), (rounds > 1 ? rr[p] : "")
      }
    }' "$res"
}
# For every point: is velanx at least 1.0x the best peer's throughput, with fewer than one backend
# connection opened per 1000 requests, and no errors? And the first page load against the best
# peer's.
sweep_summary() {  # $1 = mode
  local id title
  while read -r id title; do
    awk -F'\t' -v mode="$1" -v id="$id" -v title="$title" -v proxies="$proxies_shown" '
      $1 == mode && $3 == "sw_rps_" id { r[$2] = $4 }
      $1 == mode && $3 == "sw_errs_" id { e[$2] = $4 }
      $1 == mode && $3 == "sw_bconn_" id { c[$2] = $4 }
      END {
        if (!("velanx" in r)) exit
        n = split(proxies, order, " "); best = ""; bp = ""
        for (i = 1; i <= n; i++) {
          p = order[i]
          if (p != "velanx" && (p in r) && r[p] != "" && (best == "" || r[p] + 0 > best + 0)) { best = r[p]; bp = p }
        }
        q = (best > 0) ? r["velanx"] / best : 0
        why = ""
        if (best == "" || q < 1.0) why = why sprintf("; throughput %.2fx < 1.0x", q)
        if (c["velanx"] == "" || c["velanx"] + 0 >= 1) why = why sprintf("; %s backend conn/1k >= 1", c["velanx"])
        if (e["velanx"] + 0 > 0) why = why sprintf("; %d errors", e["velanx"])
        printf "  %-44s %7.2fx best peer (%s %s req/s), %6s backend conn/1k: %s\n", title, q, bp, best, c["velanx"],
          (why == "" ? "meets both" : "BELOW" why)
      }' "$res"
  done < <(sweep_ids)
  awk -F'\t' -v mode="$1" -v proxies="$proxies_shown" '
    $1 == mode && $3 == "page_ms" { t[$2] = $4 }
    $1 == mode && $3 == "page_bconn" { c[$2] = $4 }
    $1 == mode && $3 == "errs_page" { e[$2] = $4 }
    END {
      if (!("velanx" in t)) exit
      n = split(proxies, order, " "); best = ""; bp = ""
      for (i = 1; i <= n; i++) {
        p = order[i]
        if (p != "velanx" && (p in t) && t[p] != "" && (best == "" || t[p] + 0 < best + 0)) { best = t[p]; bp = p }
      }
      printf "  %-44s %7s ms, %s the best peer (%s %s ms); %s backend connections (the best peer %s), %d errors\n",
        "first page load, 62 assets, cold", t["velanx"], (best > 0 ? sprintf("%.2fx", t["velanx"] / best) : "-"),
        bp, best, c["velanx"], c[bp], e["velanx"]
    }' "$res"
}

# velanx against nginx and against the best peer, one line per figure. With several rounds, "per
# round" is the median of the rounds' own ratios to nginx: each pairs two runs taken seconds
# apart, so it moves less with the machine than the ratio of the two medians.
summary() {
  awk -F'\t' -v mode="$1" -v proxies="$proxies_shown" '
    FNR == NR { if ($1 == mode && $4 != "") { r[$2, $3, $5] = $4; rd[$5] = 1 }; next }
    $1 == mode { v[$2, $3] = $4 }
    END {
      np = split(proxies, order, " ")
      n = split("rps:req/s:higher cpuus:CPU_us/req:lower cpuus_user:CPU_user:lower cpuus_sys:CPU_kernel:lower p99ms:p99_ms:lower big_mibs:MiB/s:higher big_cpu:CPU_us/MiB:lower h2rps:h2_req/s:higher h2cpu:h2_CPU_us/req:lower h2cpu_user:h2_CPU_user:lower h2cpu_sys:h2_CPU_kernel:lower h2big_mibs:h2_MiB/s:higher h2big_cpu:h2_CPU_us/MiB:lower fullps:full_TLS/s:higher fullcpu:CPU_us/handshake:lower tlsps:wrk_TLS/s:higher mid_mibs:64k_MiB/s:higher mid_cpu:64k_CPU_us/MiB:lower h2mid_mibs:h2_64k_MiB/s:higher h2mid_cpu:h2_64k_CPU_us/MiB:lower big16_mibs:1m16_MiB/s:higher big16_cpu:1m16_CPU_us/MiB:lower h2big16_mibs:h2_1m16x4_MiB/s:higher h2big16_cpu:h2_1m16x4_CPU_us/MiB:lower idlekib:KiB/idle_conn:lower idleh1kib:KiB/idle_h1:lower idleh2kib:KiB/idle_h2:lower", ms, " ")
      for (i = 1; i <= n; i++) {
        split(ms[i], f, ":")
        a = v["velanx", f[1]]; z = v["nginx", f[1]]
        if (a == "" && z == "") continue
        gsub("_", " ", f[2]); line = sprintf("  %-16s velanx %-10s nginx %-10s", f[2], a, z)
        if (a != "" && z > 0) line = line sprintf(" ratio %.2fx (%s is better)", a / z, f[3])
        k = 0
        for (x in rd) if ((("velanx", f[1], x) in r) && r["nginx", f[1], x] > 0) q[++k] = r["velanx", f[1], x] / r["nginx", f[1], x]
        for (p1 = 2; p1 <= k; p1++) for (p2 = p1; p2 > 1 && q[p2 - 1] > q[p2]; p2--) { t = q[p2]; q[p2] = q[p2 - 1]; q[p2 - 1] = t }
        if (k > 1) line = line sprintf(" per round %.2fx", (k % 2) ? q[(k + 1) / 2] : (q[k / 2] + q[k / 2 + 1]) / 2)
        best = ""; bp = ""
        for (j = 1; j <= np; j++) {
          p = order[j]; w = v[p, f[1]]
          if (p == "velanx" || w == "") continue
          if (best == "" || (f[3] == "higher" ? w + 0 > best + 0 : w + 0 < best + 0)) { best = w; bp = p }
        }
        if (a != "" && best > 0) line = line sprintf("  best peer %s: %.2fx", bp, a / best)
        for (j = 1; j <= np; j++) { p = order[j]; w = v[p, f[1]]; if (p != "nginx" && p != "velanx" && w != "" && z > 0) line = line sprintf("  %s %.2fx", p, w / z) }
        print line
      }
    }' "$all" "$res"
}

for mode in $BENCH_MODES; do
  echo
  echo "================ $mode: every figure as a ratio to the best peer (the best of the proxies other than velanx) and to nginx"
  [ "$rounds" -gt 1 ] && echo "(each figure is the median of $rounds rounds; in each, the proxies took turns scenario by scenario)"
  [ "$mode" = pinned ] && echo "(every proxy pinned with taskset -c $core_a runs one worker: velanx sizes its pool by its CPU affinity)"
  table "$mode" rps "HTTP/1.1 keep-alive small replies, 50 connections" "req/s" higher errs_small
  table "$mode" p99ms "HTTP/1.1 keep-alive small replies, p99 latency (whole run, warm-up included)" "ms" lower ""
  table "$mode" cpuus "HTTP/1.1 keep-alive small replies, proxy CPU (utime+stime) per request" "us/req" lower ""
  table "$mode" cpuus_user "HTTP/1.1 keep-alive small replies, proxy CPU per request: its own (utime)" "us/req" lower ""
  table "$mode" cpuus_sys "HTTP/1.1 keep-alive small replies, proxy CPU per request: the kernel's (stime)" "us/req" lower ""
  table "$mode" cpuus_opens "HTTP/1.1 keep-alive small replies, backend connections opened per 1000 requests" "conn/1k" lower ""
  table "$mode" busy_small "HTTP/1.1 keep-alive small replies, proxy CPU use (100 = one core busy)" "% core" info ""
  table "$mode" big_mibs "1 MiB bodies, 8 connections" "MiB/s" higher errs_big
  table "$mode" big_cpu "1 MiB bodies, proxy CPU per MiB" "us/MiB" lower ""
  table "$mode" big_busy "1 MiB bodies, proxy CPU use (100 = one core busy)" "% core" info ""
  table "$mode" h2rps "HTTP/2 small replies, 16 connections x 16 streams" "req/s" higher errs_h2small
  table "$mode" h2cpu "HTTP/2 small replies, proxy CPU (utime+stime) per request" "us/req" lower ""
  table "$mode" h2cpu_user "HTTP/2 small replies, proxy CPU per request: its own (utime)" "us/req" lower ""
  table "$mode" h2cpu_sys "HTTP/2 small replies, proxy CPU per request: the kernel's (stime)" "us/req" lower ""
  table "$mode" h2cpu_opens "HTTP/2 small replies, backend connections opened per 1000 requests" "conn/1k" lower ""
  table "$mode" h2big_mibs "HTTP/2 1 MiB bodies, 8 connections" "MiB/s" higher errs_h2big
  table "$mode" h2big_cpu "HTTP/2 1 MiB bodies, 8 connections: proxy CPU per MiB" "us/MiB" lower ""
  table "$mode" mid_mibs "HTTP/1.1 64 KiB bodies, 64 connections" "MiB/s" higher errs_mid
  table "$mode" mid_cpu "HTTP/1.1 64 KiB bodies: proxy CPU per MiB" "us/MiB" lower ""
  table "$mode" h2mid_mibs "HTTP/2 64 KiB bodies, 16 connections x 8 streams" "MiB/s" higher errs_h2mid
  table "$mode" h2mid_cpu "HTTP/2 64 KiB bodies: proxy CPU per MiB" "us/MiB" lower ""
  table "$mode" big16_mibs "HTTP/1.1 1 MiB bodies, 16 connections" "MiB/s" higher errs_big16
  table "$mode" big16_cpu "HTTP/1.1 1 MiB bodies, 16 connections: proxy CPU per MiB" "us/MiB" lower ""
  table "$mode" h2big16_mibs "HTTP/2 1 MiB bodies, 16 connections x 4 streams" "MiB/s" higher errs_h2big16
  table "$mode" h2big16_cpu "HTTP/2 1 MiB bodies, 16 x 4: proxy CPU per MiB" "us/MiB" lower ""
  table "$mode" fullps "New TLS 1.3 connections, full handshakes, GET with Connection: close, $tls_clients client processes" "conn/s" higher errs_full
  table "$mode" fullcpu "New TLS 1.3 connections, full handshakes: proxy CPU per connection" "us/conn" lower ""
  table "$mode" busy_full "New TLS 1.3 connections, full handshakes: proxy CPU use (100 = one core busy)" "% core" info ""
  table "$mode" tlsps "New TLS 1.3 connections, wrk with Connection: close (resumes sessions), 16 connections" "conn/s" higher errs_tls
  table "$mode" idlekib "Memory per idle TLS connection (RSS delta / connections opened)" "KiB/conn" lower ""
  table "$mode" idle_open "Idle TLS connections opened by the client" "conns" info ""
  table "$mode" idleh1kib "Memory per idle HTTP/1.1 connection after one request (RSS delta / connections opened)" "KiB/conn" lower ""
  table "$mode" idleh1_open "Idle HTTP/1.1 connections opened by the client" "conns" info ""
  table "$mode" idleh2kib "Memory per idle HTTP/2 connection after the prefaces and SETTINGS (RSS delta / connections opened)" "KiB/conn" lower ""
  table "$mode" idleh2_open "Idle HTTP/2 connections opened by the client" "conns" info ""
  while read -r id title; do sweep_table "$mode" "$id" "$title"; done < <(sweep_ids)
  table "$mode" page_ms "First page load: $page_assets assets at once over one HTTP/2 connection to a cold proxy, backend backlog 5: wall time, median of $page_runs runs (a run cut at ${page_limit}s counts ${page_limit}000; errors summed over the runs)" "ms" lower errs_page
  table "$mode" page_bconn "First page load: backend connections accepted from the proxy's start, median" "conns" lower ""
  table "$mode" page_drops "First page load: completed backend connections dropped for the full backlog, median" "drops" lower ""
done
echo
echo "================ summary"
for mode in $BENCH_MODES; do
  echo "$mode:"
  summary "$mode"
  sweep_summary "$mode"
done
echo
echo "notes: all proxies terminate TLS 1.3 with the same ECDSA P-256 certificate (velanx also holds the RSA one)"
echo "       in front of one nginx backend on 127.0.0.1:8081 (for the first page load, a python3 thread-per-connection"
echo "       server with an accept backlog of 5 there instead); peers run without access logs, velanx logs as it always does."
echo "       Sweep points: one client run each, figures over the ${sweep_secs}s after ${warm}s of warm-up; requests and"
echo "       backend connections from the backend's counters. Peers keep at most 100 idle backend connections where"
echo "       they have such a limit (h2o has none), as velanx does."
echo "       CPU is the proxy's whole process tree (utime+stime from /proc/<pid>/stat), ${hz} ticks/s."
echo "       A proxy far below 100% core use in the pinned mode was not the bottleneck (the client, the backend"
echo "       or other load on the machine was): compare its CPU per request or per handshake instead."
