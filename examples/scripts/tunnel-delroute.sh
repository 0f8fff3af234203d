#!/bin/sh
# tunnel-delroute NETWORK GATEWAY: the route that tunnel-addroute added.
ip route del "$1" via "$2" 2>/dev/null || true
