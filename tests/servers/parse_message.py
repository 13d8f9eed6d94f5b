#!/usr/bin/python3
"""Parses stored messages with Python's email package and prints what a mail program
would show, as JSON: one object per file given on the command line."""
import email
import email.policy
import json
import sys

out = []
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    item = {"from": str(msg["From"]), "to": str(msg["To"]), "subject": str(msg["Subject"]),
            "defects": [type(d).__name__ for d in msg.defects], "plain": None, "html": None,
            "parts": []}
    for part in msg.walk():
        item["parts"].append(part.get_content_type())
        item["defects"] += [type(d).__name__ for d in part.defects]
        if part.get_content_type() == "text/plain" and item["plain"] is None:
            item["plain"] = part.get_content()
        elif part.get_content_type() == "text/html" and item["html"] is None:
            item["html"] = part.get_content()
    out.append(item)
json.dump(out, sys.stdout)
