#!/usr/bin/env bash
# Benchmark of tessaro-serve under load on this machine's loopback only: a deterministic source
# (BENCH_WIDTH x BENCH_HEIGHT, default 16000 x 12000) converted to a JPEG pyramid, then
# BENCH_CLIENTS (200) clients fetching random cells with range requests for BENCH_SECONDS (10) s,
# BENCH_ROUNDS (3) times, each round against tessaro-serve and then against Debian's nginx serving the
# same files with sendfile (as many workers as the server has threads, no log, descriptors kept open),
# so that both see the same load on a shared machine. Prints requests per second, latency
# percentiles and server CPU per request of each, and the ratio of the medians; fails if any request
# failed. BENCH_NGINX=0 leaves nginx out. Then (unless BENCH_COLLECTION=0) a collection of
# BENCH_PYRAMIDS (10000) pyramids: the first info.json of a thousand, collection.json, descriptors
# and memory. Then (unless BENCH_HOSTILE=0) the hostile
# clients (serve_load --attack: 500 dribbling heads, 2000 idle connections, pipelined requests), a
# second server on the same port, and how long SIGTERM takes beside 500 dribblers. Not a test.
# BENCH_SERVE: another tessaro-serve to measure in the same way (an earlier build, side by side).
# Usage: bench/serve.sh   (BENCH_DIR: work folder, default /tmp/tessaro-bench-serve; BENCH_BUILD: build
# folder, default build-bench; BENCH_JOBS: build jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib.sh
scripts/deps.sh

source_size
rounds=${BENCH_ROUNDS:-3}
threads=8  # the server's own count of serving threads
clients=${BENCH_CLIENTS:-200}
seconds=${BENCH_SECONDS:-10}
work=${BENCH_DIR:-/tmp/tessaro-bench-serve}
build=${BENCH_BUILD:-$root/build-bench}

build_bench "$work" "$build" "${BENCH_JOBS:-$(nproc)}" tessaro-convert tessaro-serve
g++ -O2 -std=c++20 -I "$root" "$root/bench/serve_load.cpp" $(pkg-config --cflags --libs cpp-httplib) -pthread -o "$work/serve_load"
make_pyramid "$work" "$build/cli/tessaro-convert"

serve=${BENCH_SERVE:-$build/server/tessaro-serve}
start_serve "$work/serve.out" 50 "$serve" "$pyramid"
server=$serve_pid
port=$serve_port
trap 'kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT

# CPU seconds (user + system) the process has used so far.
cpu_seconds() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }

nginx_pid=
nginx_port=
if [ "${BENCH_NGINX:-1}" = 1 ] && [ -x /usr/sbin/nginx ]; then
    ngx=$work/nginx
    mkdir -p "$ngx"
    nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$ngx/nginx.conf" <<CONF
daemon off;
worker_processes $threads;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  open_file_cache max=64 inactive=60s;
  client_body_temp_path $ngx/body; proxy_temp_path $ngx/proxy; fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi; scgi_temp_path $ngx/scgi;
  types { application/octet-stream tsr; }
  server { listen 127.0.0.1:$nginx_port; root $pyramid; }
}
CONF
    /usr/sbin/nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" &
    nginx_pid=$!
    trap 'kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; kill -QUIT "$nginx_pid" 2>/dev/null || true' EXIT
    sleep 0.5
fi

# One measured run: NAME PORT PID (the master of nginx, whose workers are its children).
measure() {
    local name=$1 at=$2 pid=$3 before after log=$work/load-$1.out pids
    pids=$pid
    [ "$name" = nginx ] && pids="$pid $(pgrep -P "$pid" | tr '\n' ' ')"
    before=0; for p in $pids; do before=$(awk -v a="$before" -v b="$(cpu_seconds "$p")" 'BEGIN { print a + b }'); done
    "$work/serve_load" "$at" "$pyramid" "$clients" "$seconds" >"$log" || { cat "$log"; return 1; }
    after=0; for p in $pids; do after=$(awk -v a="$after" -v b="$(cpu_seconds "$p")" 'BEGIN { print a + b }'); done
    local rate requests
    rate=$(sed -n 's/^requests per second: //p' "$log")
    requests=$(sed -n 's/^clients [0-9]*, [0-9.]* s, \([0-9]*\) requests.*/\1/p' "$log")
    echo "$rate" >>"$work/rates-$name"
    printf '%-13s %8s req/s  %s  server CPU %.1f us a request\n' "$name" "$rate" "$(sed -n 's/^latency ms: //p' "$log")" \
        "$(awk -v a="$before" -v b="$after" -v n="$requests" 'BEGIN { print (b - a) * 1e6 / n }')"
}

echo "== $clients clients for $seconds s, $rounds rounds, on 127.0.0.1:$port${nginx_port:+ and nginx on 127.0.0.1:$nginx_port}; load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
rm -f "$work"/rates-*
for _ in $(seq "$rounds"); do
    measure tessaro-serve "$port" "$server"
    [ -n "$nginx_pid" ] && measure nginx "$nginx_port" "$nginx_pid"
done
if [ -n "$nginx_pid" ]; then
    ours=$(median <"$work/rates-tessaro-serve")
    theirs=$(median <"$work/rates-nginx")
    echo "median: tessaro-serve $ours req/s, nginx $theirs req/s: $(ratio "$ours" "$theirs")x"
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
fi

# A collection of BENCH_PYRAMIDS (10000) pyramids: hard links to the files of one small pyramid,
# each in a folder of its own two levels down. The first info.json of pyramids never asked for
# before (each opened then), collection.json, and the descriptors and memory the server holds after
# a thousand of them were asked for.
if [ "${BENCH_COLLECTION:-1}" = 1 ]; then
    count=${BENCH_PYRAMIDS:-10000}
    small=$work/source-700x500.bmp
    [ -f "$small" ] || "$work/make_source" 700 500 24 "$small"
    [ -f "$work/small/1.tsr" ] || "$build/cli/tessaro-convert" --quiet "$small" "$work/small" >/dev/null
    many=$work/collection-$count
    if [ ! -f "$many/done" ]; then
        rm -rf "$many"
        python3 - "$work/small" "$many" "$count" <<'PY'
import os, sys
small, many, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
levels = sorted(f for f in os.listdir(small) if f.endswith(".tsr"))
for i in range(count):
    folder = os.path.join(many, "shelf%03d" % (i // 100), "item%05d" % i)
    os.makedirs(folder)
    for f in levels: os.link(os.path.join(small, f), os.path.join(folder, f))
open(os.path.join(many, "done"), "w").close()
PY
    fi
    start_serve "$work/collection.out" 100 "$serve" "$many"
    collection=$serve_pid
    cport=$serve_port
    echo "== a collection of $count pyramids: $(head -1 "$work/collection.out")"
    python3 - "$cport" "$count" "$collection" <<'PY'
import http.client, os, random, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def get(path):
    c = http.client.HTTPConnection("127.0.0.1", port)
    start = time.perf_counter()
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    took = time.perf_counter() - start
    c.close()
    return r.status, len(body), took
name = lambda i: "shelf%03d%%2Fitem%05d" % (i // 100, i)
random.seed(7)
picks = random.sample(range(count), 1000)
times = []
for i in picks:
    status, _, took = get("/iiif/%s/info.json" % name(i))
    assert status == 200, status
    times.append(took * 1000)
times.sort()
print("first info.json of 1000 pyramids never asked for: median %.2f ms, p99 %.2f ms, max %.2f ms" % (times[500], times[989], times[-1]))
status, size, took = get("/iiif/collection.json")
print("collection.json: %d, %d items, %d bytes, %.0f ms" % (status, count, size, took * 1000))
fds = len(os.listdir("/proc/%s/fd" % pid))
rss = [l for l in open("/proc/%s/status" % pid) if l.startswith(("VmRSS", "VmHWM"))]
print("after them: %d descriptors open, %s" % (fds, ", ".join(l.split()[0] + " " + l.split()[1] + " kB" for l in rss)))
PY
    kill -INT "$collection"; wait "$collection" || true
fi

if [ "${BENCH_HOSTILE:-1}" = 0 ]; then exit 0; fi
echo "== hostile clients"
"$work/serve_load" --attack "$port" "$pyramid"
if "$serve" --port "$port" --bind 127.0.0.1 "$pyramid" >"$work/second.out" 2>&1 & second=$!; sleep 1; kill -0 "$second" 2>/dev/null; then
    echo "a second server on port $port: started (both listen)"
    kill -INT "$second"; wait "$second" || true
else
    wait "$second" && status=0 || status=$?
    echo "a second server on port $port: exit $status: $(cat "$work/second.out")"
fi
# 500 connections that sent one byte each, then SIGTERM: how long until the server is gone.
python3 - "$port" <<'PY' &
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(500)]
for s in held: s.send(b"G")
time.sleep(8)
PY
dribblers=$!
sleep 2
start=$(date +%s.%N)
kill -TERM "$server"; wait "$server" || true
end=$(date +%s.%N)
trap - EXIT
echo "SIGTERM beside 500 dribbling clients: gone after $(python3 -c "print(round($end - $start, 3))") s"
kill "$dribblers" 2>/dev/null; wait "$dribblers" 2>/dev/null || true
