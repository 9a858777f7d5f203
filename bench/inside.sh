# Runs as the first process of the private namespaces set up by bench/run: starts the backend and
# each proxy in turn, drives the load, and prints the tables. Every process started here dies with
# the namespace when this script ends. Inputs come from bench/run through BENCH_* variables.
set -uo pipefail

secs=$BENCH_SECONDS
idle=$BENCH_IDLE
tls_clients=${BENCH_TLS_CLIENTS:-32}
rounds=${BENCH_ROUNDS:-1}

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
# Records a small-reply scenario's CPU per request, split into the proxy's own time and the
# kernel's on its behalf, and the TCP connections opened per 1000 requests: nearly all of them the
# proxy's to the backend, once it holds more idle ones than it may keep. $1 = proxy, $2 = figure
# prefix, $3 = requests, $4 / $5 = cpu_split before / after, $6 / $7 = tcp_opens before / after.
record_cost() {
  local u=$((${5% *} - ${4% *})) s=$((${5#* } - ${4#* }))
  record "$1" "$2" "$(us_per "$((u + s))" "$3")"
  record "$1" "${2}_user" "$(us_per "$u" "$3")"
  record "$1" "${2}_sys" "$(us_per "$s" "$3")"
  record "$1" "${2}_opens" "$(awk -v d="$(($7 - $6))" -v n="${3:-0}" 'BEGIN {if (n > 0) printf "%.1f", d * 1000 / n}')"
}
ticks() { echo $((${1% *} + ${1#* })); }  # utime + stime of a cpu_split

sc_small() {
  local n=$1 o=$b/out-$mode-$1 c0 c1 t0 t1 total
  echo "   $n: small replies"
  c0=$(cpu_split "${pid[$n]}") t0=$(tcp_opens)
  run_wrk "$n" $o.small 50 / --latency
  c1=$(cpu_split "${pid[$n]}") t1=$(tcp_opens)
  total=$(wrk_field $o.small total)
  record "$n" rps "$(wrk_field $o.small rps)"
  record "$n" p99ms "$(wrk_field $o.small p99ms)"
  record_cost "$n" cpuus "$total" "$c0" "$c1" "$t0" "$t1"
  record "$n" errs_small "$(wrk_field $o.small errors)"
  record "$n" busy_small "$(busy_pct "$(($(ticks "$c1") - $(ticks "$c0")))")"
}
sc_big() {
  local n=$1 o=$b/out-$mode-$1 c0 c1
  echo "   $n: 1 MiB bodies"
  c0=$(cpu_ticks "${pid[$n]}")
  run_wrk "$n" $o.big 8 /1m
  c1=$(cpu_ticks "${pid[$n]}")
  record "$n" mibs "$(wrk_field $o.big rps)"  # one MiB per request
  record "$n" bigcpu "$(us_per "$((c1 - c0))" "$(wrk_field $o.big total)")"
  record "$n" errs_big "$(wrk_field $o.big errors)"
  record "$n" busy_big "$(busy_pct "$((c1 - c0))")"
}
sc_h2small() {
  local n=$1 o=$b/out-$mode-$1 c0 c1 t0 t1 total
  echo "   $n: HTTP/2 small replies, 16 connections x 16 streams"
  c0=$(cpu_split "${pid[$n]}") t0=$(tcp_opens)
  $pin_lg h2load -t"$threads" -c 16 -m 16 -D "$secs" "https://bench.example:${port[$n]}/" >$o.h2small 2>&1
  c1=$(cpu_split "${pid[$n]}") t1=$(tcp_opens)
  total=$(h2_field $o.h2small ok)
  record "$n" h2rps "$(h2_field $o.h2small rps)"
  record_cost "$n" h2cpu "$total" "$c0" "$c1" "$t0" "$t1"
  record "$n" errs_h2small "$(h2_field $o.h2small errors)"
}
sc_h2big() {
  local n=$1 o=$b/out-$mode-$1
  echo "   $n: HTTP/2 1 MiB bodies, 8 connections"
  $pin_lg h2load -t"$threads" -c 8 -m 1 -D "$secs" "https://bench.example:${port[$n]}/1m" >$o.h2big 2>&1
  record "$n" h2mibs "$(h2_field $o.h2big rps)"  # one MiB per request
  record "$n" errs_h2big "$(h2_field $o.h2big errors)"
}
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
sc_idle() {
  local n=$1 o=$b/out-$mode-$1 rss0 rss1 client line opened i
  echo "   $n: $idle idle TLS connections"
  # On a proxy started afresh: one that has held idle connections before keeps their memory for
  # the next ones, and would seem to need none.
  stop_tree "${pid[$n]}"
  launch "$n" || return
  settle "${pid[$n]}"
  sleep 1
  rss0=$(rss_kib "${pid[$n]}")
  $pin_lg "$work/idle_tls" "${port[$n]}" bench.example "$idle" 60 >$o.idle 2>&1 &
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
  record "$n" idle_open "${opened:-0}"
  record "$n" idle_est "$line"
  record "$n" idlekib "$(awk -v d=$((rss1 - rss0)) -v n="${opened:-0}" 'BEGIN {if (n > 0) printf "%.2f", d / n}')"
  record "$n" rss0 "$rss0"
}
scenarios=$BENCH_SCENARIOS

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
read -r core_a core_b <<<"$cores"
[ -n "$core_b" ] || { echo "bench: needs two cores (BENCH_CORES=\"$cores\")" >&2; exit 1; }
for mode in $BENCH_MODES; do
  case $mode in
    pinned) pin_px="taskset -c $core_a" pin_lg="taskset -c $core_b" workers=1 threads=1 ;;
    *) pin_px="taskset -c $core_a,$core_b" pin_lg="taskset -c $core_a,$core_b" workers=2 threads=2 ;;
  esac
  echo "== $mode: proxies on $pin_px with $workers worker(s); load and backend on $pin_lg; ${secs}s per scenario; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  start_backend $workers
  # Every proxy runs for the whole mode, on its own port, idle while another one is measured. The
  # load goes scenario by scenario, each proxy taking its turn right after the other, so that two
  # proxies' figures of one scenario are taken within seconds of each other: this machine's speed
  # drifts over minutes, and a slow stretch would otherwise fall on one proxy's whole round.
  up=""
  for n in $BENCH_PROXIES; do launch "$n" && up="$up $n"; done
  for n in $up; do settle "${pid[$n]}"; done
  kx=""
  for n in $up; do
    kx="$kx $n: $(openssl s_client -connect "127.0.0.1:${port[$n]}" -servername bench.example </dev/null 2>/dev/null |
      awk -F': ' '/^Server Temp Key/ {print $2}');"
  done
  echo "   key exchange the load generators get:${kx%;}"
  for round in $(seq 1 "$rounds"); do
    [ "$rounds" -gt 1 ] && echo "   round $round of $rounds"
    # Every other round the order is reversed, so that no proxy always goes first.
    order=$up
    [ $((round % 2)) -eq 0 ] && order=$(echo $up | tr ' ' '\n' | tac | tr '\n' ' ')
    for s in $scenarios; do
      for n in $order; do "sc_$s" "$n"; done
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
table() {  # $1 = mode, $2 = metric, $3 = title, $4 = unit, $5 = better (higher | lower), $6 = errors metric
  awk -F'\t' -v mode="$1" -v m="$2" -v title="$3" -v unit="$4" -v better="$5" -v em="$6" -v rounds="$rounds" '
    $1 == mode && $3 == m { v[$2] = $4; all[$2] = $5 }
    $1 == mode && $3 == em { e[$2] = $4 }
    END {
      if (better == "info") printf "\n%s (%s)\n", title, unit
      else printf "\n%s (%s, %s is better)\n", title, unit, better
      printf "  %-8s %14s %10s %8s  %s\n", "proxy", unit, "vs nginx", (em != "" ? "errors" : ""), (rounds > 1 ? "rounds, sorted" : "")
      split("nginx velanx haproxy caddy", order, " ")
      for (i = 1; i <= 4; i++) {
        p = order[i]
        if (!(p in v) || v[p] == "") { printf "  %-8s %14s\n", p, "n/a"; continue }
        r = (v["nginx"] > 0) ? sprintf("%.2fx", v[p] / v["nginx"]) : "-"
        printf "  %-8s %14s %10s %8s  %s\n", p, v[p], r, (em != "" ? e[p] : ""), (rounds > 1 ? all[p] : "")
      }
    }' "$res"
}
# velanx against nginx, one line per figure. With several rounds, "per round" is the median of
# the rounds' own ratios: each pairs two runs taken seconds apart, so it moves less with the
# machine than the ratio of the two medians.
summary() {
  awk -F'\t' -v mode="$1" '
    FNR == NR { if ($1 == mode && $4 != "") { r[$2, $3, $5] = $4; rd[$5] = 1 }; next }
    $1 == mode { v[$2, $3] = $4 }
    END {
      n = split("rps:req/s:higher cpuus:CPU_us/req:lower cpuus_user:CPU_user:lower cpuus_sys:CPU_kernel:lower p99ms:p99_ms:lower mibs:MiB/s:higher bigcpu:CPU_us/MiB:lower h2rps:h2_req/s:higher h2cpu:h2_CPU_us/req:lower h2cpu_user:h2_CPU_user:lower h2cpu_sys:h2_CPU_kernel:lower h2mibs:h2_MiB/s:higher fullps:full_TLS/s:higher fullcpu:CPU_us/handshake:lower tlsps:wrk_TLS/s:higher idlekib:KiB/idle_conn:lower", ms, " ")
      for (i = 1; i <= n; i++) {
        split(ms[i], f, ":")
        a = v["velanx", f[1]]; z = v["nginx", f[1]]
        gsub("_", " ", f[2]); line = sprintf("  %-16s velanx %-10s nginx %-10s", f[2], a, z)
        if (a != "" && z > 0) line = line sprintf(" ratio %.2fx (%s is better)", a / z, f[3])
        k = 0
        for (x in rd) if ((("velanx", f[1], x) in r) && r["nginx", f[1], x] > 0) q[++k] = r["velanx", f[1], x] / r["nginx", f[1], x]
        for (p1 = 2; p1 <= k; p1++) for (p2 = p1; p2 > 1 && q[p2 - 1] > q[p2]; p2--) { t = q[p2]; q[p2] = q[p2 - 1]; q[p2 - 1] = t }
        if (k > 1) line = line sprintf(" per round %.2fx", (k % 2) ? q[(k + 1) / 2] : (q[k / 2] + q[k / 2 + 1]) / 2)
        for (j = 2; j <= 3; j++) { p = (j == 2) ? "haproxy" : "caddy"; w = v[p, f[1]]; if (w != "" && z > 0) line = line sprintf("  %s %.2fx", p, w / z) }
        print line
      }
    }' "$all" "$res"
}

for mode in $BENCH_MODES; do
  echo
  echo "================ $mode: every figure also as a ratio to nginx"
  [ "$rounds" -gt 1 ] && echo "(each figure is the median of $rounds rounds; in each, the proxies took turns scenario by scenario)"
  [ "$mode" = pinned ] && echo "(every proxy pinned with taskset -c $core_a runs one worker: velanx sizes its pool by its CPU affinity)"
  table "$mode" rps "HTTP/1.1 keep-alive small replies, 50 connections" "req/s" higher errs_small
  table "$mode" p99ms "HTTP/1.1 keep-alive small replies, p99 latency" "ms" lower ""
  table "$mode" cpuus "HTTP/1.1 keep-alive small replies, proxy CPU (utime+stime) per request" "us/req" lower ""
  table "$mode" cpuus_user "HTTP/1.1 keep-alive small replies, proxy CPU per request: its own (utime)" "us/req" lower ""
  table "$mode" cpuus_sys "HTTP/1.1 keep-alive small replies, proxy CPU per request: the kernel's (stime)" "us/req" lower ""
  table "$mode" cpuus_opens "HTTP/1.1 keep-alive small replies, TCP connections opened per 1000 requests (to the backend)" "conn/1k" info ""
  table "$mode" busy_small "HTTP/1.1 keep-alive small replies, proxy CPU use (100 = one core busy)" "% core" info ""
  table "$mode" mibs "1 MiB bodies, 8 connections" "MiB/s" higher errs_big
  table "$mode" bigcpu "1 MiB bodies, proxy CPU per MiB" "us/MiB" lower ""
  table "$mode" busy_big "1 MiB bodies, proxy CPU use (100 = one core busy)" "% core" info ""
  table "$mode" h2rps "HTTP/2 small replies, 16 connections x 16 streams" "req/s" higher errs_h2small
  table "$mode" h2cpu "HTTP/2 small replies, proxy CPU (utime+stime) per request" "us/req" lower ""
  table "$mode" h2cpu_user "HTTP/2 small replies, proxy CPU per request: its own (utime)" "us/req" lower ""
  table "$mode" h2cpu_sys "HTTP/2 small replies, proxy CPU per request: the kernel's (stime)" "us/req" lower ""
  table "$mode" h2cpu_opens "HTTP/2 small replies, TCP connections opened per 1000 requests (to the backend)" "conn/1k" info ""
  table "$mode" h2mibs "HTTP/2 1 MiB bodies, 8 connections" "MiB/s" higher errs_h2big
  table "$mode" fullps "New TLS 1.3 connections, full handshakes, GET with Connection: close, $tls_clients client processes" "conn/s" higher errs_full
  table "$mode" fullcpu "New TLS 1.3 connections, full handshakes: proxy CPU per connection" "us/conn" lower ""
  table "$mode" busy_full "New TLS 1.3 connections, full handshakes: proxy CPU use (100 = one core busy)" "% core" info ""
  table "$mode" tlsps "New TLS 1.3 connections, wrk with Connection: close (resumes sessions), 16 connections" "conn/s" higher errs_tls
  table "$mode" idlekib "Memory per idle TLS connection (RSS delta / connections opened)" "KiB/conn" lower ""
  table "$mode" idle_open "Idle TLS connections opened by the client" "conns" info ""
done
echo
echo "================ summary"
for mode in $BENCH_MODES; do
  echo "$mode:"
  summary "$mode"
done
echo
echo "notes: all proxies terminate TLS 1.3 with the same ECDSA P-256 certificate (velanx also holds the RSA one)"
echo "       in front of one nginx backend on 127.0.0.1:8081; peers run without access logs, velanx logs as it always does."
echo "       CPU is the proxy's whole process tree (utime+stime from /proc/<pid>/stat), ${hz} ticks/s."
echo "       A proxy far below 100% core use in the pinned mode was not the bottleneck (the client, the backend"
echo "       or other load on the machine was): compare its CPU per request or per handshake instead."
