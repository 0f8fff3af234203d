#!/bin/sh
# Tunnel benchmark, as root: one TCP stream (iperf3) through meroclient and the test bonding server
# over one and two veth links between two network namespaces, each row beside the bare veth path
# measured in the same run: goodput, the client's CPU seconds per Gbit (its own utime + stime) and
# the ping latency the tunnel adds, idle and at 80% of the path's goodput; then aggregation over
# links shaped by tbf or delayed by the server, beside each link alone.
# Removes everything it made, also when interrupted. JOBS sets the build's parallel jobs.
set -eu
cd "$(dirname "$0")/.."

BONDNET_PREFIX=tb
BUILD=build-demo
. scripts/lib/bondnet.sh

DURATION_S=5          # of each iperf3 run
PINGS=300             # per latency sample
PING_INTERVAL_S=0.01
LOAD_SHARE=0.8        # of the path's goodput, for the loaded latency
ENCRYPTED=2           # transport modes: encrypted UDP and plain UDP, both with Poly1305
PLAIN=0
POLY1305=5
NO_LIMIT=0            # "maxBandwidth" in Mbit/s
SETTLE_S=1            # after the channels connect, before measuring
FLOOR_CHANNEL='{"upstream": {"min": 500, "max": 0}}'   # Mbit/s, 0: no limit
CLK_TCK=$(getconf CLK_TCK)

bondnet_require_root tunnel_bench
./scripts/setup
bondnet_build >/dev/null

IPERF_PID=""
cleanup() {
    trap - EXIT INT TERM
    set +e
    if [ -n "$IPERF_PID" ]; then
        kill "$IPERF_PID" 2>/dev/null
        wait "$IPERF_PID" 2>/dev/null
    fi
    bondnet_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bondnet_namespaces
bondnet_certs
# iperf3 listens on every address of the server's namespace: the veth ends and the tun device.
ip netns exec "$SERVER_NS" iperf3 -s -p 5201 >"$WORK/iperf-server.log" 2>&1 &
IPERF_PID=$!
sleep 0.3

# cpu_ticks PID: user plus system time of a process in clock ticks (0 without a process).
cpu_ticks() {
    if [ -z "$1" ]; then
        echo 0
    else
        awk '{ print $14 + $15 }' "/proc/$1/stat"
    fi
}

# goodput TARGET [RATE_MBIT]: one TCP stream for DURATION_S, prints "Mbit/s bytes" as received.
goodput() {
    rate=${2:+-b ${2}M}
    # shellcheck disable=SC2086
    in_client iperf3 -c "$1" -p 5201 -t "$DURATION_S" $rate -J >"$WORK/iperf.json" ||
        { echo "iperf3 to $1 failed:" >&2; cat "$WORK/iperf.json" >&2; return 1; }
    python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["end"]["sum_received"]
print("%.1f %d" % (r["bits_per_second"] / 1e6, r["bytes"]))' "$WORK/iperf.json"
}

# ping_percentiles TARGET: "p50 p99" of PINGS round trips in ms.
ping_percentiles() {
    in_client ping -n -q -c 1 -W 2 "$1" >/dev/null ||
        { echo "no ping answer from $1" >&2; return 1; }
    in_client ping -n -c "$PINGS" -i "$PING_INTERVAL_S" "$1" |
        sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -n |
        awk '{ t[NR] = $1 } END {
            if (NR == 0) { print "ping: no replies" > "/dev/stderr"; exit 1 }
            printf "%.3f %.3f\n", t[int((NR - 1) * 0.5) + 1], t[int((NR - 1) * 0.99) + 1] }'
}

# measure TARGET: "Mbit/s cpu_s_per_gbit cpu_share idle_p50 idle_p99 load_p50 load_p99",
# the CPU of the client process CLIENT_PID ("-" without one).
measure() {
    set -- "$1" $(ping_percentiles "$1")
    target=$1 idle50=$2 idle99=$3
    before=$(cpu_ticks "$CLIENT_PID")
    set -- $(goodput "$target")
    after=$(cpu_ticks "$CLIENT_PID")
    mbit=$1 bytes=$2
    load=$(awk -v m="$mbit" -v s="$LOAD_SHARE" 'BEGIN { printf "%d", m * s }')
    goodput "$target" "$load" >/dev/null &
    loader=$!
    sleep 1
    set -- $(ping_percentiles "$target")
    wait "$loader"
    if [ -n "$CLIENT_PID" ]; then
        awk -v t=$((after - before)) -v hz="$CLK_TCK" -v b="$bytes" -v d="$DURATION_S" \
            'BEGIN { printf "%.2f %.0f%% ", t / hz / (b * 8 / 1e9), 100 * t / hz / d }'
    else
        printf -- '- - '
    fi
    echo "$mbit $idle50 $idle99 $1 $2"
}

# The bare path's "Mbit/s p50 p99 p50@80% p99@80%", the reference of every row.
BARE=""

# row LABEL FIGURES: the measured figures beside the bare path's, as ratio and added latency.
row() {
    label=$1
    shift
    echo "$* $BARE" | awk -v l="$label" '{
        printf "%-26s %8.1f %6.4f %9s %6s %8.3f %8.3f %8.3f\n",
            l, $3, $3 / $8, $1, $2, $4 - $9, $5 - $10, $7 - $12 }'
}

# tunnel TRANSPORT_MODE LINK...: server and client afresh, bonding the given links.
tunnel() {
    bondnet_stop_client
    bondnet_stop_server
    bondnet_start_server "$1" "$POLY1305"
    shift
    bondnet_start_client "$NO_LIMIT" "$@"
    sleep "$SETTLE_S"
}

echo "== The tunnel beside the bare veth path, one TCP stream, \"maxBandwidth\" 0"
printf '%-26s %8s %6s %9s %6s %8s %8s %8s\n' path Mbit/s x-bare "CPU s/Gb" "CPU" \
    "+p50 ms" "+p99 ms" "+p99@80%"
set -- $(measure 10.71.0.1)
BARE="$3 $4 $5 $6 $7"
printf '%-26s %8.1f %6.4f %9s %6s %8s %8s %8s   (p50 %s, p99 %s, p99@80%% %s ms)\n' \
    "bare veth" "$3" 1 - - 0 0 0 "$4" "$5" "$7"
for links in "0" "0 1"; do
    count=$(echo $links | wc -w)
    for mode in "$ENCRYPTED" "$PLAIN"; do
        name=encrypted
        [ "$mode" = "$ENCRYPTED" ] || name=plain
        # shellcheck disable=SC2086
        tunnel "$mode" $links
        row "tunnel $count link(s) $name" $(measure "$SERVER_TUN")
    done
    # The channels' congestion control bypassed by a floor above what the path carries: what
    # the transport itself carries and costs.
    BONDNET_CHANNEL=$FLOOR_CHANNEL
    # shellcheck disable=SC2086
    tunnel "$ENCRYPTED" $links
    row "tunnel $count link(s) enc, floor" $(measure "$SERVER_TUN")
    BONDNET_CHANNEL='{}'
done

TBF_BURST=200kb
TBF_LATENCY=20ms

# shape RATE_MBIT0 RATE_MBIT1: tbf on the client's end of each link, its upload direction.
shape() {
    link=0
    for rate in "$@"; do
        in_client tc qdisc replace dev "${BONDNET_PREFIX}c$link" root tbf rate "${rate}mbit" \
            burst "$TBF_BURST" latency "$TBF_LATENCY"
        link=$((link + 1))
    done
}

unshape() {
    for link in 0 1; do
        in_client tc qdisc del dev "${BONDNET_PREFIX}c$link" root 2>/dev/null || true
    done
}

# delay CHANNEL RTT_MS: the server holds the channel's packets half the round trip each way.
delay() {
    echo "{\"cmd\":\"link\",\"channel\":$1,\"delayMs\":$(($2 / 2))}" >&3
}

# aggregate LABEL RTT_MS0 RTT_MS1: goodput over link 0 alone, link 1 alone and both, encrypted,
# with the round trips the server adds (0: none).
aggregate() {
    tunnel "$ENCRYPTED" 0
    delay 0 "$2"
    set -- "$1" "$2" "$3" $(goodput "$SERVER_TUN")
    tunnel "$ENCRYPTED" 1
    delay 0 "$3"
    set -- "$@" $(goodput "$SERVER_TUN")
    tunnel "$ENCRYPTED" 0 1
    delay 0 "$2"
    delay 1 "$3"
    set -- "$@" $(goodput "$SERVER_TUN")
    awk -v l="$1" -v a="$4" -v b="$6" -v c="$8" 'BEGIN {
        best = a > b ? a : b
        printf "%-26s %8.1f %8.1f %8.1f %9.2f %8.2f\n", l, a, b, c, c / best, c / (a + b) }'
}

echo
echo "== Aggregation through the encrypted tunnel, one TCP stream, beside each link alone"
printf '%-26s %8s %8s %8s %9s %8s\n' links "link 0" "link 1" both "both/best" "both/sum"
shape 200 200
aggregate "200 + 200 Mbit/s (tbf)" 0 0
shape 200 50
aggregate "200 + 50 Mbit/s (tbf)" 0 0
unshape
aggregate "10 + 70 ms round trip" 10 70

FAILOVER_TOTAL_S=6    # of the transfer
FAILOVER_AT_S=3       # when link 1 fails
SINK_PORT=5002

# stall FAULT: the longest gap in received bytes, in ms, while a transfer over both links (encrypted)
# loses link 1 half-way: "carrier" takes its client end down, "silent" has the server drop all of
# its packets both ways.
stall() {
    tunnel "$ENCRYPTED" 0 1
    ip netns exec "$SERVER_NS" python3 -c 'import socket, sys, time
s = socket.create_server((sys.argv[1], int(sys.argv[2])))
c, _ = s.accept()
last = None
gap = 0.0
total = 0
while True:
    data = c.recv(1 << 16)
    now = time.monotonic()
    if not data:
        break
    if last is not None:
        gap = max(gap, now - last)
    last = now
    total += len(data)
print("%.0f %d" % (gap * 1000, total))' "$SERVER_TUN" "$SINK_PORT" >"$WORK/sink.out" &
    sink=$!
    sleep 0.3
    in_client timeout "$FAILOVER_TOTAL_S" socat -u /dev/zero "TCP:$SERVER_TUN:$SINK_PORT" &
    sender=$!
    sleep "$FAILOVER_AT_S"
    case $1 in
        carrier) in_client ip link set "${BONDNET_PREFIX}c1" down ;;
        silent) echo '{"cmd":"link","channel":1,"dead":true}' >&3 ;;
    esac
    wait "$sender" || true
    wait "$sink"
    # Taking the end down removed its route to the server.
    in_client ip link set "${BONDNET_PREFIX}c1" up
    in_client ip route replace "$SERVICE/32" via 10.71.1.1 dev "${BONDNET_PREFIX}c1" metric 2
    read -r gap bytes <"$WORK/sink.out"
    printf '%-26s %8s %10.1f\n' "link 1 $1 at ${FAILOVER_AT_S} s" "$gap" \
        "$(awk -v b="$bytes" -v t="$FAILOVER_TOTAL_S" 'BEGIN { print b * 8 / 1e6 / t }')"
}

echo
echo "== Failover: one TCP stream over both links (encrypted), link 1 fails half-way"
printf '%-26s %8s %10s\n' fault "stall ms" "Mbit/s"
stall carrier
stall silent
