#!/usr/bin/env python3
"""A stand-in RustDesk server (hbbs and hbbr) on loopback, for the server check's tests.

It speaks only what the check asks, written from RustDesk's protocol: hbb_common's
length-prefix frames on TCP, rendezvous.proto's messages, the key exchange that
RustDesk Server Pro signs with its Ed25519 key, the licence-key answer of the
open-source hbbs, and its answer to a key registration for a too-short ID on UDP.
It signs with the test builds' key (the seed below; scripts/lib.sh has the public
half).

Modes:
  key              a key exchange signed with the test key (RustDesk Server Pro)
  no-key-exchange  silent until asked, then the licence-key answer (open-source hbbs)
  wrong-key        a key exchange signed with another key
  wrong-licence    like no-key-exchange, but the server has another key
  silent           accepts and says nothing, on TCP and UDP
  lying            a frame header that promises 100 bytes, then 10, then silence
  garbage          a web server's error answer, then the end
  closed           nothing listens on any of the three ports

  standin.py --all --ready-file F     every mode on ports of its own; F gets
                                      {"mode": [rendezvous port, relay port], ...}
  standin.py --mode M --port P --relay-port R

The simulator (tools/simulator) runs one in mode "key" beside itself; its
/_control/rustdesk {"mode": M} changes the mode.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import signal
import socket
import sys
import threading
import time

SEED = b"ZQ Support stand-in RustDesk key"
OTHER_SEED = b"some other server's key, 32 byte"
MODES = ["key", "no-key-exchange", "wrong-key", "wrong-licence", "silent", "lying", "garbage",
         "closed"]

_sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
if _sodium.sodium_init() < 0:
    raise SystemExit("libsodium did not start")


def keypair(seed):
    pk = ctypes.create_string_buffer(32)
    sk = ctypes.create_string_buffer(64)
    _sodium.crypto_sign_seed_keypair(pk, sk, seed)
    return pk.raw, sk.raw


def sign(message, secret):
    out = ctypes.create_string_buffer(len(message) + 64)
    size = ctypes.c_ulonglong(0)
    _sodium.crypto_sign(out, ctypes.byref(size), message, ctypes.c_ulonglong(len(message)), secret)
    return out.raw[: size.value]


OUR_PK, OUR_SK = keypair(SEED)
OTHER_PK, OTHER_SK = keypair(OTHER_SEED)
OUR_KEY_TEXT = __import__("base64").b64encode(OUR_PK)
OTHER_KEY_TEXT = __import__("base64").b64encode(OTHER_PK)


# --- protobuf, the little that is needed ---------------------------------------

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def varint_field(number, value):
    return varint(number << 3) + varint(value)


def fields(data):
    """(number, wire type, value) of each field; stops at anything malformed."""
    i = 0
    while i < len(data):
        tag, i = read_varint(data, i)
        if tag is None:
            return
        number, wire = tag >> 3, tag & 7
        if wire == 0:
            value, i = read_varint(data, i)
            if value is None:
                return
        elif wire == 2:
            length, i = read_varint(data, i)
            if length is None or i + length > len(data):
                return
            value, i = data[i : i + length], i + length
        elif wire in (1, 5):
            size = 8 if wire == 1 else 4
            value, i = data[i : i + size], i + size
        else:
            return
        yield number, wire, value


def read_varint(data, i):
    n = shift = 0
    while i < len(data) and shift < 64:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        if not b & 0x80:
            return n, i
        shift += 7
    return None, i


def member(message):
    """The RendezvousMessage oneof member that is set: (number, body)."""
    found = (0, b"")
    for number, wire, value in fields(message):
        if 6 <= number <= 29 and wire == 2:
            found = (number, value)
    return found


def frame(payload):
    n = len(payload)
    if n <= 0x3F:
        head = bytes([n << 2])
    elif n <= 0x3FFF:
        head = ((n << 2) | 1).to_bytes(2, "little")
    else:
        head = ((n << 2) | 2).to_bytes(3, "little")
    return head + payload


def key_exchange(secret):
    box_key = bytes(range(32))  # a box key; the check only opens the signature
    return frame(field(25, field(1, sign(box_key, secret))))


def punch_hole_answer(request, server_key):
    licence = b""
    for number, wire, value in fields(request):
        if number == 3 and wire == 2:
            licence = value
    failure = 3 if licence != server_key else 0  # LICENSE_MISMATCH, else ID_NOT_EXIST
    return frame(field(11, varint_field(3, failure) if failure else b""))


# --- the server -----------------------------------------------------------------

class StandIn:
    def __init__(self, mode, port=0, relay_port=0, bind_wait=0.0):
        self.mode = mode
        self.lock = threading.Lock()
        self.sockets = []
        if mode == "closed":
            # Bound but not listening: connections are refused, and no other
            # program can take the number meanwhile. Nothing is bound for UDP.
            self.sockets = [bind_only(), bind_only()]
            self.port, self.relay_port = (sock.getsockname()[1] for sock in self.sockets)
            return
        self.tcp, self.udp = bind_pair(port, bind_wait)
        self.relay = bind_tcp(relay_port, bind_wait)
        self.port = self.tcp.getsockname()[1]
        self.relay_port = self.relay.getsockname()[1]
        for target, arg in ((self.accept, self.tcp), (self.accept, self.relay), (self.datagrams, self.udp)):
            threading.Thread(target=target, args=(arg,), daemon=True).start()

    def close(self):
        """Gives the ports back: a listener is shut down first, which wakes its accept."""
        for sock in [*self.sockets, *(getattr(self, name, None) for name in ("tcp", "udp", "relay"))]:
            if sock is None:
                continue
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def set_mode(self, mode):
        with self.lock:
            self.mode = mode

    def current(self):
        with self.lock:
            return self.mode

    def accept(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            handler = self.rendezvous if listener is self.tcp else self.hold
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    def hold(self, conn):
        """The relay: waits for a request it never gets, as hbbr does."""
        with conn:
            conn.settimeout(30)
            try:
                while conn.recv(1024):
                    pass
            except OSError:
                pass

    def rendezvous(self, conn):
        mode = self.current()
        with conn:
            conn.settimeout(30)
            try:
                if mode == "key":
                    conn.sendall(key_exchange(OUR_SK))
                elif mode == "wrong-key":
                    conn.sendall(key_exchange(OTHER_SK))
                elif mode == "lying":
                    conn.sendall(((100 << 2) | 1).to_bytes(2, "little") + b"only ten b")
                elif mode == "garbage":
                    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                    return
                self.answer_requests(conn, mode)
            except OSError:
                pass

    def answer_requests(self, conn, mode):
        server_key = OTHER_KEY_TEXT if mode == "wrong-licence" else OUR_KEY_TEXT
        buffer = b""
        while True:
            data = conn.recv(4096)
            if not data:
                return
            buffer += data
            while buffer:
                head = (buffer[0] & 3) + 1
                if len(buffer) < head:
                    break
                n = int.from_bytes(buffer[:head], "little") >> 2
                if len(buffer) < head + n:
                    break
                message, buffer = buffer[head : head + n], buffer[head + n :]
                number, body = member(message)
                if number == 8 and mode in ("key", "no-key-exchange", "wrong-key", "wrong-licence"):
                    conn.sendall(punch_hole_answer(body, server_key))

    def datagrams(self, udp):
        while True:
            try:
                data, peer = udp.recvfrom(2048)
            except OSError:
                return
            mode = self.current()
            number, body = member(data)
            if mode == "garbage":
                udp.sendto(b"\xff\xfe not a message", peer)
            elif number == 15 and mode not in ("silent", "lying"):
                registered_id = b""
                for n, wire, value in fields(body):
                    if n == 1 and wire == 2:
                        registered_id = value
                if len(registered_id) < 6:  # hbbs: too short for an ID, UUID_MISMATCH
                    udp.sendto(field(16, varint_field(1, 2)), peer)


def bind_tcp(port, wait):
    deadline = time.monotonic() + wait
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen(64)
            return s
        except OSError:
            s.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.5)


def bind_pair(port, wait):
    """A TCP listener and a UDP socket on one port number, as hbbs has."""
    for _ in range(50):
        tcp = bind_tcp(port, wait)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind(("127.0.0.1", tcp.getsockname()[1]))
            return tcp, udp
        except OSError:
            tcp.close()
            udp.close()
            if port:
                raise
    raise OSError("no port free for TCP and UDP at once")


def bind_only():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--all", action="store_true", help="every mode, each on ports of its own")
    p.add_argument("--mode", choices=MODES, default="key")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--relay-port", type=int, default=0)
    p.add_argument("--ready-file")
    args = p.parse_args()
    servers = {m: StandIn(m) for m in MODES} if args.all else {
        args.mode: StandIn(args.mode, args.port, args.relay_port)}
    ports = {m: [s.port, s.relay_port] for m, s in servers.items()}
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(ports, f)
        os.replace(tmp, args.ready_file)
    sys.stderr.write("rustdesk stand-in: %s\n" % json.dumps(ports))
    parent = os.getppid()
    # Ends with the process that started it.
    while os.getppid() == parent:
        time.sleep(0.5)


if __name__ == "__main__":
    main()
