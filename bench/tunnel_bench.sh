#!/bin/sh
# Tunnel benchmark, as root: one TCP stream (iperf3) through meroclient and the test bonding server
# over one and two veth links between two network namespaces, each row beside the bare veth path
# and beside OpenVPN over link 0 (ChaCha20-Poly1305, UDP), both measured in the same run: goodput,
# the client's CPU seconds per Gbit (its own utime + stime) and the ping latency the tunnel adds,
# idle and at 80% of the path's goodput; the client's CPU at 500 Mbit/s offered beside OpenVPN's;
# then aggregation over links shaped by tbf or delayed by the server, beside each link alone, a
# ping beside a LAN flood and the stall when a link fails. Every tunnel is warmed up before it is
# measured; every row runs REPEATS times and prints its medians with the spread of its goodput.
# CPU per Gbit is the CPU of the client process over the bytes it read from its tun device. Every
# stream names its TCP congestion control (CC, default bbr; the mixed round trips run with cubic
# and bbr), and the kernel's TCP metrics cache is flushed before it. SECTIONS picks the parts.
# Removes everything it made, also when interrupted. JOBS sets the build's parallel jobs,
# BONDNET_PREFIX the names of its namespaces and links (two runs need two prefixes).
set -eu
cd "$(dirname "$0")/.."

BONDNET_PREFIX=${BONDNET_PREFIX:-tb}
BUILD=build-demo
. scripts/lib/bondnet.sh
. bench/openvpn.sh
CLIENT_DEV=${BONDNET_PREFIX}t   # meroclient's tun device

DURATION_S=5          # measured part of each iperf3 run
OMIT_S=1              # before it, left out: the new connection's slow start
# Over the added round trips a stream's start-up loss leaves cubic regrowing its window for
# seconds: those rows measure longer, after more.
RTT_DURATION_S=10
RTT_OMIT_S=3
PINGS=300             # per latency sample
PING_INTERVAL_S=0.01
LOAD_SHARE=0.8        # of the path's goodput, for the loaded latency
LOAD_RUN_S=5          # of the loading stream: 1 s before the pings and their 3 s
QUEUE_SAMPLE_S=0.1    # the server's UDP receive queue, sampled while the loaded pings run
# One TCP stream through OpenVPN does not reach 500 Mbit/s on this rig, so the fixed offered rate
# is UDP, in datagrams that leave OpenVPN's packets within the veth MTU (no IP fragments).
OFFERED_MBIT=500
UDP_PAYLOAD=1400      # bytes
ENCRYPTED=2           # transport modes: encrypted UDP and plain UDP, both with Poly1305
PLAIN=0
POLY1305=5
NO_LIMIT=0            # "maxBandwidth" in Mbit/s
SETTLE_S=1            # after the channels connect, before measuring
FLOOR_CHANNEL='{"upstream": {"min": 500, "max": 0}}'   # Mbit/s, 0: no limit
# section NAME: true when SECTIONS names it.
section() {
    case " $SECTIONS " in *" $1 "*) return 0 ;; esac
    return 1
}

# The warm-up ends once the channels' summed packet limit has not risen by WARMUP_RISE_PCT over
# its best for WARMUP_CALM_S polls of 1 s each, after WARMUP_MIN_S and at most WARMUP_MAX_S.
WARMUP_MIN_S=4
WARMUP_MAX_S=25
WARMUP_CALM_S=2
WARMUP_RISE_PCT=10
LEARNED_PCT=80        # of an added round trip, before a delayed link is measured
LEARN_TRIES=60        # of 0.5 s each
IPERF_PORT=5201
WARMUP_PORT=5202
CLK_TCK=$(getconf CLK_TCK)
REPEATS=${REPEATS:-3}
# The sections to run, in their order: any of "paths offered floor aggregate flood failover"
# ("paths" holds the rows beside the bare path and OpenVPN and the fixed offered rate, with
# the rows of REFERENCE_CLIENT and REFERENCE_SERVER (a meroclient and a bondserver of other builds;
# either or both) before this build's; "offered" that rate alone, with system calls per
# packet and REFERENCE_CLIENT beside this build; "floor" that rate through a minimal relay,
# tunrelay, beside the tunnel).
SECTIONS=${SECTIONS:-paths aggregate flood failover}
CC=${CC:-bbr}
CC_DEFAULT=$CC
# A warm-up whose channels' limits stay below this many packets per second each has stalled
# near their start of 250: it is run once more, and if it stalls again its rows say so.
WARM_MIN_LIMIT=1000

bondnet_require_root tunnel_bench
./scripts/setup --tests
bondnet_build >/dev/null

# The floor: tunrelay at both ends of link 0, each with a tun device of its own.
TUNRELAY=$BUILD/tests/peers/tunrelay/tunrelay
RELAY_PORT=7300
RELAY_CLIENT_TUN=10.79.0.2
RELAY_SERVER_TUN=10.79.0.1
RELAY_DEV=${BONDNET_PREFIX}rc
RELAY_PID=""
RELAY_SERVER_PID=""

# relay_end NAMESPACE DEVICE LOCAL PEER ADDRESS: one tunrelay, up once it says so, its device
# addressed; its PID in RELAY_END_PID.
relay_end() {
    ip netns exec "$1" "$TUNRELAY" "$2" "$3:$RELAY_PORT" "$4:$RELAY_PORT" >"$WORK/relay-$2.log" 2>&1 &
    RELAY_END_PID=$!
    for _ in $(seq 50); do
        grep -q ready "$WORK/relay-$2.log" && break
        sleep 0.1
    done
    ip netns exec "$1" ip addr add "$5/24" dev "$2"
    ip netns exec "$1" ip link set "$2" up
}

relay_start() {
    relay_end "$SERVER_NS" "${BONDNET_PREFIX}rs" 10.71.0.1 10.71.0.2 "$RELAY_SERVER_TUN"
    RELAY_SERVER_PID=$RELAY_END_PID
    relay_end "$CLIENT_NS" "$RELAY_DEV" 10.71.0.2 10.71.0.1 "$RELAY_CLIENT_TUN"
    RELAY_PID=$RELAY_END_PID
}

relay_stop() {
    for pid in $RELAY_PID $RELAY_SERVER_PID; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    RELAY_PID="" RELAY_SERVER_PID=""
}

cleanup() {
    trap - EXIT INT TERM
    set +e
    openvpn_stop
    relay_stop
    bondnet_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bondnet_namespaces
bondnet_certs
openvpn_certs
# listening PORT: back once a TCP socket listens on PORT in the server's namespace.
listening() {
    for _ in $(seq 50); do
        in_server ss -Hltn "sport = :$1" | grep -q . && return 0
        sleep 0.1
    done
    echo "iperf3 does not listen on port $1 in $SERVER_NS" >&2
    return 1
}

# iperf3 listens on every address of the server's namespace: the veth ends and both tun devices.
bondnet_start_iperf "$IPERF_PORT"
listening "$IPERF_PORT"

# cpu_ticks PID: user plus system time of a process in clock ticks (0 without a process).
cpu_ticks() {
    if [ -z "$1" ]; then
        echo 0
    else
        awk '{ print $14 + $15 }' "/proc/$1/stat"
    fi
}

# tun_bytes DEVICE: the bytes the client's process has read from its tun device DEVICE (the
# device's transmit counter), 0 without a device.
tun_bytes() {
    if [ -z "$1" ]; then
        echo 0
    else
        in_client cat "/sys/class/net/$1/statistics/tx_bytes"
    fi
}

flush_tcp_metrics() {
    in_client ip tcp_metrics flush all 2>/dev/null || true
    in_server ip tcp_metrics flush all 2>/dev/null || true
}

# transfer TARGET PID DEVICE IPERF3_OPTION...: one stream to TARGET (TCP with congestion control
# CC unless the options say UDP), prints "Mbit/s lost_% cpu_s_per_gbit cpu_share" as received
# over DURATION_S after OMIT_S, with the CPU that process PID spent meanwhile per Gbit it read
# from its tun device DEVICE ("- -" without a process).
transfer() {
    target=$1 pid=$2 device=$3
    shift 3
    flush_tcp_metrics
    # Started by ip itself, so that $! is iperf3's own process.
    ip netns exec "$CLIENT_NS" iperf3 -c "$target" -p "$IPERF_PORT" -t "$DURATION_S" \
        -O "$OMIT_S" -C "$CC" -J "$@" >"$WORK/iperf.json" 2>"$WORK/iperf.err" &
    run=$!
    sleep "$OMIT_S"
    before=$(cpu_ticks "$pid")
    read_before=$(tun_bytes "$device")
    server_pid=""
    [ -n "$SERVER_PID" ] && [ "$pid" = "$CLIENT_PID" ] && server_pid=$SERVER_PID
    [ -z "$server_pid" ] || server_before=$(cpu_ticks "$server_pid")
    if ! wait "$run"; then
        echo "iperf3 to $target failed:" >&2
        cat "$WORK/iperf.json" "$WORK/iperf.err" >&2
        return 1
    fi
    after=$(cpu_ticks "$pid")
    read_after=$(tun_bytes "$device")
    # The test server's CPU share beside the client's, kept apart from the figures for row.
    if [ -n "$server_pid" ]; then
        echo $(($(cpu_ticks "$server_pid") - server_before)) "$CLK_TCK" "$DURATION_S" |
            awk '{ printf "%.0f\n", 100 * $1 / $2 / $3 }' >>"$WORK/server-cpu"
    fi
    python3 -c 'import json, sys
run = json.load(open(sys.argv[1]))
if "error" in run or "sum_received" not in run["end"]:
    sys.exit("iperf3: %s" % run.get("error", "no received sum"))
r = run["end"]["sum_received"]
figures = "%.1f %.1f" % (r["bits_per_second"] / 1e6, r.get("lost_percent", 0))
read = int(sys.argv[5])
if sys.argv[2] and read > 0:
    cpu_s = int(sys.argv[3]) / int(sys.argv[4])
    figures += " %.2f %.0f" % (cpu_s / (read * 8 / 1e9), 100 * cpu_s / r["seconds"])
else:
    figures += " - -"
print(figures)' "$WORK/iperf.json" "$pid" $((after - before)) "$CLK_TCK" $((read_after - read_before))
}

# repeated COMMAND...: runs COMMAND REPEATS times, each printing one line of numbers, and prints
# one line: the median of each column, then the lowest and highest first column. A column that
# is not a number ("-") stays as the first run has it.
repeated() {
    : >"$WORK/repeats"
    : >"$WORK/server-cpu"
    i=0
    while [ "$i" -lt "$REPEATS" ]; do
        "$@" >>"$WORK/repeats"
        i=$((i + 1))
    done
    python3 -c 'import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
def median(column):
    try:
        return "%.3f" % statistics.median(float(r[column]) for r in rows)
    except ValueError:
        return rows[0][column]
first = [float(r[0]) for r in rows]
print(" ".join(median(c) for c in range(len(rows[0]))), "%.1f" % min(first), "%.1f" % max(first))' \
        "$WORK/repeats"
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

# udp_queue NAMESPACE PORT: the bytes waiting in the receive queue of the UDP socket bound to
# PORT.
udp_queue() {
    ip netns exec "$1" ss -Huamn "sport = :$2" |
        sed -n 's/.*skmem:(r\([0-9]*\),.*/\1/p' | head -n 1
}

# queue_samples PORT: the receive queue of the server's UDP socket on PORT every
# QUEUE_SAMPLE_S, one line each, until killed.
queue_samples() {
    while :; do
        udp_queue "$SERVER_NS" "$1"
        sleep "$QUEUE_SAMPLE_S"
    done
}

# loaded_ping TARGET MBIT [PORT]: "p50 p99 queue_p50 queue_max" of pings to TARGET beside a TCP
# stream paced at MBIT, with the KB waiting meanwhile in the server's UDP receive queue on PORT
# ("- -" without a port).
loaded_ping() {
    flush_tcp_metrics
    ip netns exec "$CLIENT_NS" iperf3 -c "$1" -p "$IPERF_PORT" -t "$LOAD_RUN_S" -b "${2}M" \
        -C "$CC" >"$WORK/loader.log" 2>&1 &
    loader=$!
    sleep 1
    if [ -n "${3:-}" ]; then
        queue_samples "$3" >"$WORK/queue" &
        sampler=$!
    fi
    pings=$(ping_percentiles "$1")
    queue="- -"
    if [ -n "${3:-}" ]; then
        kill "$sampler"
        wait "$sampler" 2>/dev/null || true
        queue=$(sort -n "$WORK/queue" | awk '{ q[NR] = $1 } END {
            if (NR == 0) print "- -"; else printf "%.0f %.0f\n", q[int((NR + 1) / 2)] / 1024, q[NR] / 1024 }')
    fi
    if ! wait "$loader"; then
        echo "the loading stream to $1 failed:" >&2
        cat "$WORK/loader.log" >&2
        return 1
    fi
    echo "$pings $queue"
}

# measure TARGET PID DEVICE [PORT]: "Mbit/s cpu_s_per_gbit cpu_share idle_p50 idle_p99 load_p50
# load_p99 queue_p50 queue_max common_p99", the CPU of the client process PID (empty: none, "-")
# per Gbit read from DEVICE, the pings beside a stream at LOAD_SHARE of the goodput with the KB
# in the server's UDP receive queue on PORT meanwhile (none: "- -"), and the p99 beside a stream
# at COMMON_MBIT ("-" while it is unset).
measure() {
    idle=$(ping_percentiles "$1")
    figures=$(transfer "$1" "$2" "$3")
    read -r mbit _ cpu share <<EOF
$figures
EOF
    load=$(awk -v m="$mbit" -v s="$LOAD_SHARE" 'BEGIN { printf "%d", m * s }')
    loaded=$(loaded_ping "$1" "$load" "${4:-}")
    common=-
    if [ -n "$COMMON_MBIT" ]; then
        common=$(loaded_ping "$1" "$COMMON_MBIT" | cut -d ' ' -f 2)
    fi
    echo "$mbit $cpu $share $idle $loaded $common"
}

# offered TARGET PID DEVICE: "Mbit/s lost_% cpu_s_per_gbit cpu_share" of UDP offered at
# OFFERED_MBIT.
offered() {
    transfer "$1" "$2" "$3" -u -b "${OFFERED_MBIT}M" -l "$UDP_PAYLOAD"
}

# tun_packets DEVICE: the packets the client's process has read from its tun device DEVICE.
tun_packets() {
    in_client cat "/sys/class/net/$1/statistics/tx_packets"
}

# offered_calls TARGET PID DEVICE: offered's figures and the system calls process PID made per
# packet it read from DEVICE meanwhile (perf counting sys_enter over all its threads).
offered_calls() {
    packets0=$(tun_packets "$3")
    perf stat -e raw_syscalls:sys_enter -x, -p "$2" -o "$WORK/perf.csv" >/dev/null 2>&1 &
    perf_pid=$!
    figures=$(offered "$@")
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    packets=$(($(tun_packets "$3") - packets0))
    calls=$(awk -F, '/raw_syscalls:sys_enter/ { print $1 }' "$WORK/perf.csv")
    echo "$figures $(awk -v c="${calls:-0}" -v p="$packets" 'BEGIN { printf "%.3f", (p > 0 ? c / p : 0) }')"
}

# offered_calls_row LABEL FIGURES OPENVPN_FIGURES: the medians of offered_calls beside OpenVPN's.
offered_calls_row() {
    echo "$2 $3" | awk -v l="$1" '{
        printf "%-28s %8.1f %7.1f %8.2f %4.0f%% %8.3f %9.3f %9.3f   [%s-%s]\n", l, $1, $2, $3, $4,
            $3 / $10, $5, $5 / $12, $6, $7 }'
}

# offered_row LABEL FIGURES: the medians of offered beside OpenVPN's, and the goodput's spread.
offered_row() {
    echo "$2 $AT_OFFERED_OVPN" | awk -v l="$1" '{
        printf "%-28s %8.1f %7.1f %8.2f %4.0f%% %8.3f   [%s-%s]\n", l, $1, $2, $3, $4, $3 / $9, $5, $6 }'
}

# The bare path's "Mbit/s p50 p99 p50@80% p99@80%" and OpenVPN's "Mbit/s cpu_s_per_gbit", the
# references of every row.
BARE=""
OVPN=""
COMMON_MBIT=""       # LOAD_SHARE of OpenVPN's goodput, once measured: the load every row shares
WARMED_S=-           # of the last warm-up

# row LABEL FIGURES: the medians of measure beside the bare path's and OpenVPN's, as ratios and
# added latency, the server's receive queue, the warm-up before them and the goodput's spread
# over the repeats; for a tunnel, the test server's CPU share (median of the repeats).
row() {
    server=$(sort -n "$WORK/server-cpu" | awk '{ c[NR] = $1 } END {
        if (NR > 0) printf " server CPU %d%% [%d-%d]", c[int((NR + 1) / 2)], c[1], c[NR] }')
    echo "$2 $BARE $OVPN $WARMED_S" | awk -v l="$1" -v cc="$CC" -v server="$server" '{
        common = $10 == "-" ? "-" : sprintf("%.3f", $10 - $17)
        printf "%-28s %8.1f %6.3f %6.3f %8.2f %8.3f %4.0f%% %8.3f %8.3f %8.3f %9s %5.0f %5.0f %6s %5s   [%s-%s]%s\n",
            l, $1, $1 / $13, $1 / $18, $2, $2 / $19, $3, $4 - $14, $5 - $15, $7 - $17, common, $8,
            $9, $20, cc, $11, $12, server }'
}

TUNNEL_CHANNELS=0

# tunnel TRANSPORT_MODE LINK...: server and client afresh, bonding the given links; what they
# print goes to standard error, away from the figures. Not to be run in a subshell, which would
# lose their processes.
tunnel() {
    {
        bondnet_stop_client
        bondnet_stop_server
        bondnet_start_server "$1" "$POLY1305"
        shift
        bondnet_start_client "$NO_LIMIT" "$@"
    } >&2
    TUNNEL_CHANNELS=$#
    sleep "$SETTLE_S"
}

# packet_limits: the tunnel's channels' packet limits added up, in packets per second.
packet_limits() {
    sum=0 channel=0
    while [ "$channel" -lt "$TUNNEL_CHANNELS" ]; do
        limit=$(in_client "$TVKUTIL" get-interface "$channel" |
            awk '$1 == "advancedSettings.packetLimit" { print $2 }')
        sum=$((sum + ${limit:-0}))
        channel=$((channel + 1))
    done
    echo "$sum"
}

# warm_once: a transfer through the tunnel until its channels' packet limits stop rising, its
# seconds in WARMED_S and the limits reached in WARM_LIMITS.
warm_once() {
    ip netns exec "$SERVER_NS" iperf3 -s -p "$WARMUP_PORT" >"$WORK/warmup-server.log" 2>&1 &
    warm_server=$!
    listening "$WARMUP_PORT"
    flush_tcp_metrics
    ip netns exec "$CLIENT_NS" iperf3 -c "$SERVER_TUN" -p "$WARMUP_PORT" -t "$WARMUP_MAX_S" \
        -C "$CC" >"$WORK/warmup.log" 2>&1 &
    warmer=$!
    best=0 calm=0 WARMED_S=0
    while [ "$WARMED_S" -lt "$WARMUP_MIN_S" ] || [ "$calm" -lt "$WARMUP_CALM_S" ]; do
        [ "$WARMED_S" -lt "$WARMUP_MAX_S" ] || break
        sleep 1
        WARMED_S=$((WARMED_S + 1))
        limits=$(packet_limits)
        if [ "$limits" -gt $((best + best * WARMUP_RISE_PCT / 100)) ]; then
            best=$limits calm=0
        else
            calm=$((calm + 1))
        fi
    done
    WARM_LIMITS=$best
    # Its own server, ended with it: a stream cut off over a slow path can keep an iperf3 server
    # busy long after its client has gone.
    for pid in "$warmer" "$warm_server"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

# warm_up: warm_once, and once more when the channels' limits stalled near their start; after a
# second stall WARMED_S reads "stall", so that the row is never taken for a warm tunnel's.
# Their congestion control starts at 250 packets per second and rises by at most 25% per half
# second, so a fresh tunnel takes 10-20 s to reach the path's rate.
warm_up() {
    warm_once
    [ "$WARM_LIMITS" -lt $((WARM_MIN_LIMIT * TUNNEL_CHANNELS)) ] || return 0
    echo "warm-up stalled at $WARM_LIMITS packets/s over $TUNNEL_CHANNELS channel(s): again" >&2
    warm_once
    if [ "$WARM_LIMITS" -lt $((WARM_MIN_LIMIT * TUNNEL_CHANNELS)) ]; then
        echo "warm-up stalled again at $WARM_LIMITS packets/s" >&2
        WARMED_S=stall
    fi
}

# udp_buffers NAMESPACE PORT: the receive buffer of the UDP socket bound to PORT, in bytes.
udp_buffers() {
    ip netns exec "$1" ss -Huamn "sport = :$2" |
        sed -n 's/.*skmem:([^)]*rb\([0-9]*\).*/\1/p' | head -n 1
}

if section paths; then
    echo "== The tunnel beside the bare veth path and OpenVPN, one TCP stream, \"maxBandwidth\" 0," \
        "medians of $REPEATS runs, [lowest-highest Mbit/s]"
    printf '%-28s %8s %6s %6s %8s %8s %5s %8s %8s %8s %9s %5s %5s %6s %5s\n' path Mbit/s x-bare \
        x-ovpn "CPU s/Gb" CPU/ovpn CPU "+p50 ms" "+p99 ms" "+p99@80%" "+p99@ovpn" "rq KB" max \
        "warm s" cc
    figures=$(repeated measure 10.71.0.1 "" "")
    read -r mbit _ _ idle50 idle99 load50 load99 _ _ _ low high <<EOF
$figures
EOF
    BARE="$mbit $idle50 $idle99 $load50 $load99"
    printf '%-28s %8.1f %6.3f %6s %8s %8s %5s %8s %8s %8s %9s %5s %5s %6s %5s   [%s-%s] (p50 %s, p99 %s, p99@80%% %s ms)\n' \
        "bare veth" "$mbit" 1 - - - - 0 0 0 - - - - "$CC" "$low" "$high" "$idle50" "$idle99" \
        "$load99"

    openvpn_start
    figures=$(repeated measure "$OPENVPN_SERVER_TUN" "$OPENVPN_PID" "$OPENVPN_DEV" "$OPENVPN_PORT")
    OVPN=$(echo "$figures" | cut -d ' ' -f 1,2)
    COMMON_MBIT=$(echo "$figures" | awk -v s="$LOAD_SHARE" '{ printf "%d", $1 * s }')
    row "openvpn 1 link chacha20" "$figures"
    AT_OFFERED_OVPN=$(repeated offered "$OPENVPN_SERVER_TUN" "$OPENVPN_PID" "$OPENVPN_DEV")
    OVPN_RCVBUF=$(udp_buffers "$SERVER_NS" "$OPENVPN_PORT")
    openvpn_stop

    for links in "0" "0 1"; do
        count=$(echo "$links" | wc -w)
        for mode in "$ENCRYPTED" "$PLAIN"; do
            name=encrypted
            [ "$mode" = "$ENCRYPTED" ] || name=plain
            if [ -n "${REFERENCE_CLIENT:-}${REFERENCE_SERVER:-}" ]; then
                OWN_CLIENT=$MEROCLIENT OWN_SERVER=$BONDSERVER
                MEROCLIENT=${REFERENCE_CLIENT:-$MEROCLIENT}
                BONDSERVER=${REFERENCE_SERVER:-$BONDSERVER}
                # shellcheck disable=SC2086
                tunnel "$mode" $links
                warm_up
                figures=$(repeated measure "$SERVER_TUN" "$CLIENT_PID" "$CLIENT_DEV" "$SERVER_PORT")
                row "reference $count link(s) $name" "$figures"
                MEROCLIENT=$OWN_CLIENT BONDSERVER=$OWN_SERVER
            fi
            # shellcheck disable=SC2086
            tunnel "$mode" $links
            warm_up
            figures=$(repeated measure "$SERVER_TUN" "$CLIENT_PID" "$CLIENT_DEV" "$SERVER_PORT")
            row "tunnel $count link(s) $name" "$figures"
            if [ "$count" = 1 ] && [ "$mode" = "$ENCRYPTED" ]; then
                AT_OFFERED_TUNNEL=$(repeated offered "$SERVER_TUN" "$CLIENT_PID" "$CLIENT_DEV")
                TUNNEL_RCVBUF=$(udp_buffers "$SERVER_NS" "$SERVER_PORT")
            fi
        done
        # The channels' congestion control bypassed by a floor above what the path carries: what
        # the transport itself carries and costs.
        BONDNET_CHANNEL=$FLOOR_CHANNEL
        # shellcheck disable=SC2086
        tunnel "$ENCRYPTED" $links
        warm_up
        figures=$(repeated measure "$SERVER_TUN" "$CLIENT_PID" "$CLIENT_DEV" "$SERVER_PORT")
        row "tunnel $count link(s) enc, floor" "$figures"
        BONDNET_CHANNEL='{}'
    done

    echo
    echo "== The client's CPU at $OFFERED_MBIT Mbit/s offered, UDP (iperf3 -u -b ${OFFERED_MBIT}M" \
        "-l $UDP_PAYLOAD), 1 link, encrypted; the servers' UDP receive buffers: OpenVPN" \
        "${OVPN_RCVBUF:-?} bytes, the test server ${TUNNEL_RCVBUF:-?} bytes"
    printf '%-28s %8s %7s %8s %5s %8s\n' path Mbit/s "lost %" "CPU s/Gb" CPU CPU/ovpn
    offered_row "openvpn 1 link chacha20" "$AT_OFFERED_OVPN"
    offered_row "tunnel 1 link encrypted" "$AT_OFFERED_TUNNEL"
fi

# The fixed offered rate alone, with the system calls per packet, and with REFERENCE_CLIENT (a
# meroclient of another build, such as the one before a change) beside this build's, in one run.
if section offered; then
    echo "== The client's CPU and system calls per packet at $OFFERED_MBIT Mbit/s offered, UDP" \
        "(iperf3 -u -b ${OFFERED_MBIT}M -l $UDP_PAYLOAD), 1 link, encrypted, medians of $REPEATS runs"
    openvpn_start
    CALLS_OVPN=$(repeated offered_calls "$OPENVPN_SERVER_TUN" "$OPENVPN_PID" "$OPENVPN_DEV")
    openvpn_stop
    printf '%-28s %8s %7s %8s %5s %8s %9s %9s\n' path Mbit/s "lost %" "CPU s/Gb" CPU CPU/ovpn \
        calls/pkt calls/ovpn
    offered_calls_row "openvpn 1 link chacha20" "$CALLS_OVPN" "$CALLS_OVPN"
    if [ -n "${REFERENCE_CLIENT:-}" ]; then
        OWN_CLIENT=$MEROCLIENT
        MEROCLIENT=$REFERENCE_CLIENT
        tunnel "$ENCRYPTED" 0
        warm_up
        figures=$(repeated offered_calls "$SERVER_TUN" "$CLIENT_PID" "$CLIENT_DEV")
        offered_calls_row "reference 1 link encrypted" "$figures" "$CALLS_OVPN"
        MEROCLIENT=$OWN_CLIENT
    fi
    tunnel "$ENCRYPTED" 0
    warm_up
    figures=$(repeated offered_calls "$SERVER_TUN" "$CLIENT_PID" "$CLIENT_DEV")
    offered_calls_row "tunnel 1 link encrypted" "$figures" "$CALLS_OVPN"
fi

# The same offered packets through the relay and through the tunnel over link 0: what the tunnel
# adds to what the kernel alone costs for them.
if section floor; then
    echo "== The floor: $OFFERED_MBIT Mbit/s offered, UDP (iperf3 -u -b ${OFFERED_MBIT}M -l $UDP_PAYLOAD)," \
        "through tunrelay (one read and one send per packet, nothing else) and the tunnel, 1 link," \
        "medians of $REPEATS runs"
    cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target tunrelay >/dev/null
    relay_start
    FLOOR=$(repeated offered_calls "$RELAY_SERVER_TUN" "$RELAY_PID" "$RELAY_DEV")
    relay_stop
    tunnel "$ENCRYPTED" 0
    warm_up
    figures=$(repeated offered_calls "$SERVER_TUN" "$CLIENT_PID" "$CLIENT_DEV")
    printf '%-28s %8s %7s %8s %5s %8s %9s %9s\n' path Mbit/s "lost %" "CPU s/Gb" CPU CPU/floor \
        calls/pkt calls/floor
    offered_calls_row "tunrelay 1 link" "$FLOOR" "$FLOOR"
    offered_calls_row "tunnel 1 link encrypted" "$figures" "$FLOOR"
fi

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
    [ "$2" -eq 0 ] || learn_latency "$1" "$2"
}

# learn_latency CHANNEL RTT_MS: back once the channel's idle latency has taken in most of the
# round trip, as on a link that had it from the start. Its idle pings pull it up by at most an
# eighth per ping while it is far below.
learn_latency() {
    want_us=$(($2 * 1000 * LEARNED_PCT / 100))
    tries=0
    while [ "$tries" -lt "$LEARN_TRIES" ]; do
        idle=$(in_client "$TVKUTIL" --json status | python3 -c 'import json, sys
print(json.load(sys.stdin)["channels"][int(sys.argv[1])]["stats"]["idleLatency"])' "$1")
        [ "$idle" -lt "$want_us" ] || return 0
        sleep 0.5
        tries=$((tries + 1))
    done
    echo "channel $1: idle latency $idle us after $((LEARN_TRIES / 2)) s, below $want_us" >&2
}

# goodput: the Mbit/s of one TCP stream through the tunnel, warmed up first; "-" after a
# warm-up that stalled twice, which is reported on standard error.
goodput() {
    warm_up
    figures=$(transfer "$SERVER_TUN" "" "")
    echo "${figures%% *}"
    [ "$WARMED_S" != stall ] || echo "  (that tunnel's warm-up stalled)" >&2
}

# aggregate_once RTT_MS0 RTT_MS1 [DISTRIBUTE]: "link0 link1 both" Mbit/s, each over a fresh
# tunnel, encrypted, with the round trips the server adds (0: none); DISTRIBUTE "false" has the
# bonded tunnel fill its best channel first instead of alternating ("distributePackets").
aggregate_once() {
    tunnel "$ENCRYPTED" 0
    delay 0 "$1"
    alone0=$(goodput)
    tunnel "$ENCRYPTED" 1
    delay 0 "$2"
    alone1=$(goodput)
    tunnel "$ENCRYPTED" 0 1
    if [ -n "${3:-}" ]; then
        in_client "$TVKUTIL" set advancedSettings.distributePackets "$3" >/dev/null
    fi
    delay 0 "$1"
    delay 1 "$2"
    both=$(goodput)
    echo "$both $alone0 $alone1"
}

# aggregate LABEL RTT_MS0 RTT_MS1 [DISTRIBUTE]: the medians of aggregate_once, the ratios of the
# bonded tunnel to the best link and to the sum, the lowest such ratio of any run and the spread.
aggregate() {
    label=$1
    shift
    repeated aggregate_once "$@" >/dev/null
    python3 -c 'import statistics, sys
rows = [[float(x) for x in line.split()] for line in open(sys.argv[1]) if line.strip()]
both, a, b = (statistics.median(r[i] for r in rows) for i in range(3))
worst_best = min(r[0] / max(r[1], r[2]) for r in rows)
worst_sum = min(r[0] / (r[1] + r[2]) for r in rows)
print("%-28s %8.1f %8.1f %8.1f %9.2f %8.2f %9.2f %8.2f %5s   [%.1f-%.1f]" % (sys.argv[2], a, b,
      both, both / max(a, b), both / (a + b), worst_best, worst_sum, sys.argv[3],
      min(r[0] for r in rows), max(r[0] for r in rows)))' "$WORK/repeats" "$label" "$CC"
}

if section aggregate; then
    echo
    echo "== Aggregation through the encrypted tunnel, one TCP stream, beside each link alone," \
        "medians of $REPEATS runs on fresh tunnels, [lowest-highest both]"
    printf '%-28s %8s %8s %8s %9s %8s %9s %8s %5s\n' links "link 0" "link 1" both "both/best" \
        "both/sum" "min/best" "min/sum" cc
    shape 200 200
    aggregate "200 + 200 Mbit/s (tbf)" 0 0
    shape 200 50
    aggregate "200 + 50 Mbit/s (tbf)" 0 0
    unshape
    DURATION_S=$RTT_DURATION_S OMIT_S=$RTT_OMIT_S
    for CC in cubic bbr; do
        aggregate "10 + 70 ms round trip" 10 70
        aggregate "10 + 70 ms, best first" 10 70 false
    done
    CC=${CC_DEFAULT}
fi

FLOOD_MBIT=${FLOOD_MBIT:-1000}   # offered by the flood, more than the tunnel carries
FLOOD_PORT=5203
FLOOD_PINGS=200

# The packets the kernel dropped at the client's tun device: its queue was full, whatever flow they
# were of.
tun_drops() {
    in_client cat "/sys/class/net/$CLIENT_DEV/statistics/tx_dropped"
}

# flood_once: "sent lost p50 p99" of pings through the tunnel while a UDP flood (another flow)
# offers FLOOD_MBIT, over both links, encrypted, warmed up.
flood_once() {
    tunnel "$ENCRYPTED" 0 1
    warm_up
    ip netns exec "$SERVER_NS" iperf3 -s -p "$FLOOD_PORT" >"$WORK/flood-server.log" 2>&1 &
    flood_server=$!
    listening "$FLOOD_PORT"
    ip netns exec "$CLIENT_NS" iperf3 -c "$SERVER_TUN" -p "$FLOOD_PORT" -u -b "${FLOOD_MBIT}M" \
        -l "$UDP_PAYLOAD" -t 6 >"$WORK/flood.log" 2>&1 &
    flood=$!
    sleep 1
    device_drops_before=$(tun_drops)
    in_client ping -n -c "$FLOOD_PINGS" -i "$PING_INTERVAL_S" -W 1 "$SERVER_TUN" >"$WORK/flood-ping.log" || true
    device_drops=$(($(tun_drops) - device_drops_before))
    for pid in "$flood" "$flood_server"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    python3 -c 'import re, sys
text = open(sys.argv[1]).read()
times = sorted(float(t) for t in re.findall(r"time=([0-9.]+) ms", text))
sent = int(sys.argv[2])
lost = sent - len(times)
if lost > 0:
    answered = set(int(q) for q in re.findall(r"icmp_seq=([0-9]+)", text))
    missing = [q for q in range(1, sent + 1) if q not in answered]
    print("flood run lost pings", " ".join(map(str, missing)) + "; meanwhile the tun device",
          "of the client dropped", sys.argv[3], "packets, as its reader fell behind",
          file=sys.stderr)
p = lambda q: times[int((len(times) - 1) * q)] if times else float("nan")
print(sent, lost, "%.3f" % p(0.5), "%.3f" % p(0.99))' "$WORK/flood-ping.log" "$FLOOD_PINGS" "$device_drops"
}

if section flood; then
    echo
    echo "== A ping beside a LAN flood: UDP offered at $FLOOD_MBIT Mbit/s through the encrypted" \
        "tunnel over both links, $FLOOD_PINGS pings every ${PING_INTERVAL_S} s, medians of $REPEATS runs"
    printf '%-28s %8s %8s %8s %8s\n' row sent lost "p50 ms" "p99 ms"
    repeated flood_once >"$WORK/flood"
    read -r sent lost p50 p99 _ _ <"$WORK/flood"
    printf '%-28s %8.0f %8.0f %8s %8s   (lost in each run: %s)\n' "ping beside a flood" "$sent" "$lost" \
        "$p50" "$p99" "$(awk '{ printf "%s ", $2 }' "$WORK/repeats")"
fi

FAILOVER_TOTAL_S=6    # of the transfer
FAILOVER_AT_S=3       # when link 1 fails
SINK_PORT=5002

# stall_once FAULT: "gap_ms Mbit/s intact" while a transfer over both links (encrypted) loses link
# 1 half-way: "carrier" takes its client end down, "silent" has the server drop all of its
# packets both ways. The sender streams random bytes for FAILOVER_TOTAL_S and the receiver's
# count and SHA-256 must match the sender's ("intact" 1), so a loss or a corruption shows.
stall_once() {
    tunnel "$ENCRYPTED" 0 1
    warm_up
    ip netns exec "$SERVER_NS" python3 -c 'import hashlib, socket, sys, time
s = socket.create_server((sys.argv[1], int(sys.argv[2])))
c, _ = s.accept()
last = None
gap = 0.0
total = 0
digest = hashlib.sha256()
while True:
    data = c.recv(1 << 16)
    now = time.monotonic()
    if not data:
        break
    if last is not None:
        gap = max(gap, now - last)
    last = now
    total += len(data)
    digest.update(data)
print("%.0f %d %s" % (gap * 1000, total, digest.hexdigest()))' "$SERVER_TUN" "$SINK_PORT" \
        >"$WORK/sink.out" &
    sink=$!
    sleep 0.3
    in_client timeout $((FAILOVER_TOTAL_S + 30)) python3 -c 'import hashlib, os, socket, sys, time
c = socket.create_connection((sys.argv[1], int(sys.argv[2])))
end = time.monotonic() + float(sys.argv[3])
block = os.urandom(1 << 20)
digest = hashlib.sha256()
total = 0
while time.monotonic() < end:
    # A fresh block each time, so that a misplaced fragment cannot look right.
    block = hashlib.sha256(block[:32]).digest() * 32768
    c.sendall(block)
    digest.update(block)
    total += len(block)
c.shutdown(socket.SHUT_WR)
c.recv(1)
print("%d %s" % (total, digest.hexdigest()))' "$SERVER_TUN" "$SINK_PORT" "$FAILOVER_TOTAL_S" \
        >"$WORK/sender.out" &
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
    read -r gap received received_hash <"$WORK/sink.out"
    read -r sent sent_hash <"$WORK/sender.out" || sent=0 sent_hash=-
    intact=0
    [ "$received" != "$sent" ] || [ "$received_hash" != "$sent_hash" ] || intact=1
    echo "$gap $(awk -v b="$received" -v t="$FAILOVER_TOTAL_S" 'BEGIN { print b * 8 / 1e6 / t }') $intact"
}

# stall FAULT: the medians of stall_once, how many runs arrived intact and the gaps' spread.
stall() {
    repeated stall_once "$1" >"$WORK/stall"
    read -r gap mbit _ low high <"$WORK/stall"
    intact=$(awk '{ n += $3 } END { print n }' "$WORK/repeats")
    printf '%-28s %8.0f %10.1f %8s   [%s-%s]\n' "link 1 $1 at ${FAILOVER_AT_S} s" "$gap" "$mbit" \
        "$intact/$REPEATS" "$low" "$high"
}

if section failover; then
    echo
    echo "== Failover: one TCP stream over both links (encrypted), link 1 fails half-way," \
        "medians of $REPEATS runs, [lowest-highest stall]"
    printf '%-28s %8s %10s %8s\n' fault "stall ms" "Mbit/s" intact
    stall carrier
    stall silent
fi
