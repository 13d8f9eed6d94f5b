#!/usr/bin/python3
"""Builds and serialises one message with three 1 MB images and a 10 MB PDF, with Corvane's
compose library (the compose_bench program) and with Python's standard email package, and
prints the times and the ratios. Times are CPU times, steadier than wall time on a shared
machine.

Usage: /usr/bin/python3 bench/compose_compare.py BUILD_DIR/bench/compose_bench
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

MB = 1 << 20
INPUTS = [
    ("photo1.png", b"\x89PNG\r\n\x1a\n", MB),
    ("photo2.jpg", b"\xff\xd8\xff\xe0\x00\x10JFIF", MB),
    ("photo3.png", b"\x89PNG\r\n\x1a\n", MB),
    ("report.pdf", b"%PDF-1.4\n", 10 * MB),
]
PLAIN = ("Hi Ann,\n\n[Your message here.]\n\nFraternally,\nPellavant\n\n---\n"
         "To stop receiving these emails, click here to unsubscribe: mailto:club@example.org"
         "?subject=UNSUBSCRIBE+ann%40example.org&body=Please+remove+ann%40example.org+from+"
         "the+Pellavant+mailing+list.\n")
HTML = PLAIN.replace("\n", "<br>\n")


def python_message(paths):
    """The same tree as Corvane's build_message, built and flattened by the email package."""
    msg = MIMEMultipart("mixed")
    msg["From"] = "club@example.org"
    msg["To"] = "ann@example.org"
    msg["Subject"] = "Pellavant - Update"
    related = MIMEMultipart("related")
    alternative = MIMEMultipart("alternative")
    alternative.attach(MIMEText(PLAIN, "plain", "us-ascii"))
    html = HTML
    images = [p for p in paths if not p.endswith(".pdf")]
    for i, p in enumerate(images):
        html += f'<br><img src="cid:img{i}" alt="{os.path.basename(p)}" style="max-width:600px;"><br>'
    alternative.attach(MIMEText(html, "html", "us-ascii"))
    related.attach(alternative)
    for i, p in enumerate(images):
        with open(p, "rb") as f:
            img = MIMEImage(f.read(), name=os.path.basename(p))
        img.add_header("Content-ID", f"<img{i}>")
        img.add_header("Content-Disposition", "inline", filename=os.path.basename(p))
        related.attach(img)
    msg.attach(related)
    for p in paths:
        if p.endswith(".pdf"):
            with open(p, "rb") as f:
                att = MIMEApplication(f.read(), "pdf")
            att.add_header("Content-Disposition", "attachment", filename=os.path.basename(p))
            msg.attach(att)
    return msg.as_string()


def cpu_time_per_run(fn, min_seconds=3.0):
    fn()  # warm the page cache and the imports
    runs, start = 0, time.process_time()
    while True:
        fn()
        runs += 1
        elapsed = time.process_time() - start
        if elapsed >= min_seconds and runs >= 3:
            return elapsed / runs


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bench = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for name, head, size in INPUTS:
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(head + os.urandom(size - len(head)))
            paths.append(path)

        env = dict(os.environ, CORVANE_BENCH_INPUT=tmp)
        out = subprocess.run([bench, "--benchmark_format=json"], env=env, check=True,
                             stdout=subprocess.PIPE).stdout
        results = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}

        def ms(name):
            b = results[name]
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            return b["cpu_time"] * scale

        corvane = ms("BM_BuildAndSerialise")
        serialise = ms("BM_SerialiseOnly")
        base64_only = ms("BM_Base64Only")
        text = python_message(paths)
        python = cpu_time_per_run(lambda: python_message(paths)) * 1e3

    print(f"message size (Python's form)      : {len(text) / MB:.1f} MiB")
    print(f"Corvane build + serialise         : {corvane:8.1f} ms CPU")
    print(f"Corvane serialise only            : {serialise:8.1f} ms CPU")
    print(f"base64 of the same bytes (Qt)     : {base64_only:8.1f} ms CPU")
    print(f"Python email build + as_string    : {python:8.1f} ms CPU")
    print(f"Python / Corvane                  : {python / corvane:8.1f} x  (goal >= 10)")
    print(f"Corvane / base64 alone            : {corvane / base64_only:8.2f} x  (goal <= 3)")


if __name__ == "__main__":
    main()
