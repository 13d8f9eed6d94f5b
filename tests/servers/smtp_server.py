#!/usr/bin/python3
"""A real SMTP submission server for the tests: aiosmtpd on 127.0.0.1 with STARTTLS
required, AUTH required (CRAM-MD5, PLAIN, LOGIN), chosen recipients refused, and every
accepted message stored in a folder.

Files written to --store:
  NNNN.eml       the message as received (dot-unstuffed, CRLF line ends)
  NNNN.json      {"mail_from": ..., "rcpt_tos": [...], "login": ...}
  sessions.log   one line per AUTH success: "<connection number> <mechanism> <login>"
Prints "PORT <n>" on stdout once it accepts connections; stops on SIGTERM or when
stdin closes.
"""
import argparse
import asyncio
import hmac
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
from base64 import b64decode, b64encode

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, auth_mechanism


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Handler:
    def __init__(self, args):
        self.args = args
        self.count = 0
        self.sessions = 0
        self.lock = threading.Lock()
        self.refused = {a.lower() for a in args.refuse}

    def next_connection(self):
        with self.lock:
            self.sessions += 1
            return self.sessions

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused:
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content or b""
        if self.args.reject_body and self.args.reject_body.encode() in content:
            return "554 5.6.0 Message refused: content not accepted"
        with self.lock:
            self.count += 1
            n = self.count
        if not self.args.no_store:
            base = os.path.join(self.args.store, "%04d" % n)
            with open(base + ".eml.tmp", "wb") as f:
                f.write(content)
            with open(base + ".json", "w") as f:
                json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                           "login": (session.login_data or b"").decode("utf-8", "replace"),
                           "connection": getattr(server, "corvane_no", 0)}, f)
            os.replace(base + ".eml.tmp", base + ".eml")
        return "250 OK: queued as %d" % n

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM__MD5(self, server, args):
        challenge = ("<%s.%d@corvane.test>" % (secrets.token_hex(8), int(time.time()))).encode()
        answer = await server.challenge_auth(challenge)
        if answer is None or not isinstance(answer, bytes):
            return AuthResult(success=False, handled=False)
        try:
            login, digest = answer.split(b" ", 1)
        except ValueError:
            return AuthResult(success=False, handled=False)
        expected = hmac.new(self.args.password.encode(), challenge, "md5").hexdigest().encode()
        ok = login.decode("utf-8", "replace") == self.args.user and hmac.compare_digest(digest, expected)
        if ok:
            self.note_login(server, "CRAM-MD5", login)
            return AuthResult(success=True, auth_data=LoginPassword(login, b""))
        return AuthResult(success=False, handled=False)

    def note_login(self, server, mechanism, login):
        no = getattr(server, "corvane_no", 0)
        with open(os.path.join(self.args.store, "sessions.log"), "a") as f:
            f.write("%d %s %s\n" % (no, mechanism, login.decode("utf-8", "replace")))


def make_authenticator(args, handler):
    def authenticator(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        ok = (auth_data.login.decode("utf-8", "replace") == args.user
              and auth_data.password.decode("utf-8", "replace") == args.password)
        if ok:
            handler.note_login(server, mechanism, auth_data.login)
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)
    return authenticator


class CountingSMTP(SMTP):
    """Numbers its connections, so tests can see how many logins a run made."""

    def connection_made(self, transport):
        if not hasattr(self, "corvane_no"):
            self.corvane_no = self.event_handler.next_connection()
        super().connection_made(transport)


class FixedController(Controller):
    """Builds the SMTP object with our settings and drops the mechanisms not wanted."""

    def __init__(self, handler, args, tls_context, **kw):
        self.corvane_args = args
        self.corvane_tls = tls_context
        super().__init__(handler, **kw)

    def factory(self):
        args = self.corvane_args
        offered = {"CRAM-MD5", "PLAIN", "LOGIN"}
        wanted = set(args.mechanisms.split(",")) if args.mechanisms else offered
        return CountingSMTP(self.handler, tls_context=self.corvane_tls, require_starttls=True,
                    auth_required=True, auth_require_tls=True,
                    authenticator=make_authenticator(args, self.handler),
                    auth_exclude_mechanism=sorted(offered - wanted),
                    enable_SMTPUTF8=False, data_size_limit=0, hostname="corvane.test")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--store", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--mechanisms", default="", help="comma-separated subset of CRAM-MD5,PLAIN,LOGIN")
    p.add_argument("--reject-body", default="", help="refuse messages containing this text")
    p.add_argument("--no-store", action="store_true", help="accept but do not write messages")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    os.makedirs(args.store, exist_ok=True)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    handler = Handler(args)

    controller = None
    for _ in range(20):
        port = args.port or free_port()
        controller = FixedController(handler, args, ctx, hostname="127.0.0.1", port=port,
                                     ready_timeout=10)
        try:
            controller.start()
            break
        except Exception:
            controller = None
            if args.port:
                raise
    if controller is None:
        print("ERROR could not listen", flush=True)
        return 1
    print("PORT %d" % controller.port, flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except Exception:
            pass
        stop.set()
    threading.Thread(target=watch_stdin, daemon=True).start()
    stop.wait()
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
