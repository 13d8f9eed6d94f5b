#!/usr/bin/python3
"""A scripted SMTP server for faults a real server will not produce on demand.

Speaks just enough SMTP (EHLO, STARTTLS, AUTH PLAIN/LOGIN, MAIL, RCPT, DATA, RSET, NOOP,
QUIT) over a test certificate, then misbehaves as --mode says:
  drop-after-first   the first connection closes right after accepting its first message;
                     later connections behave
  silent             accepts the TCP connection and never says a word
  stall-after-data   never answers the end of a message
Writes one line per event to --events: "connect N", "login N", "message N <rcpt>".
Prints "PORT <n>" when listening; stops on SIGTERM or when stdin closes.
"""
import argparse
import base64
import signal
import socket
import socketserver
import ssl
import sys
import threading

ARGS = None
LOCK = threading.Lock()
COUNTER = [0]


def event(text):
    with LOCK:
        with open(ARGS.events, "a") as f:
            f.write(text + "\n")


class Session(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        with LOCK:
            COUNTER[0] += 1
            self.no = COUNTER[0]
        self.sock = self.request

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def readline(self):
        buf = b""
        while not buf.endswith(b"\n"):
            ch = self.sock.recv(1)
            if not ch:
                return None
            buf += ch
        return buf.decode("latin-1").rstrip("\r\n")

    def handle(self):
        event("connect %d" % self.no)
        if ARGS.mode == "silent":
            threading.Event().wait(ARGS.hold)
            return
        tls = False
        self.send("220 fault.test ESMTP ready")
        while True:
            line = self.readline()
            if line is None:
                return
            verb = line.split(" ", 1)[0].upper()
            if verb in ("EHLO", "HELO"):
                if tls:
                    self.send("250-fault.test\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME")
                else:
                    self.send("250-fault.test\r\n250 STARTTLS")
            elif verb == "STARTTLS":
                self.send("220 Ready to start TLS")
                ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
                ctx.load_cert_chain(ARGS.cert, ARGS.key)
                self.sock = ctx.wrap_socket(self.sock, server_side=True)
                tls = True
            elif verb == "AUTH":
                parts = line.split()
                if parts[1].upper() == "PLAIN" and len(parts) == 2:
                    self.send("334 ")
                    self.readline()
                elif parts[1].upper() == "LOGIN":
                    self.send("334 VXNlcm5hbWU6")
                    self.readline()
                    self.send("334 UGFzc3dvcmQ6")
                    self.readline()
                event("login %d" % self.no)
                self.send("235 2.7.0 Authentication successful")
            elif verb in ("MAIL", "RSET", "NOOP"):
                self.send("250 OK")
            elif verb == "RCPT":
                self.rcpt = line.split(":", 1)[1].strip()
                self.send("250 OK")
            elif verb == "DATA":
                self.send("354 End data with <CR><LF>.<CR><LF>")
                while True:
                    l = self.readline()
                    if l is None:
                        return
                    if l == ".":
                        break
                if ARGS.mode == "stall-after-data":
                    event("stalled %d" % self.no)
                    threading.Event().wait(ARGS.hold)
                    return
                event("message %d %s" % (self.no, self.rcpt))
                self.send("250 OK queued")
                if ARGS.mode == "drop-after-first" and self.no == FIRST[0]:
                    self.sock.shutdown(socket.SHUT_RDWR)
                    self.sock.close()
                    return
            elif verb == "QUIT":
                self.send("221 Bye")
                return
            else:
                self.send("502 5.5.2 Command not recognised")


FIRST = [0]


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class FirstConnection(Session):
    def setup(self):
        super().setup()
        with LOCK:
            if FIRST[0] == 0:
                FIRST[0] = self.no


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--mode", required=True,
                   choices=["drop-after-first", "silent", "stall-after-data"])
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--hold", type=float, default=60.0)
    ARGS = p.parse_args()
    open(ARGS.events, "w").close()
    server = Server(("127.0.0.1", 0), FirstConnection)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except Exception:
            pass
        stop.set()
    threading.Thread(target=watch_stdin, daemon=True).start()
    stop.wait()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
