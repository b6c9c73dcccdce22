"""The demo's DNS server: answers A queries for a fixed set of names over
UDP on ADDRESS port 53, and logs each query with the address it came from.
A known name asked for another type gets an empty answer, any other name
NXDOMAIN, anything that is not a plain query REFUSED (or nothing, when it
cannot be parsed).

    python3 demo-dns.py ADDRESS NAME=IPV4 [NAME=IPV4 ...]
"""
import socket
import struct
import sys

NOERROR, NXDOMAIN, REFUSED = 0, 3, 5
TYPE_A, CLASS_IN = 1, 1


def parse_question(query):
    """The question's name (lower case), type and end offset, or None."""
    if len(query) < 12:
        return None
    _, flags, questions = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or questions != 1:
        return None
    labels, at = [], 12
    while True:
        if at >= len(query):
            return None
        length = query[at]
        if length == 0:
            at += 1
            break
        if length > 63 or at + 1 + length > len(query):
            return None
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace").lower())
        at += 1 + length
    if at + 4 > len(query):
        return None
    qtype, _ = struct.unpack("!HH", query[at:at + 4])
    return ".".join(labels), qtype, at + 4


def answer(query, records):
    question = parse_question(query)
    if question is None:
        if len(query) < 12:
            return None, None
        ident, flags = struct.unpack("!HH", query[:4])
        header = struct.pack("!HHHHHH", ident, 0x8000 | (flags & 0x7900) | REFUSED, 0, 0, 0, 0)
        return header, None
    name, qtype, end = question
    ident, flags = struct.unpack("!HH", query[:4])
    opcode = flags & 0x7800
    address = records.get(name)
    if opcode != 0:
        code, answers = REFUSED, b""
    elif address is None:
        code, answers = NXDOMAIN, b""
    elif qtype != TYPE_A:
        code, answers = NOERROR, b""
    else:
        code = NOERROR
        answers = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 60, 4) + socket.inet_aton(address)
    reply_flags = 0x8000 | opcode | (flags & 0x0100) | 0x0080 | code
    header = struct.pack("!HHHHHH", ident, reply_flags, 1, 1 if answers else 0, 0, 0)
    return header + query[12:end] + answers, name


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    records = {}
    for entry in sys.argv[2:]:
        name, _, address = entry.partition("=")
        socket.inet_aton(address)
        records[name.lower().rstrip(".")] = address
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((sys.argv[1], 53))
    print(f"demo DNS serves {', '.join(sorted(records))} on {sys.argv[1]}", flush=True)
    while True:
        query, source = server.recvfrom(512)
        reply, name = answer(query, records)
        if reply is None:
            continue
        print(f"query {name} from {source[0]}", flush=True)
        server.sendto(reply, source)


if __name__ == "__main__":
    main()
