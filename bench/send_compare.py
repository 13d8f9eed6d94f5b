#!/usr/bin/python3
"""A live send run of 1,000 recipients with no pause against the loopback aiosmtpd server
(STARTTLS and AUTH, as in the tests), by Corvane (the send_bench program) and by Python's
smtplib sending the same 1,000 pre-built messages over one connection. Prints messages per
second and CPU per message of each client (the server's CPU is not counted), and the ratios.

Usage: /usr/bin/python3 bench/send_compare.py BUILD_DIR/bench/send_bench [COUNT]
"""
import json
import os
import smtplib
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "servers", "smtp_server.py")
USER = "club@bench.test"
PASSWORD = "bench password"


def make_certs(d):
    def run(*a):
        subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=bench CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=localhost")
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "san.ext")


def start_server(d):
    p = subprocess.Popen(["/usr/bin/python3", SERVER, "--store", os.path.join(d, "store"),
                          "--cert", os.path.join(d, "server.pem"), "--key", os.path.join(d, "server.key"),
                          "--user", USER, "--password", PASSWORD, "--no-store"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    if not line.startswith("PORT "):
        raise SystemExit("server did not start: " + line)
    return p, int(line.split()[1])


def smtplib_run(port, ca, messages):
    ctx = ssl.create_default_context(cafile=ca)
    cpu0, t0 = time.process_time(), time.perf_counter()
    s = smtplib.SMTP("127.0.0.1", port)
    s.starttls(context=ctx)
    s.login(USER, PASSWORD)
    for to, text in messages:
        s.sendmail(USER, [to], text)
    s.quit()
    wall, cpu = time.perf_counter() - t0, time.process_time() - cpu0
    n = len(messages)
    return {"sent": n, "wall_s": wall, "cpu_s": cpu, "msgs_per_s": n / wall, "cpu_ms_per_msg": 1000 * cpu / n}


def main():
    bench = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    with tempfile.TemporaryDirectory() as d:
        make_certs(d)
        server, port = start_server(d)
        try:
            dump = os.path.join(d, "messages")
            subprocess.run([bench, "--dump", dump, "--user", USER, "--count", str(count)], check=True)
            messages = []
            for i, name in enumerate(sorted(os.listdir(dump))):
                with open(os.path.join(dump, name), encoding="ascii") as f:
                    messages.append(("r%d@bench.test" % i, f.read()))

            def corvane(*extra):
                out = subprocess.run([bench, "--port", str(port), "--ca", os.path.join(d, "ca.pem"),
                                      "--user", USER, "--password", PASSWORD, "--count", str(count), *extra],
                                     check=True, capture_output=True, text=True).stdout
                return json.loads(out)

            # Alternate the two clients so that neither gets a warmer server.
            results = {"corvane": [], "corvane_no_stamp_save": [], "smtplib": []}
            for _ in range(3):
                results["corvane"].append(corvane())
                results["corvane_no_stamp_save"].append(corvane("--no-stamp-save"))
                results["smtplib"].append(smtplib_run(port, os.path.join(d, "ca.pem"), messages))
        finally:
            server.stdin.close()
            server.wait(10)

    best = {k: min(v, key=lambda r: r["wall_s"]) for k, v in results.items()}
    print("%d messages, pause 0, STARTTLS + AUTH on 127.0.0.1 (best of 3)" % count)
    print("%-24s %10s %12s %14s" % ("client", "msgs/s", "wall s", "CPU ms/msg"))
    for k in ("corvane", "corvane_no_stamp_save", "smtplib"):
        r = best[k]
        print("%-24s %10.1f %12.3f %14.3f" % (k, r["msgs_per_s"], r["wall_s"], r["cpu_ms_per_msg"]))
    c, p = best["corvane"], best["smtplib"]
    print("throughput corvane/smtplib: %.2fx   CPU per message smtplib/corvane: %.2fx"
          % (c["msgs_per_s"] / p["msgs_per_s"], p["cpu_ms_per_msg"] / c["cpu_ms_per_msg"]))
    print("corvane: sent %d, %d saves of data.json (1,000 members), last line: %s"
          % (c["sent"], c["saves"], c["last_line"]))


if __name__ == "__main__":
    main()
