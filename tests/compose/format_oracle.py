#!/usr/bin/python3
"""Fills templates with Python's str.format, the language the body templates follow.

Input (stdin): a JSON list of templates. Output: a JSON list with, for each template,
["ok", result] or [error kind, message], where the kind is "undefined", "positional" or
"malformed".
"""
import json
import sys

KINDS = {KeyError: "undefined", IndexError: "positional", ValueError: "malformed"}


def main():
    results = []
    for template in json.load(sys.stdin):
        try:
            results.append(["ok", template.format(first_name="F{n}", unsubscribe_link="L}")])
        except (KeyError, IndexError, ValueError) as e:
            text = repr(e.args[0]) if isinstance(e, KeyError) else str(e)
            results.append([KINDS[type(e)], text])
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
