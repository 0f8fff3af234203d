#!/bin/sh
# tunnel-addroute NETWORK GATEWAY: a route the server sends, through the tunnel's far end.
ip route replace "$1" via "$2"
