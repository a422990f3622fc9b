#!/usr/bin/env python3
"""Staleness check of the mixed scenario: an administrator renames one category once a second
through the API while probe readers fetch it back as fast as they can (wrk adds the load beside).

    bench/mixed.py BASE TOKEN CATEGORY_ID SECONDS [PROBES]

A read that was sent after a rename had its 2xx answer must show that title or a later one.
Prints "writes reads stale" and, on standard error, the first stale reads.
"""
import http.client
import json
import sys
import threading
import time
import urllib.parse


def main():
    base, token, category, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    probes = int(sys.argv[5]) if len(sys.argv) > 5 else 4
    url = urllib.parse.urlsplit(base)
    path = f"/api/categories/{category}"
    deadline = time.monotonic() + seconds
    writes = []  # (answer time, version), in order
    reads = []  # (send time, version seen), from every probe
    lock = threading.Lock()
    failures = []

    def connect():
        return http.client.HTTPConnection(url.hostname, url.port, timeout=10)

    def writer():
        conn = connect()
        version = 0
        next_at = time.monotonic()
        while next_at < deadline:
            time.sleep(max(0.0, next_at - time.monotonic()))
            version += 1
            body = json.dumps({"title": f"mixed-{version}"})
            conn.request("PUT", path, body=body,
                         headers={"Authorization": f"Bearer {token}",
                                  "Content-Type": "application/json"})
            answer = conn.getresponse()
            answer.read()
            done = time.monotonic()
            if 200 <= answer.status < 300:
                with lock:
                    writes.append((done, version))
            else:
                failures.append(f"rename {version} answered {answer.status}")
            next_at += 1.0

    def probe():
        conn = connect()
        seen = []
        while time.monotonic() < deadline:
            sent = time.monotonic()
            conn.request("GET", path)
            answer = conn.getresponse()
            data = answer.read()
            if answer.status != 200:
                failures.append(f"read answered {answer.status}")
                continue
            title = json.loads(data)["title"]
            seen.append((sent, int(title[len("mixed-"):]) if title.startswith("mixed-") else 0))
        with lock:
            reads.extend(seen)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=probe)
                                                   for _ in range(probes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    stale = []
    for sent, version in reads:
        due = max((v for done, v in writes if done < sent), default=0)
        if version < due:
            stale.append((sent, version, due))
    for sent, version, due in stale[:5]:
        print(f"mixed: a read sent at {sent:.3f} showed rename {version}, {due} had answered",
              file=sys.stderr)
    for f in failures[:5]:
        print(f"mixed: {f}", file=sys.stderr)
    print(len(writes), len(reads), len(stale) + len(failures))


if __name__ == "__main__":
    main()
