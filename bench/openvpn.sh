# shellcheck shell=sh
# Sourced by bench/tunnel_bench.sh after scripts/lib/bondnet.sh and bondnet_certs: OpenVPN as
# the reference tunnel between the same two namespaces, over link 0 alone, UDP, in TLS mode with
# the ChaCha20-Poly1305 data cipher, fixed addresses and no routes.
# Afterwards OPENVPN_PID is the client's process, OPENVPN_SERVER_TUN the server's tun address and
# OPENVPN_DEV the client's tun device.

OPENVPN_SERVER=10.71.0.1   # the server's end of link 0
OPENVPN_PORT=1194
OPENVPN_SERVER_TUN=10.78.0.1
OPENVPN_CLIENT_TUN=10.78.0.2
OPENVPN_NETMASK=255.255.255.0
OPENVPN_DEV=${BONDNET_PREFIX}o   # the client's tun device
# Bytes asked for the server's UDP receive buffer; the kernel doubles it to 8 MiB, which the test
# bonding server's socket gets too, so that neither end's losses come from a smaller buffer.
OPENVPN_SERVER_RCVBUF=4194304
OPENVPN_START_TRIES=100   # of 0.1 s each
OPENVPN_PID=""
OPENVPN_SERVER_PID=""

# Both ends' certificates; each end checks the other's key usage, the client also the server's name.
openvpn_certs() {
    bondnet_issue ovpn-server ovpn-server "keyUsage=digitalSignature
extendedKeyUsage=serverAuth"
    bondnet_issue ovpn-client ovpn-client "keyUsage=digitalSignature
extendedKeyUsage=clientAuth"
}

# openvpn_config NAME: the options both ends share, for certificate NAME, to standard output.
# The kernel's data channel offload stays off: its work would not show in the client process's
# CPU counters, which the benchmark compares.
openvpn_config() {
    cat <<EOF
dev $OPENVPN_DEV
dev-type tun
proto udp
topology subnet
data-ciphers CHACHA20-POLY1305
disable-dco
ca $WORK/ca.pem
cert $WORK/$1.pem
key $WORK/$1.key
verb 1
EOF
}

openvpn_write_configs() {
    {
        openvpn_config ovpn-server
        cat <<EOF
tls-server
dh none
remote-cert-tls client
local $OPENVPN_SERVER
lport $OPENVPN_PORT
ifconfig $OPENVPN_SERVER_TUN $OPENVPN_NETMASK
rcvbuf $OPENVPN_SERVER_RCVBUF
EOF
    } >"$WORK/ovpn-server.conf"
    {
        openvpn_config ovpn-client
        cat <<EOF
tls-client
remote-cert-tls server
verify-x509-name ovpn-server name
remote $OPENVPN_SERVER $OPENVPN_PORT
nobind
ifconfig $OPENVPN_CLIENT_TUN $OPENVPN_NETMASK
EOF
    } >"$WORK/ovpn-client.conf"
}

# openvpn_start: server and client, back once both ends have completed their start and the
# server's tun address answers a ping.
openvpn_start() {
    openvpn_write_configs
    # Started by ip itself, so that $! is openvpn's own process.
    ip netns exec "$SERVER_NS" openvpn --config "$WORK/ovpn-server.conf" \
        >"$WORK/ovpn-server.log" 2>&1 &
    OPENVPN_SERVER_PID=$!
    ip netns exec "$CLIENT_NS" openvpn --config "$WORK/ovpn-client.conf" \
        >"$WORK/ovpn-client.log" 2>&1 &
    OPENVPN_PID=$!
    for _ in $(seq "$OPENVPN_START_TRIES"); do
        if grep -q "Initialization Sequence Completed" "$WORK/ovpn-client.log" &&
            grep -q "Initialization Sequence Completed" "$WORK/ovpn-server.log" &&
            in_client ping -n -q -c 1 -W 1 "$OPENVPN_SERVER_TUN" >/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "openvpn: no tunnel to $OPENVPN_SERVER_TUN; the client's and the server's logs:" >&2
    tail -n 20 "$WORK/ovpn-client.log" "$WORK/ovpn-server.log" >&2
    return 1
}

openvpn_stop() {
    for pid in "$OPENVPN_PID" "$OPENVPN_SERVER_PID"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    OPENVPN_PID=""
    OPENVPN_SERVER_PID=""
}
