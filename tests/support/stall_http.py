#!/usr/bin/env python3
"""An HTTP server that stalls part-way through a file, for the network tests.

    stall_http.py FILE BYTES

Listens on 127.0.0.1 at a port the kernel picks and prints "READY <port>". Every
GET is answered with the whole file's length announced (200, or 206 for a byte
range), but only the body bytes before offset BYTES are sent; the connection is
then held open without a byte more until the client leaves or the server is
stopped. End of stdin (the test is gone) or SIGTERM ends the server.
"""
import os
import re
import socket
import sys
import threading


def serve(conn, data, limit):
    with conn:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        head = request.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        start, end = 0, len(data) - 1
        m = re.search(r"(?im)^range:\s*bytes=(\d*)-(\d*)", head)
        if m and m.group(1):
            start = int(m.group(1))
            if m.group(2):
                end = min(int(m.group(2)), end)
        if start >= len(data):
            conn.sendall(b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n")
            return
        status = "206 Partial Content" if m and m.group(1) else "200 OK"
        headers = (
            f"HTTP/1.1 {status}\r\n"
            "Content-Type: video/mp4\r\n"
            "Accept-Ranges: bytes\r\n"
            f"Content-Length: {end - start + 1}\r\n"
        )
        if status.startswith("206"):
            headers += f"Content-Range: bytes {start}-{end}/{len(data)}\r\n"
        conn.sendall((headers + "\r\n").encode("latin-1"))
        if start < limit:
            conn.sendall(data[start:min(limit, end + 1)])
        # Stall: keep the connection, send nothing, until the client closes it.
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: stall_http.py FILE BYTES")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    limit = int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("READY", listener.getsockname()[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, data, limit), daemon=True).start()


if __name__ == "__main__":
    main()
