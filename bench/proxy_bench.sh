#!/bin/sh
# Transparent proxy benchmark, as root: one TCP stream (iperf3) through meroclient's transparent
# proxy beside one through the tun device of the same tunnel, in the same run, each way: the
# client's namespace redirects TCP to the service address's iperf3 port to the proxy listener, and
# the test bonding server's proxy end connects to it; the plain stream goes to the server's tun
# address. One link, encrypted UDP with Poly1305, warmed up first. Each pair runs REPEATS times
# (plain, then proxied); prints the medians, the spread of each and the ratio of the medians, and
# the client's CPU share. Removes everything it made, also when interrupted. BUILD names the
# optimised tree (default build-bench), JOBS the build's parallel jobs, BONDNET_PREFIX the names
# of its namespaces and links.
set -eu
cd "$(dirname "$0")/.."

BONDNET_PREFIX=${BONDNET_PREFIX:-pb}
BUILD=${BUILD:-build-bench}
PROXY_PORT=7300
IPERF_PORT=5201
DURATION_S=${DURATION_S:-5}   # measured part of each iperf3 run
OMIT_S=1                      # before it, left out: the new connection's slow start
WARMUP_S=${WARMUP_S:-15}      # the channels' congestion control starts low
REPEATS=${REPEATS:-3}
CC=${CC:-bbr}
ENCRYPTED=2
POLY1305=5
NO_LIMIT=0
CLK_TCK=$(getconf CLK_TCK)
BONDNET_COMMANDS='{"target": "tunnel", "action": "enable-proxy", "host": "0.0.0.0", "port": "'$PROXY_PORT'"}'
. scripts/lib/bondnet.sh

bondnet_require_root proxy_bench
bondnet_build >/dev/null

cleanup() {
    trap - EXIT INT TERM
    bondnet_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bondnet_namespaces
bondnet_certs
{
    bondnet_start_server "$ENCRYPTED" "$POLY1305"
    bondnet_start_client "$NO_LIMIT" 0
} >&2
# Streams to the service address's iperf3 port go to the proxy; the tun address stays plain.
in_client nft -f - <<EOF
table ip proxybench {
    chain out {
        type nat hook output priority -100;
        ip daddr $SERVICE tcp dport $IPERF_PORT redirect to :$PROXY_PORT
    }
}
EOF
bondnet_start_iperf "$IPERF_PORT"
sleep 0.5

# stream TARGET IPERF3_OPTION...: "Mbit/s cpu_%" of one stream to TARGET, received over
# DURATION_S after OMIT_S, with the client process's CPU share meanwhile.
stream() {
    target=$1
    shift
    in_client ip tcp_metrics flush all 2>/dev/null || true
    ip netns exec "$CLIENT_NS" iperf3 -c "$target" -p "$IPERF_PORT" -t "$DURATION_S" \
        -O "$OMIT_S" -C "$CC" -J "$@" >"$WORK/iperf.json" 2>"$WORK/iperf.err" &
    run=$!
    sleep "$OMIT_S"
    before=$(awk '{ print $14 + $15 }' "/proc/$CLIENT_PID/stat")
    if ! wait "$run"; then
        echo "iperf3 to $target failed:" >&2
        cat "$WORK/iperf.json" "$WORK/iperf.err" >&2
        return 1
    fi
    after=$(awk '{ print $14 + $15 }' "/proc/$CLIENT_PID/stat")
    python3 -c 'import json, sys
run = json.load(open(sys.argv[1]))
if "error" in run or "sum_received" not in run["end"]:
    sys.exit("iperf3: %s" % run.get("error", "no received sum"))
r = run["end"]["sum_received"]
print("%.1f %.0f" % (r["bits_per_second"] / 1e6, 100 * int(sys.argv[2]) / int(sys.argv[3]) / r["seconds"]))' \
        "$WORK/iperf.json" $((after - before)) "$CLK_TCK"
}

echo "warming up: ${WARMUP_S} s through the tun device" >&2
in_client iperf3 -c "$SERVER_TUN" -p "$IPERF_PORT" -t "$WARMUP_S" -C "$CC" >/dev/null

echo "== One TCP stream through the transparent proxy beside one through the tun device, same" \
    "tunnel (1 link, encrypted), medians of $REPEATS runs, [lowest-highest Mbit/s]"
printf '%-12s %10s %8s %10s %8s %8s %9s\n' direction "plain" "CPU %" "proxied" "CPU %" \
    "ratio" "min ratio"
for direction in up down; do
    option=""
    [ "$direction" = up ] || option=-R
    : >"$WORK/pairs"
    i=0
    while [ "$i" -lt "$REPEATS" ]; do
        # shellcheck disable=SC2086
        plain=$(stream "$SERVER_TUN" $option)
        # shellcheck disable=SC2086
        proxied=$(stream "$SERVICE" $option)
        echo "$plain $proxied" >>"$WORK/pairs"
        i=$((i + 1))
    done
    python3 -c 'import statistics, sys
rows = [[float(x) for x in line.split()] for line in open(sys.argv[1]) if line.strip()]
m = [statistics.median(r[i] for r in rows) for i in range(4)]
low = min(r[2] / r[0] for r in rows)
print("%-12s %10.1f %7.0f%% %10.1f %7.0f%% %8.3f %9.3f   plain [%.1f-%.1f] proxied [%.1f-%.1f]" % (
    sys.argv[2], m[0], m[1], m[2], m[3], m[2] / m[0], low, min(r[0] for r in rows),
    max(r[0] for r in rows), min(r[2] for r in rows), max(r[2] for r in rows)))' \
        "$WORK/pairs" "$direction"
done
