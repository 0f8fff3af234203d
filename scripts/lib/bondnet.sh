# shellcheck shell=sh
# Sourced by scripts/demo and bench/tunnel_bench.sh: an optimised build, a client and a server
# network namespace joined by two veth links, the test bonding server with its tun device and
# meroclient bonding the links, and the removal of all of it.
# The caller sets BONDNET_PREFIX (names of namespaces and veth ends, short: interface names end
# after 15 characters) and calls bondnet_cleanup from its own exit trap. It may set
# BONDNET_CLIENT_IFS (the client ends' names, default ${BONDNET_PREFIX}c0 and c1), BONDNET_TUN (the
# client's tun device), BONDNET_ROUTES (the JSON list of networks the server routes through the
# tunnel) and BONDNET_LOGS (where the logs go, default the work directory).
# Afterwards: CLIENT_NS, SERVER_NS, the client ends, server ends ${BONDNET_PREFIX}s0/s1,
# link N is 10.71.N.2 (client) to 10.71.N.1 (server), the service address SERVICE on either.

SERVICE=10.71.100.1      # the server's address, reached over either link
SERVER_PORT=443
CLIENT_TUN=10.77.0.2
SERVER_TUN=10.77.0.1
BONDNET_CLIENT_IFS=${BONDNET_CLIENT_IFS:-"${BONDNET_PREFIX}c0 ${BONDNET_PREFIX}c1"}
BONDNET_TUN=${BONDNET_TUN:-${BONDNET_PREFIX}t}
BONDNET_ROUTES=${BONDNET_ROUTES:-[]}
BONDNET_LOGS=${BONDNET_LOGS:-}
BONDNET_CONNECT_TRIES=100   # of 0.2 s each
BONDNET_CHANNEL=${BONDNET_CHANNEL:-'{}'}
BONDNET_COMMANDS=${BONDNET_COMMANDS:-}
CLIENT_NS=$BONDNET_PREFIX-client
SERVER_NS=$BONDNET_PREFIX-server
BUILD=${BUILD:-build-demo}
MEROCLIENT=$BUILD/src/client/meroclient
TVKUTIL=$BUILD/src/tool/tvkutil
BONDSERVER=$BUILD/tests/peers/bondserver/bondserver
WORK=""
SERVER_PID=""
CLIENT_PID=""
IPERF_PID=""

in_client() { ip netns exec "$CLIENT_NS" "$@"; }
# bondnet_client_if N: the name of link N's client end.
bondnet_client_if() {
    n=$1
    for name in $BONDNET_CLIENT_IFS; do
        [ "$n" -eq 0 ] && echo "$name" && return 0
        n=$((n - 1))
    done
    echo "bondnet: no client end for link $1 in '$BONDNET_CLIENT_IFS'" >&2
    return 1
}
in_server() { ip netns exec "$SERVER_NS" "$@"; }

bondnet_require_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$1: run as root (network namespaces, veth links and tun devices)" >&2
        exit 1
    fi
}

# Release build without sanitizers, with the test bonding server but not the test suite; JOBS sets
# the parallel jobs.
bondnet_build() {
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVIK_SANITIZE=OFF -DTARVIK_TESTS=OFF \
          -DTARVIK_DEMO_SERVER=ON -DTARVIK_BENCH=OFF >/dev/null
    cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target meroclient tvkutil bondserver
}

bondnet_stop_client() {
    if [ -n "$CLIENT_PID" ]; then
        kill "$CLIENT_PID" 2>/dev/null || true
        wait "$CLIENT_PID" 2>/dev/null || true
        CLIENT_PID=""
    fi
}

bondnet_stop_server() {
    # The server ends when its command input closes.
    exec 3>&-
    if [ -n "$SERVER_PID" ]; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
        SERVER_PID=""
    fi
    rm -f "$WORK/server.in"
}

# bondnet_start_iperf PORT: an iperf3 server on every address of the server's namespace.
bondnet_start_iperf() {
    # Started by ip itself, so that $! is iperf3's own process.
    ip netns exec "$SERVER_NS" iperf3 -s -p "$1" >"$WORK/iperf-server.log" 2>&1 &
    IPERF_PID=$!
}

bondnet_cleanup() {
    set +e
    if [ -n "$IPERF_PID" ]; then
        kill "$IPERF_PID" 2>/dev/null
        wait "$IPERF_PID" 2>/dev/null
        IPERF_PID=""
    fi
    bondnet_stop_client
    bondnet_stop_server
    for ns in "$CLIENT_NS" "$SERVER_NS"; do
        # A process left in a namespace (a transfer cut short by an interrupt) keeps it alive
        # after its name is gone.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill "$pid" 2>/dev/null
        done
        ip netns del "$ns" 2>/dev/null
    done
    [ -n "$WORK" ] && rm -rf "$WORK"
}

bondnet_namespaces() {
    WORK=$(mktemp -d "/tmp/$BONDNET_PREFIX.XXXXXX")
    BONDNET_LOGS=${BONDNET_LOGS:-$WORK}
    for ns in "$CLIENT_NS" "$SERVER_NS"; do
        ip netns del "$ns" 2>/dev/null || true
        ip netns add "$ns"
        ip -n "$ns" link set lo up
        # shellcheck disable=SC2016
        ip netns exec "$ns" sh -c 'for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done'
    done
    ip -n "$SERVER_NS" addr add "$SERVICE/32" dev lo
    link=0
    for c in $BONDNET_CLIENT_IFS; do
        s=${BONDNET_PREFIX}s$link
        ip link add "$c" netns "$CLIENT_NS" type veth peer name "$s" netns "$SERVER_NS"
        ip -n "$CLIENT_NS" addr add "10.71.$link.2/24" dev "$c"
        ip -n "$SERVER_NS" addr add "10.71.$link.1/24" dev "$s"
        ip -n "$CLIENT_NS" link set "$c" up
        ip -n "$SERVER_NS" link set "$s" up
        ip -n "$CLIENT_NS" route add "$SERVICE/32" via "10.71.$link.1" dev "$c" metric $((link + 1))
        link=$((link + 1))
    done
}

# A certificate authority and the server's certificate for SERVICE.
bondnet_certs() {
    openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=tarvik test CA" -days 1 \
            -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
    bondnet_issue server bondserver "subjectAltName=IP:$SERVICE"
}

# bondnet_issue NAME COMMON_NAME EXTENSIONS: $WORK/NAME.key and NAME.pem signed by the CA of
# bondnet_certs, with the given X.509 extension lines.
bondnet_issue() {
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$2" \
            -keyout "$WORK/$1.key" -out "$WORK/$1.csr" 2>/dev/null
    printf '%s\n' "$3" >"$WORK/$1.ext"
    openssl x509 -req -in "$WORK/$1.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
            -CAcreateserial -days 1 -extfile "$WORK/$1.ext" -out "$WORK/$1.pem" 2>/dev/null
}

# bondnet_start_server TRANSPORT_MODE HMAC: the server on SERVICE, its tun device SERVER_TUN, with
# commands on descriptor 3; the tunnel's addresses without routes or DNS.
bondnet_start_server() {
    mkfifo "$WORK/server.in"
    # Started by ip itself, not through a function, so that $! is the server's own process.
    ip netns exec "$SERVER_NS" "$BONDSERVER" "$WORK/server.pem" "$WORK/server.key" --listen "$SERVICE" \
        --port "$SERVER_PORT" --tun "${BONDNET_PREFIX}s" --tun-address "$SERVER_TUN/24" \
        <"$WORK/server.in" >"$BONDNET_LOGS/server.log" 2>&1 &
    SERVER_PID=$!
    exec 3>"$WORK/server.in"
    cat >&3 <<EOF
{"cmd":"quiet","on":true}
{"cmd":"script","script":{"password":"bondnet","start":{"preferSSL":false,"transportMode":$1,"hmac":$2,"net":{"ip":"$CLIENT_TUN","gateway":"$SERVER_TUN","netmask":"24","dns":"","routes":$BONDNET_ROUTES}}}}
EOF
    for _ in $(seq 50); do
        grep -q '"listening"' "$BONDNET_LOGS/server.log" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "bondserver did not start listening on $SERVICE:$SERVER_PORT:" >&2
    cat "$BONDNET_LOGS/server.log" >&2
    return 1
}

# bondnet_command_file MAX_BANDWIDTH LINK...: meroclient's command file bonding the given links
# (0, 1) with the tunnel's "maxBandwidth" in Mbit/s (0: no limit), to standard output; each
# channel configured by BONDNET_CHANNEL, then the commands of BONDNET_COMMANDS (JSON objects
# separated by commas, none by default).
bondnet_command_file() {
    max=$1
    shift
    interfaces=""
    for link in "$@"; do
        interfaces="$interfaces${interfaces:+, }\"$(bondnet_client_if "$link")\": $BONDNET_CHANNEL"
    done
    cat <<EOF
[
  {"target": "system", "action": "set-script-path", "path": "$WORK/scripts"},
  {"target": "tunnel", "action": "set-root-ca", "file": "$WORK/ca.pem"},
  {"target": "tunnel", "action": "create", "name": "bondnet", "password": "bondnet",
   "interfaceName": "$BONDNET_TUN"},
  {"target": "tunnel", "action": "set", "values": {"advancedSettings": {"maxBandwidth": $max}}},
  {"target": "tunnel", "action": "add-server", "host": "$SERVICE", "port": "$SERVER_PORT"},
  {"target": "tunnel", "action": "create-interfaces", "interfaces": {$interfaces}}${BONDNET_COMMANDS:+,
  $BONDNET_COMMANDS}
]
EOF
}

# bondnet_start_client MAX_BANDWIDTH LINK...: meroclient with the command file of
# bondnet_command_file and the example event scripts, back once every link's channel is connected
# and the tun device has its address.
bondnet_start_client() {
    cp -R examples/scripts "$WORK/scripts"
    bondnet_command_file "$@" >"$WORK/meroclient.json"
    shift
    bondnet_run_client "$#" "$MEROCLIENT" --nopid "$WORK/meroclient.json"
}

# bondnet_run_client CHANNELS PROGRAM ARGUMENT...: meroclient, back once CHANNELS channels are
# connected and the tun device has its address.
bondnet_run_client() {
    channels=$1
    shift
    # Started by ip itself, so that $! is the client's own process.
    ip netns exec "$CLIENT_NS" "$@" >"$BONDNET_LOGS/client.log" 2>&1 &
    CLIENT_PID=$!
    for _ in $(seq "$BONDNET_CONNECT_TRIES"); do
        if in_client "$TVKUTIL" --json status 2>/dev/null |
                grep -q "\"channelConnected\": $channels"; then
            for _ in $(seq 50); do
                in_client ip -brief addr show "$BONDNET_TUN" 2>/dev/null |
                    grep -q "$CLIENT_TUN" && return 0
                sleep 0.1
            done
            break
        fi
        sleep 0.2
    done
    echo "meroclient: the $channels channel(s) did not connect; its log:" >&2
    tail -n 30 "$BONDNET_LOGS/client.log" >&2
    return 1
}
