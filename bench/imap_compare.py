#!/usr/bin/python3
"""The request check over an inbox of 2,000 unread request messages (500 members), against
a private Dovecot on loopback (implicit TLS), by Corvane (the imap_bench program) and by
Python's imaplib doing the same: LOGIN, SELECT, both searches, a BODY.PEEK[HEADER] fetch
and a STORE per request, LOGOUT, then the apply step. Between runs every message is made
unread again. Prints wall and CPU time of each client (the server's CPU is not counted),
the median ratio, and how the apply step grows with members plus requests.

Usage (as root, Dovecot needs it): /usr/bin/python3 bench/imap_compare.py BUILD_DIR/bench/imap_bench [ROUNDS]
"""
import email
import email.header
import email.utils
import imaplib
import json
import os
import pwd
import grp
import re
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "tests", "servers")
USER = "club@bench.test"
PASSWORD = 'bench pass "x\\ y'
MEMBERS = 500
MESSAGES = 2000
EMAIL_RE = re.compile(r"[\w.+-]+@[\w-]+\.[\w.-]+")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def prepare(d):
    os.chmod(d, 0o755)
    subprocess.run(["/bin/sh", os.path.join(SERVERS, "imap_test_ca.sh"), d], check=True)
    with open(os.path.join(d, "passwd"), "w") as f:
        f.write("%s:{PLAIN}%s::::::\n" % (USER, PASSWORD))
    home = os.path.join(d, "home", USER)
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(home, "Maildir", sub))
    for k in range(MESSAGES):
        who = "member%d@bench.test" % (k % MEMBERS)
        keyword = "UNSUBSCRIBE" if k % 2 == 0 else "RESUBSCRIBE"
        text = ("Return-Path: <%s>\r\nFrom: Member %d <%s>\r\nTo: %s\r\nSubject: %s %s\r\n"
                "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <%d@bench.test>\r\n"
                "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n"
                % (who, k, who, USER, keyword, who, k, "Please change my subscription. " * 20))
        with open(os.path.join(home, "Maildir", "new", "%06d.bench" % k), "w") as f:
            f.write(text)
    uid, gid = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
    for root, dirs, files in os.walk(os.path.join(d, "home")):
        os.chown(root, uid, gid)
        for name in files:
            os.chown(os.path.join(root, name), uid, gid)


def start_dovecot(d):
    port = free_port()
    p = subprocess.Popen(["/bin/sh", os.path.join(SERVERS, "imap_dovecot.sh"), d, str(port)])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return p, port
        except OSError:
            time.sleep(0.05)
    raise SystemExit("dovecot did not start")


def connect(port, ca):
    m = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ssl.create_default_context(cafile=ca))
    m.login(USER, PASSWORD)
    return m


def mark_all_unread(port, ca):
    m = connect(port, ca)
    m.select("inbox")
    m.store("1:*", "-FLAGS", "(\\Seen)")
    typ, data = m.search(None, "UNSEEN")
    m.logout()
    assert len(data[0].split()) == MESSAGES, "reset failed"


def decode_subject(raw):
    if not raw:
        return ""
    parts = []
    for value, charset in email.header.decode_header(raw):
        if isinstance(value, bytes):
            value = value.decode(charset or "utf-8", errors="ignore")
        parts.append(value)
    return "".join(parts)


def imaplib_check(port, ca):
    cpu0, t0 = time.process_time(), time.perf_counter()
    m = connect(port, ca)
    typ, _ = m.select('"inbox"')
    assert typ == "OK"
    found = {}
    for keyword in ("UNSUBSCRIBE", "RESUBSCRIBE"):
        addresses = set()
        typ, data = m.search(None, '(UNSEEN SUBJECT "%s")' % keyword)
        if typ == "OK":
            for num in data[0].split():
                typ, parts = m.fetch(num, "(BODY.PEEK[HEADER])")
                if typ != "OK":
                    continue
                msg = email.message_from_bytes(parts[0][1])
                match = EMAIL_RE.search(decode_subject(msg.get("Subject", "")))
                if not match:
                    continue
                address = match.group(0).lower()
                sender = email.utils.parseaddr(msg.get("From", ""))[1]
                if sender.lower() == address:
                    addresses.add(address)
                m.store(num, "+FLAGS", "(\\Seen)")
        found[keyword] = addresses
    m.logout()
    members = [{"email": "Member%d@Bench.Test" % i, "status": "active", "selected": True} for i in range(MEMBERS)]
    t_apply = time.perf_counter()
    counts = [0, 0]
    for member in members:
        key = member["email"].lower()
        if key in found["UNSUBSCRIBE"]:
            member["status"], member["selected"] = "unsubscribed", False
            counts[0] += 1
        elif key in found["RESUBSCRIBE"]:
            member["status"], member["selected"] = "active", True
            counts[1] += 1
    apply_ms = 1000 * (time.perf_counter() - t_apply)
    return {"wall_s": time.perf_counter() - t0, "cpu_s": time.process_time() - cpu0, "apply_ms": apply_ms,
            "unsubscribe": len(found["UNSUBSCRIBE"]), "resubscribe": len(found["RESUBSCRIBE"]),
            "unsubscribed": counts[0], "resubscribed": counts[1]}


def corvane_check(bench, port, ca):
    out = subprocess.run([bench, "--port", str(port), "--ca", ca, "--user", USER, "--password", PASSWORD,
                          "--members", str(MEMBERS)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    bench = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as d:
        prepare(d)
        server, port = start_dovecot(d)
        ca = os.path.join(d, "ca.pem")
        try:
            mark_all_unread(port, ca)  # also lets Dovecot index the new messages once
            runs = {"corvane": [], "imaplib": []}
            for _ in range(rounds):
                mark_all_unread(port, ca)
                runs["corvane"].append(corvane_check(bench, port, ca))
                mark_all_unread(port, ca)
                runs["imaplib"].append(imaplib_check(port, ca))
        finally:
            os.kill(server.pid, signal.SIGKILL)
            server.wait()
    for name, results in runs.items():
        r = results[-1]
        print("%-8s wall %s s, cpu %s s; found %d+%d addresses, updated %d+%d members, apply %.3f ms"
              % (name, " ".join("%.2f" % x["wall_s"] for x in results), " ".join("%.2f" % x["cpu_s"] for x in results),
                 r["unsubscribe"], r["resubscribe"], r["unsubscribed"], r["resubscribed"], r["apply_ms"]))
    c = statistics.median(x["wall_s"] for x in runs["corvane"])
    p = statistics.median(x["wall_s"] for x in runs["imaplib"])
    print("median wall: corvane %.2f s, imaplib %.2f s, imaplib/corvane %.2f" % (c, p, p / c))
    scaling = json.loads(subprocess.run([bench, "--apply-scaling"], check=True, capture_output=True, text=True).stdout)
    print("apply step alone (members + requests -> ns per item):")
    for s in scaling:
        print("  %7d + %7d: %9.3f ms, %.1f ns per item" % (s["members"], s["requests"], s["apply_ms"], s["ns_per_item"]))


if __name__ == "__main__":
    main()
