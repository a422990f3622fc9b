"""Clients for the two load attacks and the legitimate reader measured beside them.

    abuse.py flood   PORT COUNT SECS FLAG   COUNT keep-alive connections, each answered once, then
                                            held idle for SECS
    abuse.py trickle PORT COUNT SECS FLAG   COUNT sign-ins whose JSON body comes a byte a second,
                                            for SECS
    abuse.py read    PORT PATH SECS         GET PATH one after another on one keep-alive
                                            connection for SECS; prints the latency figures

The attacks touch FLAG once every connection is open and end by themselves after SECS; each
prints one line of what the server did to its connections.
"""
import http.client
import resource
import selectors
import socket
import sys
import time


def raise_nofile():
    """Raises the soft limit to the hard one; returns how many connections fit below it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard - 32  # the interpreter's own files, the selector


def connect_many(port, count, first_bytes):
    """Opens up to COUNT connections, stopping early when this process runs out of descriptors."""
    socks = []
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError as e:
            print(f"stopped opening at {len(socks)}: {e.strerror}", file=sys.stderr)
            break
        s.setblocking(False)
        try:
            s.send(first_bytes)
        except OSError:
            pass  # refused or closed at once: counted at the end
        socks.append(s)
    return socks


def still_open(socks):
    """Reads what is waiting on each connection; counts those the server has not closed."""
    alive = 0
    for s in socks:
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    return alive


def flood(port, count, secs, flag):
    request = b"GET /no/such/route HTTP/1.1\r\nHost: flood\r\n\r\n"
    sel = selectors.DefaultSelector()
    socks = connect_many(port, count, request)
    answered = 0
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    deadline = time.monotonic() + 30
    pending = len(socks)
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            sel.unregister(key.fileobj)
            pending -= 1
            try:
                if key.fileobj.recv(65536).startswith(b"HTTP/1.1 "):
                    answered += 1
            except OSError:
                pass
    open(flag, "w").close()
    time.sleep(secs)
    print(f"flood: {len(socks)} connections opened, {answered} answered, "
          f"{still_open(socks)} still open after {secs} s")


def trickle(port, count, secs, flag):
    body = b'{"email":"slow@example.test","password":"not the password"}'
    head = (b"POST /api/auth/login HTTP/1.1\r\nHost: trickle\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body))
    socks = connect_many(port, count, head)
    open(flag, "w").close()
    sent = 0
    end = time.monotonic() + secs
    while time.monotonic() < end and sent < len(body):
        tick = time.monotonic()
        for s in socks:
            try:
                s.send(body[sent:sent + 1])
            except OSError:
                pass
        sent += 1
        time.sleep(max(0.0, 1 - (time.monotonic() - tick)))
    print(f"trickle: {len(socks)} connections opened, {sent} of {len(body)} body bytes sent, "
          f"{still_open(socks)} still open after {secs} s")


def read(port, path, secs):
    times, errors = [], 0
    conn = None
    end = time.monotonic() + secs
    while time.monotonic() < end:
        start = time.perf_counter()
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", path)
            res = conn.getresponse()
            res.read()
            if res.status != 200:
                errors += 1
        except (OSError, http.client.HTTPException):
            errors += 1
            conn = None
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    if not times:
        print("reader: no request completed")
        return
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"reader: {len(times)} requests, {errors} failed; p50 {times[len(times) // 2]:.2f} ms, "
          f"p99 {p99:.2f} ms, max {times[-1]:.2f} ms")


def main():
    room = raise_nofile()
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "read":
        read(port, sys.argv[3], float(sys.argv[4]))
    elif mode == "flood":
        flood(port, min(int(sys.argv[3]), room), float(sys.argv[4]), sys.argv[5])
    elif mode == "trickle":
        trickle(port, min(int(sys.argv[3]), room), float(sys.argv[4]), sys.argv[5])
    else:
        sys.exit(f"abuse.py: unknown mode {mode}")


if __name__ == "__main__":
    main()
