"""A scripted MQTT broker for the client's tests: a TLS listener on the
loopback that sends exactly the bytes a case gives it, when the case says,
one TLS record per send, and records every byte it receives with its
arrival time, split into MQTT packets."""
import socket
import ssl
import threading
import time


def enc_len(n):
    out = bytearray()
    while True:
        d = n % 128
        n //= 128
        if n:
            d |= 0x80
        out.append(d)
        if not n:
            return bytes(out)


def packet(first, body=b""):
    return bytes([first]) + enc_len(len(body)) + body


def mstr(s):
    b = s.encode() if isinstance(s, str) else s
    return len(b).to_bytes(2, "big") + b


def publish(topic, payload, qos=0, pid=1, dup=0, retain=0):
    body = mstr(topic)
    if qos:
        body += pid.to_bytes(2, "big")
    body += payload.encode() if isinstance(payload, str) else payload
    return packet(0x30 | (dup << 3) | (qos << 1) | retain, body)


class Packet:
    def __init__(self, t, first, body, raw):
        self.t, self.first, self.body, self.raw = t, first, body, raw
        self.type = first >> 4

    def pid(self):
        return int.from_bytes(self.body[:2], "big")

    def publish_id(self):
        tl = int.from_bytes(self.body[:2], "big")
        return int.from_bytes(self.body[2 + tl:4 + tl], "big")

    def __repr__(self):
        return "Packet(t=%.3f %s)" % (self.t, self.raw[:40].hex())


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.raw = bytearray()
        self.chunks = []        # (time, bytes)
        self.packets = []
        self.closed = False
        self.cond = threading.Condition()
        self._buf = bytearray()
        self._start = None
        threading.Thread(target=self._reader, daemon=True).start()

    def _reader(self):
        while True:
            try:
                b = self.sock.recv(65536)
            except (OSError, ssl.SSLError):
                b = b""
            t = time.monotonic()
            with self.cond:
                if not b:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.raw += b
                self.chunks.append((t, bytes(b)))
                self._buf += b
                self._split(t)
                self.cond.notify_all()

    def _split(self, t):
        while True:
            buf = self._buf
            if len(buf) < 2:
                return
            n, mult, i = 0, 1, 1
            while True:
                if i >= len(buf):
                    return
                d = buf[i]
                n += (d & 0x7F) * mult
                mult *= 128
                i += 1
                if not d & 0x80:
                    break
            if len(buf) < i + n:
                return
            raw = bytes(buf[:i + n])
            self.packets.append(Packet(t, buf[0], raw[i:], raw))
            del self._buf[:i + n]

    def send(self, data):
        """One TLS record (the data must stay under 16 KiB to be one)."""
        self.sock.sendall(data)

    def wait(self, pred, timeout=5, since=0):
        """The first packet from index `since` that satisfies pred."""
        end = time.monotonic() + timeout
        with self.cond:
            k = since
            while True:
                while k < len(self.packets):
                    if pred(self.packets[k]):
                        return k, self.packets[k]
                    k += 1
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError("broker: no such packet within %ss; got %r" % (timeout, self.packets))
                self.cond.wait(left)

    def wait_type(self, ptype, timeout=5, since=0):
        return self.wait(lambda p: p.type == ptype, timeout, since)

    def of_type(self, ptype):
        with self.cond:
            return [p for p in self.packets if p.type == ptype]

    def close(self):
        # shutdown first: the reader thread's pending recv would keep the
        # socket open past a bare close.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


class Broker:
    def __init__(self, cert, key, port, host="127.0.0.1"):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind((host, port))
        self.lsock.listen(4)
        self.handshake_errors = []
        self.conns = []

    def accept(self, timeout=20):
        """The next connection whose TLS handshake completes."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("broker: no client within %ss (handshake errors: %r)"
                                     % (timeout, self.handshake_errors))
            self.lsock.settimeout(left)
            s, _ = self.lsock.accept()
            s.settimeout(None)
            try:
                ss = self.ctx.wrap_socket(s, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.handshake_errors.append(str(e))
                s.close()
                continue
            c = Conn(ss)
            self.conns.append(c)
            return c

    def accept_raw(self, timeout=20):
        """Accepts one TCP connection and tries the handshake; returns
        (error text or None, bytes received after a failed handshake)."""
        self.lsock.settimeout(timeout)
        s, _ = self.lsock.accept()
        s.settimeout(5)
        try:
            ss = self.ctx.wrap_socket(s, server_side=True)
        except (ssl.SSLError, OSError) as e:
            rest = b""
            try:
                while True:
                    b = s.recv(4096)
                    if not b:
                        break
                    rest += b
            except OSError:
                pass
            s.close()
            return str(e), rest
        c = Conn(ss)
        self.conns.append(c)
        return None, c

    def close(self):
        for c in self.conns:
            c.close()
        self.lsock.close()
