#!/bin/sh
# tunnel-connect DEVICE ADDRESS/NETMASK: the tunnel is up; give its device the server's address.
# "replace", because a reconnect runs it again for the same address.
set -e
ip addr replace "$2" dev "$1"
ip link set "$1" up
