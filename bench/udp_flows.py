#!/usr/bin/env python3
"""UDP datagrams at a steady rate in bursts of a fixed size, spread over FLOWS sockets in turn
(each from a port of its own), so that the flow count changes nothing of the traffic's shape.

udp_flows.py HOST PORT FLOWS MBIT PAYLOAD SECONDS [BURST]; prints the datagrams sent."""
import socket
import sys
import time


def main():
    host, port, flows, mbit, payload, seconds = sys.argv[1:7]
    burst = int(sys.argv[7]) if len(sys.argv) > 7 else 8
    flows, payload = int(flows), int(payload)
    rate = float(mbit) * 1e6 / 8 / payload  # datagrams per second
    period = burst / rate
    sockets = []
    for _ in range(flows):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.connect((host, int(port)))
        sockets.append(s)
    data = bytes(payload)
    sent = 0
    turn = 0
    start = time.perf_counter()
    end = start + float(seconds)
    due = start
    while due < end:
        now = time.perf_counter()
        if now < due:
            time.sleep(due - now)
        for _ in range(burst):
            try:
                sockets[turn].send(data)
                sent += 1
            except OSError:
                pass
            turn = (turn + 1) % flows
        due += period
    print(sent)


main()
