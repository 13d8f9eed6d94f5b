#!/usr/bin/python3
"""A scripted IMAP server over implicit TLS, for faults a real server will not produce.

    imap_fake_server.py SCENARIO.json CERT KEY COMMAND_LOG

Prints the port it listens on (127.0.0.1) and serves connections one after another.
The scenario is a JSON object:
    "greeting": reply text sent after the handshake (default "* OK fake IMAP ready")
    "handshake": "stall" to accept TCP but never complete TLS
    "replies": {"COMMAND": [action, action, ...]}, used in order for each command name;
               the last action repeats. An action is reply text with "{tag}" for the
               command's tag and CRLF between lines (added at the end), or
               "@stall" (never answer), "@drop" (close the connection), or a list of
               these, carried out in order.
Replies are sent as Latin-1 bytes, so "\\u00ff" stands for the byte 0xff.
Every command received (literals inline) is appended to COMMAND_LOG as a JSON array
holding one string of Latin-1 characters, one a line.
"""
import json
import socket
import ssl
import sys
import time

DEFAULTS = {
    "LOGIN": ["{tag} OK LOGIN completed"],
    "SELECT": ["* 0 EXISTS\r\n{tag} OK [READ-WRITE] SELECT completed"],
    "SEARCH": ["* SEARCH\r\n{tag} OK SEARCH completed"],
    "FETCH": ["{tag} OK FETCH completed"],
    "STORE": ["{tag} OK STORE completed"],
    "LOGOUT": ["* BYE Logging out\r\n{tag} OK LOGOUT completed"],
}


class Closed(Exception):
    pass


def read_line(conn, buf):
    while b"\r\n" not in buf[0]:
        data = conn.recv(65536)
        if not data:
            raise Closed()
        buf[0] += data
    line, _, rest = buf[0].partition(b"\r\n")
    buf[0] = rest
    return line


def read_exactly(conn, buf, n):
    while len(buf[0]) < n:
        data = conn.recv(65536)
        if not data:
            raise Closed()
        buf[0] += data
    out, buf[0] = buf[0][:n], buf[0][n:]
    return out


def read_command(conn, buf):
    """One command with its literals inline; answers each literal's go-ahead."""
    whole = b""
    while True:
        line = read_line(conn, buf)
        whole += line
        if line.endswith(b"}") and b"{" in line:
            size = int(line[line.rindex(b"{") + 1:-1])
            conn.sendall(b"+ go ahead\r\n")
            whole += b"\r\n" + read_exactly(conn, buf, size)
            continue
        return whole


def serve(conn, scenario, counters, log):
    replies = scenario.get("replies", {})
    greeting = scenario.get("greeting", "* OK fake IMAP ready")
    if greeting == "@stall":
        time.sleep(3600)
    if greeting == "@drop":
        return
    conn.sendall(greeting.encode("latin-1") + b"\r\n")
    buf = [b""]
    while True:
        command = read_command(conn, buf)
        with open(log, "a") as f:
            f.write(json.dumps([command.decode("latin-1")]) + "\n")
        parts = command.split(b" ", 2)
        tag = parts[0].decode("latin-1")
        name = parts[1].decode("latin-1").upper() if len(parts) > 1 else ""
        actions = replies.get(name, DEFAULTS.get(name, ["{tag} BAD unknown command"]))
        index = counters.get(name, 0)
        counters[name] = index + 1
        action = actions[min(index, len(actions) - 1)]
        for step in action if isinstance(action, list) else [action]:
            if step == "@stall":
                time.sleep(3600)
            if step == "@drop":
                return
            conn.sendall(step.replace("{tag}", tag).encode("latin-1") + b"\r\n")
        if name == "LOGOUT":
            return


def main():
    scenario_path, cert, key, log = sys.argv[1:5]
    with open(scenario_path) as f:
        scenario = json.load(f)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    counters = {}
    while True:
        raw, _ = listener.accept()
        if scenario.get("handshake") == "stall":
            time.sleep(3600)
        try:
            with context.wrap_socket(raw, server_side=True) as conn:
                serve(conn, scenario, counters, log)
        except (Closed, OSError, ssl.SSLError):
            pass


if __name__ == "__main__":
    main()
