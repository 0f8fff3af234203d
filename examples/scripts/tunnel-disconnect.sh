#!/bin/sh
# tunnel-disconnect DEVICE: the tunnel is down; its address goes, and with it its routes.
ip addr flush dev "$1"
