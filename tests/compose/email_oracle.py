#!/usr/bin/python3
"""Parses messages with Python's standard email package and prints what it saw as JSON.

Arguments: message files. Output: one JSON list, one entry per file. Each part gives its
content type, parameters, raw headers, decoded headers, file name, decoded payload (base64)
and the defects the parser found, so the caller can compare them with what went in.
"""
import base64
import email
import email.header
import email.policy
import email.utils
import json
import sys


def decoded(value):
    return str(email.header.make_header(email.header.decode_header(value)))


def param_text(value):
    if value is None:
        return None
    return email.utils.collapse_rfc2231_value(value)


def describe(part):
    entry = {
        "type": part.get_content_type(),
        "params": [[k, v if isinstance(v, str) else email.utils.collapse_rfc2231_value(v)]
                   for k, v in (part.get_params() or [])[1:]],
        "headers": [[k, str(v)] for k, v in part.items()],
        "decoded_headers": [[k, decoded(str(v))] for k, v in part.items()],
        # get_filename() would strip white space at the ends; the parameter as decoded is
        # what a mail program saves the file under.
        "filename": param_text(part.get_param("filename", header="content-disposition")),
        "defects": [type(d).__name__ for d in part.defects],
    }
    if part.is_multipart():
        entry["boundary"] = part.get_boundary()
        entry["preamble"] = part.preamble
        entry["children"] = [describe(child) for child in part.get_payload()]
    else:
        entry["payload"] = base64.b64encode(part.get_payload(decode=True) or b"").decode("ascii")
        entry["charset"] = part.get_content_charset()
    return entry


def main():
    out = []
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.compat32)
        out.append(describe(msg))
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
