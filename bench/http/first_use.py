#!/usr/bin/env python3
"""Latency of a named key's first use after a start against a use it had before: for each key,
one encrypt on a fresh server (the key's metadata and material come from the store and are
unwrapped), then a second one (cached), on one kept-alive connection, one request at a time.
Prints the median of each in milliseconds and their difference.

Usage: first_use.py PORT API_KEY NAME_PREFIX COUNT
"""
import http.client
import json
import statistics
import sys
import time

port, key, prefix, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
body = json.dumps({"plaintext": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="})
headers = {"x-api-key": key, "content-type": "application/json"}
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)


def encrypt(name):
    started = time.perf_counter()
    connection.request("POST", f"/keyring/{name}/encrypt", body, headers)
    answer = connection.getresponse()
    answer.read()
    elapsed = (time.perf_counter() - started) * 1000
    if answer.status != 200:
        sys.exit(f"encrypt under {name} answered {answer.status}")
    return elapsed


# Warms the connection and the API key's path with a key that is not measured.
encrypt(f"{prefix}warm")
first, cached = [], []
for i in range(count):
    name = f"{prefix}{i}"
    first.append(encrypt(name))
    cached.append(encrypt(name))
f, c = statistics.median(first), statistics.median(cached)
print(f"{f:.3f} {c:.3f} {f - c:.3f}")
