"""Both ends of the delay relay's test, run in their own namespaces.

  delay_probe.py receive-udp ADDRESS PORT COUNT READY_FILE
      prints "<sequence> <sent ns> <received ns>" per datagram, until COUNT
      came or nothing came for 5 s
  delay_probe.py send-udp ADDRESS PORT COUNT
      COUNT datagrams, each its sequence number and CLOCK_MONOTONIC at sending
  delay_probe.py receive-tcp ADDRESS PORT READY_FILE
      prints the SHA-256 of one connection's bytes
  delay_probe.py send-tcp ADDRESS PORT BYTES
      prints the SHA-256 of the BYTES it sent
The namespaces share one monotonic clock, so a delay is received - sent.
"""
import hashlib
import os
import socket
import struct
import sys
import time


def ready(path):
    with open(path, "w") as f:
        f.write("ready\n")


def receive_udp(address, port, count, ready_file):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)  # a burst released at once
    s.bind((address, int(port)))
    s.settimeout(5)
    ready(ready_file)
    for _ in range(int(count)):
        try:
            data = s.recv(2048)
        except socket.timeout:
            break
        received = time.monotonic_ns()
        sequence, sent = struct.unpack("!QQ", data[:16])
        print(sequence, sent, received, flush=True)


def send_udp(address, port, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for sequence in range(int(count)):
        s.sendto(struct.pack("!QQ", sequence, time.monotonic_ns()) + bytes(1000), (address, int(port)))
        if sequence % 50 == 49:
            time.sleep(0.002)  # a little spread, so releases interleave with arrivals


def receive_tcp(address, port, ready_file):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, int(port)))
    s.listen(1)
    s.settimeout(20)
    ready(ready_file)
    connection, _ = s.accept()
    connection.settimeout(20)
    digest = hashlib.sha256()
    while True:
        data = connection.recv(1 << 16)
        if not data:
            break
        digest.update(data)
    print(digest.hexdigest())


def send_tcp(address, port, size):
    data = os.urandom(int(size))
    s = socket.create_connection((address, int(port)), timeout=20)
    s.sendall(data)
    s.close()
    print(hashlib.sha256(data).hexdigest())


if __name__ == "__main__":
    {"receive-udp": receive_udp, "send-udp": send_udp, "receive-tcp": receive_tcp,
     "send-tcp": send_tcp}[sys.argv[1]](*sys.argv[2:])
