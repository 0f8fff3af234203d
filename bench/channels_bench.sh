#!/bin/sh
# Channels benchmark, as root: the client's CPU per user packet at OFFERED_MBIT offered (UDP,
# 1400-byte datagrams) through an encrypted tunnel of 1 and of 8 channels, each channel on a veth
# link of its own and at a floor above what the path carries, so that congestion control stays
# out of the figures. CPU per packet is the client process's utime + stime over the packets it
# read from its tun device. BUILDS names optimised trees as "label=directory ..." (default: this
# tree's build-demo, built here); their clients run against this tree's bondserver, each round
# measures every build in turn, and the summary gives medians, spread and the ratios between
# builds, between channel counts and between flow counts, all taken in the same run. REPEATS
# rounds (default 3). FLOWS lists the numbers of UDP streams the offered rate is spread over
# (default 1), each from a port of its own, so that their flow keys differ: they come from
# CLIENTS iperf3 clients (default 8, fewer for fewer streams, more where one would carry over 128),
# each to a server port of its own. iperf3's streams come in shapes of their own (one paced stream,
# or rounds of one datagram per stream), which change the client's passes more than the flow count
# does: SENDER=paced sends them from bench/udp_flows.py instead, in bursts of PACED_BURST (default
# 8) datagrams at a steady rate, from one socket after the other, so that only the flow keys
# change with FLOWS; the received rate is then what the server wrote to its tun device. PROFILE=1
# also counts the client's system calls per packet in each run's last round and records its
# profile there (perf), printed at the end.
set -eu
cd "$(dirname "$0")/.."

BONDNET_PREFIX=${BONDNET_PREFIX:-cb}
BUILD=build-demo
MAX_LINKS=8
BONDNET_CLIENT_IFS=$(for link in $(seq 0 $((MAX_LINKS - 1))); do
    printf '%sc%s ' "$BONDNET_PREFIX" "$link"
done)
. scripts/lib/bondnet.sh
BONDNET_CHANNEL='{"upstream": {"min": 500, "max": 0}}'   # Mbit/s, 0: no limit
CLIENT_DEV=${BONDNET_PREFIX}t

BUILDS=${BUILDS:-this=build-demo}
CHANNELS=${CHANNELS:-1 8}
FLOWS=${FLOWS:-1}
REPEATS=${REPEATS:-3}
OFFERED_MBIT=${OFFERED_MBIT:-200}
UDP_PAYLOAD=1400      # bytes
DURATION_S=5          # measured part of each iperf3 run
OMIT_S=1              # before it, left out
SETTLE_S=1            # after the channels connect
IPERF_PORT=5201
CLIENTS=${CLIENTS:-8}
SENDER=${SENDER:-iperf3}
PACED_BURST=${PACED_BURST:-8}
SINK_PORT=9
STREAMS_PER_CLIENT=128   # iperf3's most
ENCRYPTED=2
POLY1305=5

bondnet_require_root channels_bench
bondnet_build >/dev/null

cleanup() {
    trap - EXIT INT TERM
    bondnet_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bondnet_namespaces
bondnet_certs
for count in $CHANNELS; do
    if [ "$count" -gt "$MAX_LINKS" ]; then
        echo "channels_bench: at most $MAX_LINKS channels, not $count" >&2
        exit 1
    fi
done
# clients FLOWS: how many iperf3 clients carry that many streams.
clients() {
    n=$(($1 < CLIENTS ? $1 : CLIENTS))
    least=$((($1 + STREAMS_PER_CLIENT - 1) / STREAMS_PER_CLIENT))
    echo $((n > least ? n : least))
}
max_clients=1
for flows in $FLOWS; do
    [ "$(clients "$flows")" -gt "$max_clients" ] && max_clients=$(clients "$flows")
done
# One server per port; the cleanup ends every process left in the namespaces.
bondnet_start_iperf "$IPERF_PORT"
for port in $(seq $((IPERF_PORT + 1)) $((IPERF_PORT + max_clients - 1))); do
    ip netns exec "$SERVER_NS" iperf3 -s -p "$port" >"$WORK/iperf-server.$port.log" 2>&1 &
done
# The paced datagrams' sink, which never reads: the kernel drops what its buffer cannot hold
# without answering.
ip netns exec "$SERVER_NS" python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
time.sleep(1e9)' "$SINK_PORT" &
sleep 1

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
tun_packets() { in_client cat "/sys/class/net/$CLIENT_DEV/statistics/tx_packets"; }
server_tun_bytes() { in_server cat "/sys/class/net/${BONDNET_PREFIX}s/statistics/rx_bytes"; }

SYSCALLS=syscalls:sys_enter_read,syscalls:sys_enter_readv,syscalls:sys_enter_write
SYSCALLS=$SYSCALLS,syscalls:sys_enter_writev,syscalls:sys_enter_recvfrom
SYSCALLS=$SYSCALLS,syscalls:sys_enter_recvmmsg,syscalls:sys_enter_sendto
SYSCALLS=$SYSCALLS,syscalls:sys_enter_sendmmsg,syscalls:sys_enter_sendmsg
SYSCALLS=$SYSCALLS,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl

# run DIRECTORY COUNT FLOWS NAME: "cpu_us_per_packet mbit_received" of that tree's client over
# COUNT links carrying FLOWS streams, to standard output; NAME names its profile. Not to be run
# in a subshell, which would lose the processes it starts.
run() {
    MEROCLIENT=$1/src/client/meroclient
    TVKUTIL=$1/src/tool/tvkutil
    {
        bondnet_stop_client
        bondnet_stop_server
        bondnet_start_server "$ENCRYPTED" "$POLY1305"
        # shellcheck disable=SC2046
        bondnet_start_client 0 $(seq 0 $(($2 - 1)))
    } >&2
    sleep "$SETTLE_S"
    # iperf3's rate is per stream.
    rate_kbit=$((OFFERED_MBIT * 1000 / $3))
    left=$3
    clients_left=$(clients "$3")
    port=$IPERF_PORT
    transfers=""
    rm -f "$WORK"/iperf.*.json
    if [ "$SENDER" = paced ]; then
        ip netns exec "$CLIENT_NS" python3 bench/udp_flows.py "$SERVER_TUN" "$SINK_PORT" "$3" \
            "$OFFERED_MBIT" "$UDP_PAYLOAD" $((OMIT_S + DURATION_S)) "$PACED_BURST" \
            >"$WORK/paced.out" &
        transfers=$!
        left=0
    fi
    while [ "$left" -gt 0 ]; do
        streams=$(((left + clients_left - 1) / clients_left))
        clients_left=$((clients_left - 1))
        ip netns exec "$CLIENT_NS" iperf3 -c "$SERVER_TUN" -p "$port" -u -b "${rate_kbit}K" \
            -P "$streams" -l "$UDP_PAYLOAD" -t "$DURATION_S" -O "$OMIT_S" -J \
            >"$WORK/iperf.$port.json" 2>&1 &
        transfers="$transfers $!"
        left=$((left - streams))
        port=$((port + 1))
    done
    sleep "$OMIT_S"
    ticks=$(cpu_ticks "$CLIENT_PID")
    packets=$(tun_packets)
    delivered=$(server_tun_bytes)
    started=$(date +%s.%N)   # the paced sender's rate is measured at the server's tun device
    if [ -n "${PROFILE:-}" ] && [ "$round" -eq "$REPEATS" ]; then
        perf stat -x, -e "$SYSCALLS" -p "$CLIENT_PID" -o "$WORK/calls.$4" -- sleep 3 2>/dev/null &
        perf record -q -F 999 -g -p "$CLIENT_PID" -o "$WORK/perf.$4" -- sleep 3 >/dev/null 2>&1 &
        profiling_packets=$(tun_packets)
        wait $!
        echo "$4 $(($(tun_packets) - profiling_packets))" >>"$WORK/profiled"
    fi
    # shellcheck disable=SC2086
    wait $transfers
    ticks=$(($(cpu_ticks "$CLIENT_PID") - ticks))
    packets=$(($(tun_packets) - packets))
    delivered=$(($(server_tun_bytes) - delivered))
    python3 -c 'import json, os, sys, time
reports = [name for name in sys.argv[6:] if os.path.exists(name)]
if reports:
    mbit = sum(json.load(open(name))["end"]["sum"]["bits_per_second"] / 1e6 for name in reports)
else:
    mbit = int(sys.argv[4]) * 8 / (time.time() - float(sys.argv[5])) / 1e6
print("%.3f %.1f" % (int(sys.argv[1]) / int(sys.argv[2]) * 1e6 / max(int(sys.argv[3]), 1), mbit))' \
        "$ticks" "$(getconf CLK_TCK)" "$packets" "$delivered" "$started" "$WORK"/iperf.*.json
}

: >"$WORK/rows"
round=1
while [ "$round" -le "$REPEATS" ]; do
    for entry in $BUILDS; do
        for count in $CHANNELS; do
            for flows in $FLOWS; do
                run "${entry#*=}" "$count" "$flows" "${entry%%=*}.$count.$flows" >"$WORK/figures"
                echo "${entry%%=*} $count $flows $(cat "$WORK/figures")" | tee -a "$WORK/rows"
            done
        done
    done
    round=$((round + 1))
done
bondnet_stop_client
bondnet_stop_server

echo
python3 - "$WORK/rows" "$BUILDS" "$CHANNELS" "$FLOWS" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
labels = [entry.split("=")[0] for entry in sys.argv[2].split()]
counts = sys.argv[3].split()
flows = sys.argv[4].split()
median = {}
print("%-10s %8s %6s %10s %18s %8s" % ("build", "channels", "flows", "us/packet", "[low-high]",
                                       "Mbit/s"))
for label in labels:
    for count in counts:
        for f in flows:
            picked = [r for r in rows if r[0] == label and r[1] == count and r[2] == f]
            cpu = [float(r[3]) for r in picked]
            mbit = [float(r[4]) for r in picked]
            median[label, count, f] = statistics.median(cpu)
            print("%-10s %8s %6s %10.3f   [%6.3f-%6.3f] %8.1f" % (
                label, count, f, median[label, count, f], min(cpu), max(cpu),
                statistics.median(mbit)))
print()
for label in labels:
    for f in flows:
        print("%-10s %s/%s channels at %s flow(s): %.3f" % (
            label, counts[-1], counts[0], f,
            median[label, counts[-1], f] / median[label, counts[0], f]))
    for count in counts:
        print("%-10s %s/%s flows at %s channel(s): %.3f" % (
            label, flows[-1], flows[0], count,
            median[label, count, flows[-1]] / median[label, count, flows[0]]))
for label in labels[1:]:
    for count in counts:
        for f in flows:
            print("%s/%s at %s channel(s), %s flow(s): %.3f" % (
                label, labels[0], count, f,
                median[label, count, f] / median[labels[0], count, f]))
EOF

[ -n "${PROFILE:-}" ] || exit 0
while read -r name packets; do
    echo
    echo "== $name: system calls per packet read from the tun device, then the top symbols"
    awk -F, -v p="$packets" '$1 ~ /^[0-9]+$/ { sub("syscalls:sys_enter_", "", $3);
        printf "  %-12s %7.3f\n", $3, $1 / p }' "$WORK/calls.$name"
    perf report -q -i "$WORK/perf.$name" --no-children --sort symbol --stdio 2>/dev/null |
        grep -E '^ +[0-9]' | head -n 25
done <"$WORK/profiled"
