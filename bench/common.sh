# What every benchmark script run inside bench/run's private namespaces shares: the namespace's
# set-up (loopback, a tmpfs /opt, bench.example in /etc/hosts, the certificates, velanx's cache
# and mapping, the bodies), helpers over process trees and load-generator output, and how the
# backend and each proxy are started. Sourced; expects BENCH_WORK and BENCH_VELANX.

work=$BENCH_WORK
velanx=$BENCH_VELANX
hz=$(getconf CLK_TCK)

ip link set lo up
ulimit -n 20000
mount -t tmpfs -o size=512m tmpfs /opt
b=/opt/bench
mkdir -p $b/www $b/velanx /opt/velanx/certs /opt/velanx/data
cp /etc/hosts $b/hosts && echo "127.0.0.1 bench.example" >>$b/hosts && mount --bind $b/hosts /etc/hosts
cp "$work"/ecdsa.pem "$work"/ecdsa.chain "$work"/ecdsa.key $b/
cp "$work"/ecdsa.pem /opt/velanx/certs/bench.example+ecdsa.pem
cp "$work"/rsa.pem /opt/velanx/certs/bench.example+rsa.pem
echo "bench.example 8081" >/opt/velanx/data/forward_targets.txt
head -c 1048576 /dev/urandom >$b/www/1m
head -c 65536 /dev/urandom >$b/www/64k
printf 'wrk.headers["Connection"] = "close"\n' >$b/close.lua

# ---------------------------------------------------------------- helpers
tree_pids() {
  echo "$1"
  local c
  for c in $(pgrep -P "$1"); do tree_pids "$c"; done
}
cpu_ticks() {  # utime+stime of a process and its children (nginx workers)
  local t=0 p v
  for p in $(tree_pids "$1"); do
    v=$(sed 's/^.*) //' /proc/$p/stat 2>/dev/null | awk '{print $12 + $13}') && t=$((t + ${v:-0}))
  done
  echo $t
}
cpu_split() {  # "utime stime" of a process and its children, in ticks
  local u=0 s=0 p v
  for p in $(tree_pids "$1"); do
    v=$(sed 's/^.*) //' /proc/$p/stat 2>/dev/null | awk '{print $12, $13}')
    [ -n "$v" ] || continue  # gone meanwhile
    u=$((u + ${v% *})) s=$((s + ${v#* }))
  done
  echo "$u $s"
}
# "accepts requests" of the backend so far, from its status page on port 8089. Each query is one
# connection and one request of its own: the difference of two samples counts the later query's.
backend_counts() {
  curl -s --max-time 5 http://127.0.0.1:8089/ | awk 'NR == 3 {print $1, $3}'
}
rss_kib() {
  local t=0 p v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^VmRSS:/ {print $2}' /proc/$p/status 2>/dev/null) && t=$((t + ${v:-0}))
  done
  echo $t
}
wait_port() {
  local i
  for i in $(seq 1 100); do ss -Hltn "sport = :$1" | grep -q . && return 0; sleep 0.05; done
  return 1
}
stop_tree() {
  local pids i
  pids=$(tree_pids "$1")
  kill -TERM $pids 2>/dev/null
  for i in $(seq 1 30); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL $pids 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}
wrk_field() {  # $1 = wrk output file, $2 = rps | total | p99ms | errors
  case $2 in
    rps) awk '/^Requests\/sec:/ {print $2}' "$1" ;;
    total) awk '/requests in/ {print $1}' "$1" ;;
    p99ms) awk '$1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
             f = (u == "us") ? 0.001 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1; printf "%.3f", v * f}' "$1" ;;
    errors) awk '/Socket errors/ {gsub(",", ""); s += $4 + $6 + $8 + $10} /Non-2xx/ {s += $5} END {print s + 0}' "$1" ;;
  esac
}

h2_field() {  # $1 = h2load output file, $2 = rps | ok | 2xx | errors | ms (the whole run's time)
  case $2 in
    rps) awk '/^finished in/ {v = $4; sub(/,$/, "", v); print v}' "$1" ;;
    ok) awk '/^requests:/ {print $8}' "$1" ;;
    2xx) awk '/^status codes:/ {print $3 + 0; s = 1} END {if (!s) print 0}' "$1" ;;
    # failed, errored and timed out, and answers of 4xx or 5xx
    errors) awk '/^requests:/ {e += $10 + $12 + $14} /^status codes:/ {e += $7 + $9} END {print e + 0}' "$1" ;;
    ms) awk '/^finished in/ {v = $3; sub(/,$/, "", v); u = v; sub(/^[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
           f = (u == "us") ? 0.001 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1; printf "%.2f", v * f}' "$1" ;;
  esac
}

# Waits (at most $2 seconds, default 10) until the proxy has stopped using CPU after its start, so
# that start-up work (velanx makes a spare RSA and ECDSA key; others load or warm caches) is not
# charged to the first scenario.
settle() {
  local i a z
  for i in $(seq 1 $((${2:-10} * 2))); do
    a=$(cpu_ticks "$1"); sleep 0.5; z=$(cpu_ticks "$1")
    [ $((z - a)) -le 1 ] && return 0
  done
  return 0
}

# ---------------------------------------------------------------- the backend and the proxies
start_backend() {  # $1 = workers; pinned with the load generator in the pinned mode; $backend_log: access log
  mkdir -p $b/backend
  cat >$b/backend/nginx.conf <<EOF
worker_processes $1;
daemon off;
pid $b/backend/nginx.pid;
error_log $b/backend/error.log warn;
worker_rlimit_nofile 20000;
events { worker_connections 10000; }
http {
  access_log ${backend_log:-off};
  client_body_temp_path $b/backend/body; proxy_temp_path $b/backend/proxy;
  fastcgi_temp_path $b/backend/fcgi; uwsgi_temp_path $b/backend/uwsgi; scgi_temp_path $b/backend/scgi;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  sendfile on;
  server {
    listen 127.0.0.1:8081 backlog=4096;
    root $b/www;
    location = / { default_type text/plain; return 200 "hello from the backend\n"; }
  }
  # The counters of accepted connections and requests, off the proxies' port.
  server {
    listen 127.0.0.1:8089;
    location / { stub_status; }
  }
}
EOF
  $pin_lg nginx -p $b/backend -c $b/backend/nginx.conf &
  backend_pid=$!
  wait_port 8081
}

start_proxy() {  # $1 = name; sets proxy_pid and proxy_port; $nginx_main: more main directives for nginx
  local n=$1
  # The proxies get the host's OpenSSL configuration, as when deployed; see bench/run.
  local pin_px="$BENCH_HOST_SSL $pin_px"
  case $n in
    velanx)
      proxy_port=443
      (cd $b/velanx && exec $pin_px "$velanx" serve >$b/velanx/out 2>&1) &
      ;;
    nginx)
      proxy_port=8443
      mkdir -p $b/nginx
      cat >$b/nginx/nginx.conf <<EOF
worker_processes $workers;${nginx_main:-}
daemon off;
pid $b/nginx/nginx.pid;
error_log $b/nginx/error.log warn;
worker_rlimit_nofile 20000;
events { worker_connections 10000; }
http {
  access_log off;
  client_body_temp_path $b/nginx/body; proxy_temp_path $b/nginx/proxy;
  fastcgi_temp_path $b/nginx/fcgi; uwsgi_temp_path $b/nginx/uwsgi; scgi_temp_path $b/nginx/scgi;
  keepalive_requests 10000000;
  # velanx keeps at most 100 idle backend connections in all; nginx's limit is per worker, so it
  # gets the same 100 in all. With 256 HTTP/2 streams in flight, more idle room would spare a
  # proxy most of its backend connects, and the figures would measure the limit, not the proxy.
  # Its upstream connections otherwise close after 1000 requests or 60 s idle; velanx's close
  # after 90 s idle only, and so do the other peers'.
  upstream backend {
    server 127.0.0.1:8081;
    keepalive $((100 / workers));
    keepalive_requests 10000000;
    keepalive_timeout 90s;
  }
  server {
    listen 127.0.0.1:8443 ssl http2 backlog=4096;
    server_name bench.example;
    ssl_certificate $b/ecdsa.chain;
    ssl_certificate_key $b/ecdsa.key;
    ssl_protocols TLSv1.3;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_max_temp_file_size 0;
    }
  }
}
EOF
      $pin_px nginx -p $b/nginx -c $b/nginx/nginx.conf &
      ;;
    haproxy)
      proxy_port=9443
      mkdir -p $b/haproxy
      cat >$b/haproxy/haproxy.cfg <<EOF
global
  nbthread $workers
  maxconn 9000
defaults
  mode http
  timeout connect 5s
  timeout client 120s
  timeout server 120s
  timeout http-keep-alive 120s
frontend bench
  bind 127.0.0.1:9443 ssl crt $b/ecdsa.pem ssl-min-ver TLSv1.3 alpn h2,http/1.1
  default_backend local
backend local
  http-reuse always
  # pool-max-conn: the same 100 idle backend connections in all as velanx keeps.
  server s1 127.0.0.1:8081 pool-max-conn 100
EOF
      $pin_px haproxy -db -f $b/haproxy/haproxy.cfg >$b/haproxy/out 2>&1 &
      ;;
    caddy)
      proxy_port=10443
      mkdir -p $b/caddy
      # keep_alive: at most 100 idle backend connections, closed after 90 s idle, as velanx's.
      cat >$b/caddy/caddy.json <<EOF
{
  "admin": {"disabled": true},
  "logging": {"logs": {"default": {"level": "ERROR"}}},
  "apps": {
    "http": {"servers": {"bench": {
      "listen": ["127.0.0.1:10443"],
      "protocols": ["h1", "h2"],
      "automatic_https": {"disable": true},
      "tls_connection_policies": [{"protocol_min": "tls1.3"}],
      "routes": [{"handle": [{"handler": "reverse_proxy", "upstreams": [{"dial": "127.0.0.1:8081"}],
        "transport": {"protocol": "http", "keep_alive": {"max_idle_conns": 100, "max_idle_conns_per_host": 100, "idle_timeout": "90s"}}}]}]
    }}},
    "tls": {"certificates": {"load_files": [{"certificate": "$b/ecdsa.chain", "key": "$b/ecdsa.key"}]}}
  }
}
EOF
      HOME=$b/caddy XDG_DATA_HOME=$b/caddy XDG_CONFIG_HOME=$b/caddy GOMAXPROCS=$workers \
        $pin_px caddy run --config $b/caddy/caddy.json >$b/caddy/out 2>&1 &
      ;;
    h2o)
      proxy_port=11443
      mkdir -p $b/h2o
      chmod 1777 $b/h2o  # started as root, it serves as nobody
      # It has no limit on idle backend connections to set; they are kept 90 s, as velanx keeps
      # its own (its default, 2 s, would drop them between two scenarios). Client connections may
      # stay idle 120 s, as HAProxy's may, and up to 10000 of them, as with the others (its
      # defaults are 10 s and 1024, which the idle scenario would exceed).
      cat >$b/h2o/h2o.conf <<EOF
num-threads: $workers
max-connections: 10000
http1-request-timeout: 120
http2-idle-timeout: 120
error-log: $b/h2o/error.log
proxy.preserve-host: ON
proxy.timeout.keepalive: 90000
listen:
  host: 127.0.0.1
  port: 11443
  ssl:
    certificate-file: $b/ecdsa.chain
    key-file: $b/ecdsa.key
    minimum-version: TLSv1.3
    ocsp-update-interval: 0
hosts:
  "bench.example:11443":
    paths:
      /:
        proxy.reverse.url: http://127.0.0.1:8081/
EOF
      $pin_px h2o -c $b/h2o/h2o.conf >$b/h2o/out 2>&1 &
      ;;
  esac
  proxy_pid=$!
  wait_port $proxy_port
}

# The backend of the first-page-load scenario, in place of the nginx one on 8081 (the port every
# proxy forwards to); one line per accepted connection goes to $b/page/accepts.
start_page_backend() {
  mkdir -p $b/page
  touch $b/page/accepts
  $pin_lg python3 "$(dirname "${BASH_SOURCE[0]}")/page_backend.py" 8081 $b/page/accepts >$b/page/out 2>&1 &
  backend_pid=$!
  wait_port 8081
}

check_proxy() {  # the small reply and the 1 MiB body come through intact
  local body size
  body=$(curl -sk --max-time 5 -H 'Host: bench.example' "https://bench.example:$proxy_port/")
  size=$(curl -sk --max-time 10 -o /dev/null -w '%{size_download}' -H 'Host: bench.example' \
    "https://bench.example:$proxy_port/1m")
  [ "$body" = "hello from the backend" ] && [ "$size" = 1048576 ]
}
