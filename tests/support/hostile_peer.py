#!/usr/bin/env python3
"""Misbehaving HTTP and RTSP servers on 127.0.0.1, for the hostile-peer tests.

    hostile_peer.py MODE [--lifetime SECONDS] [--h264 FILE] [--bytes N]

Listens on a port the kernel picks and prints "READY <port>" (the SDP mode also
prints "UDP <port>": the port its description tells the client to receive on).
Every connection is served on a thread of its own. The server ends by itself after
--lifetime seconds (default 30), at the end of stdin (the test is gone) or on
SIGTERM, so a test that dies never leaves it behind.

HTTP modes (any path):
  http-slowloris       the response header, one byte a second, never finished
  http-hls-variants    an HLS master playlist of 100,000 variants (4.8 MB); with
                       --rate, sent at that many bytes a second
  http-hls-segments    an HLS media playlist of 100,000 segments (2.2 MB)
  http-hls-endless-variant  an HLS master playlist (any path but /variant.m3u8) of one
                       variant, /variant.m3u8: a chunked media playlist of segment
                       lines that never ends
  http-hls-growing     the files of the folder --file, and /live.m3u8: a live playlist
                       of plain0.ts and plain1.ts, whose reloads never end
  http-header-flood    a response header of endless 200-byte lines, as fast as we can
                       (with --rate, at that many bytes a second)
  http-huge-length     Content-Length 10^15 with byte ranges, a random body as fast
                       as the client takes it, on every request (range or not)
  http-random-chunked  a chunked body of random chunks, sent for as long as we live
  http-sei-flood       --bytes (default 24 MB) of raw H.264 made only of SEI units
                       (--sei-size bytes of payload each, default 4000)
  http-sdp             an SDP description of an RTP/UDP stream on a port we chose
  http-ts-then-noise   the MPEG-TS --file, then random bytes for as long as we live
  http-hls-local-file  an HLS playlist whose one segment is file://<--file>
  http-files           the files of the folder --file (a well-behaved server)
  http-redirect-file   302 to file:///etc/passwd
  http-reset-half      the file --file with byte ranges; the first response to reach
                       its middle is cut there by a connection reset
  http-redirect-plain  302 to --location (with --cert: from https to plain http)

With --cert and --key every connection is TLS (https://) with that certificate.
RTSP modes:
  rtsp-redirect-loop   every request answered with 302 to the same URL
  rtsp-slow-describe   DESCRIBE answered with Content-Length 100000, one byte a second
  rtsp-huge-reply      DESCRIBE answered with Content-Length 2000000000, then a flood
  rtsp-dollar-flood    after OPTIONS, nothing but '$' frames on channel 7
  rtsp-many-streams-media  as rtsp-silent-media, but the SDP declares 1000 video streams
  rtsp-*-media         a real session over TCP: the pictures of --h264 (SPS and PPS
                       in the SDP), then: sei, a flood of SEI-only RTP packets
                       (--sei-size, --rate);
                       sei-burst, pictures each made of --bytes of SEI units and
                       a slice; dollar, '$' frames on channel 7; silent, nothing more
"""
import argparse
import base64
import os
import random
import re
import socket
import ssl
import struct
import sys
import threading
import time

CHUNK = 64 * 1024


def random_block(size, seed=1):
    return random.Random(seed).randbytes(size)


# One pseudo-random megabyte reused for every flood: generating on the fly would
# make the peer, not the client, the bottleneck.
NOISE = None


def noise():
    global NOISE
    if NOISE is None:
        NOISE = random_block(1 << 20)
    return NOISE


def read_head(conn, already=b""):
    """Reads up to the blank line ending a request header; None at end of stream."""
    data = already
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def flood(conn, limit=None):
    """Sends noise until the client leaves (or `limit` bytes went out)."""
    block = noise()
    sent = 0
    while limit is None or sent < limit:
        n = len(block) if limit is None else min(len(block), limit - sent)
        conn.sendall(block[:n])
        sent += n


def paced(conn, data, rate):
    """Sends `data` at `rate` bytes a second in 4 KB pieces (0: at once)."""
    if rate <= 0:
        conn.sendall(data)
        return
    for at in range(0, len(data), 4096):
        conn.sendall(data[at:at + 4096])
        time.sleep(4096 / rate)


def trickle(conn, data, interval):
    for i in range(len(data)):
        conn.sendall(data[i:i + 1])
        time.sleep(interval)


# ---- H.264 --------------------------------------------------------------------

def nal_units(stream):
    """The NAL units of an Annex B stream, without their start codes."""
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", stream)]
    units = []
    for i, s in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(stream)
        unit = stream[s:end]
        while unit.endswith(b"\x00"):
            unit = unit[:-1]
        if unit:
            units.append(unit)
    return units


def sei_unit(size, counter):
    """An SEI NAL unit (user data unregistered) of about `size` bytes."""
    payload = b"TALVIXHOSTILESEI" + b"%08x" % (counter & 0xFFFFFFFF)
    payload = payload[:max(size, 16)]
    payload += bytes((i * 7 + counter) % 251 + 1 for i in range(size - len(payload)))
    body = bytearray([6, 5])  # NAL type 6, payload type 5
    n = len(payload)
    while n >= 255:
        body.append(255)
        n -= 255
    body.append(n)
    # Emulation prevention is not needed: the payload holds no zero byte (a
    # UUID of letters, the counter in hex, bytes 1 to 251).
    body += payload
    body.append(0x80)  # rbsp trailing bits
    return bytes(body)


def sei_stream(total, unit_size):
    """`total` bytes of Annex B SEI units (the same unit over and over)."""
    unit = b"\x00\x00\x00\x01" + sei_unit(unit_size, 0)
    return (unit * (total // len(unit) + 1))[:total]


# ---- HTTP -----------------------------------------------------------------------

def http_mode(mode, conn, args, state):
    head, _ = read_head(conn)
    if head is None:
        return
    if mode == "http-slowloris":
        trickle(conn, b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nX-Pad: " + b"a" * 4096, 1.0)
    elif mode in ("http-hls-variants", "http-hls-segments"):
        body = state["playlist"]
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body))
        paced(conn, body, args.rate)
        time.sleep(1)
    elif mode == "http-hls-endless-variant":
        path = head.split("\r\n", 1)[0].split(" ")[1]
        if not path.startswith("/variant.m3u8"):
            body = b"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000\nvariant.m3u8\n"
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
            time.sleep(1)
            return
        endless_media_playlist(conn)
    elif mode == "http-hls-growing":
        serve_growing(conn, head, state)
    elif mode == "http-header-flood":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n")
        line = b"X-Pad: " + b"a" * 200 + b"\r\n"
        block = line * 64
        while True:
            paced(conn, block, args.rate)
    elif mode == "http-huge-length":
        total = 10 ** 15
        m = re.search(r"(?im)^range:\s*bytes=(\d+)-", head)
        start = int(m.group(1)) if m else 0
        status = "206 Partial Content" if m else "200 OK"
        hdr = (f"HTTP/1.1 {status}\r\nContent-Type: application/octet-stream\r\n"
               f"Accept-Ranges: bytes\r\nContent-Length: {total - start}\r\n")
        if m:
            hdr += f"Content-Range: bytes {start}-{total - 1}/{total}\r\n"
        conn.sendall((hdr + "\r\n").encode())
        flood(conn)
    elif mode == "http-random-chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        block = noise()
        rng = random.Random(3)
        while True:
            at = rng.randrange(0, len(block) - 70000)
            n = rng.randrange(1, 65536)
            conn.sendall(b"%x\r\n" % n + block[at:at + n] + b"\r\n")
    elif mode == "http-sei-flood":
        body = state["sei"]
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/h264\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body))
        conn.sendall(body)
        time.sleep(1)
    elif mode == "http-sdp":
        port = state["udp_port"]
        sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=hostile\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               f"m=video {port} RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n").encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/sdp\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(sdp) + sdp)
        time.sleep(1)
    elif mode == "http-ts-then-noise":
        with open(state["file"], "rb") as f:
            data = f.read()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + data)
        flood(conn)
    elif mode == "http-hls-local-file":
        playlist = ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                    f"#EXTINF:2.0,\nfile://{state['file']}\n#EXT-X-ENDLIST\n").encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(playlist) + playlist)
        time.sleep(1)
    elif mode == "http-files":
        serve_files(conn, head, state["file"])
    elif mode == "http-reset-half":
        serve_reset_half(conn, head, state)
    elif mode == "http-redirect-plain":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + args.location.encode() +
                     b"\r\nContent-Length: 0\r\n\r\n")
        time.sleep(1)
    elif mode == "http-redirect-file":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n"
                     b"Content-Length: 0\r\n\r\n")
        time.sleep(1)


def serve_reset_half(conn, head, state):
    """One file with byte ranges; the first response that reaches the middle of
    the file is cut there by a connection reset, every later one is whole."""
    with open(state["file"], "rb") as f:
        data = f.read()
    total = len(data)
    while head is not None:
        m = re.search(r"(?im)^range:\s*bytes=(\d+)-", head)
        start = min(int(m.group(1)), total) if m else 0
        hdr = "HTTP/1.1 206 Partial Content\r\n" if m else "HTTP/1.1 200 OK\r\n"
        hdr += (f"Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
                f"Content-Length: {total - start}\r\n")
        if m:
            hdr += f"Content-Range: bytes {start}-{total - 1}/{total}\r\n"
        conn.sendall((hdr + "\r\n").encode())
        half = total // 2
        with state["lock"]:
            cut = not state["reset_done"] and start < half
            state["reset_done"] = state["reset_done"] or cut
        if cut:
            conn.sendall(data[start:half])
            time.sleep(0.2)
            # SO_LINGER with a zero time-out: close sends RST, not FIN.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return
        conn.sendall(data[start:])
        head, _ = read_head(conn)


def endless_media_playlist(conn):
    """A chunked media playlist of segment lines that never ends."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")
    first = b"#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
    conn.sendall(b"%x\r\n" % len(first) + first + b"\r\n")
    block = b"".join(b"#EXTINF:1.0,\n%s.ts\n" % (b"s" * 100) for _ in range(256))
    while True:
        conn.sendall(b"%x\r\n" % len(block) + block + b"\r\n")


def serve_growing(conn, head, state):
    """The HLS folder's files; /live.m3u8 is a live playlist of two segments the
    first time, and a playlist that never ends on every reload."""
    path = head.split("\r\n", 1)[0].split(" ")[1].split("?")[0]
    if path != "/live.m3u8":
        serve_files(conn, head, state["file"])
        return
    with state["lock"]:
        first = not state.get("live_served")
        state["live_served"] = True
    if not first:
        endless_media_playlist(conn)
        return
    body = (b"#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
            b"#EXTINF:1.0,\nplain0.ts\n#EXTINF:1.0,\nplain1.ts\n")
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(body) + body)
    time.sleep(1)


def serve_files(conn, head, folder):
    """A plain static server for the well-behaved reference cases (HLS)."""
    while head is not None:
        path = head.split("\r\n", 1)[0].split(" ")[1].split("?")[0]
        name = os.path.basename(path)
        full = os.path.join(folder, name)
        if name and os.path.isfile(full):
            with open(full, "rb") as f:
                body = f.read()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        else:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        head, _ = read_head(conn)


# ---- RTSP -----------------------------------------------------------------------

def rtsp_requests(conn):
    """Yields (method, url, cseq) for each request on the connection."""
    rest = b""
    while True:
        head, rest = read_head(conn, rest)
        if head is None:
            return
        first = head.split("\r\n", 1)[0].split(" ")
        m = re.search(r"(?im)^cseq:\s*(\d+)", head)
        length = re.search(r"(?im)^content-length:\s*(\d+)", head)
        if length:  # a request body (ANNOUNCE, GET_PARAMETER): skip it
            need = int(length.group(1))
            while len(rest) < need:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                rest += chunk
            rest = rest[need:]
        yield first[0], (first[1] if len(first) > 1 else ""), (m.group(1) if m else "0")


def rtsp_reply(conn, cseq, extra="", body=b"", status="200 OK"):
    hdr = f"RTSP/1.0 {status}\r\nCSeq: {cseq}\r\n{extra}"
    if body:
        hdr += f"Content-Length: {len(body)}\r\n"
    conn.sendall((hdr + "\r\n").encode() + body)


def rtp_packet(seq, ts, payload, marker):
    header = struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | 96, seq & 0xFFFF,
                         ts & 0xFFFFFFFF, 0x1234ABCD)
    packet = header + payload
    return b"$\x00" + struct.pack(">H", len(packet)) + packet


def fragments(unit, size=1400):
    """FU-A fragments of one NAL unit (or the unit itself when it fits)."""
    if len(unit) <= size:
        return [unit]
    nri_type = unit[0]
    indicator = (nri_type & 0xE0) | 28
    payload = unit[1:]
    parts = []
    for at in range(0, len(payload), size):
        fu_header = nri_type & 0x1F
        if at == 0:
            fu_header |= 0x80
        if at + size >= len(payload):
            fu_header |= 0x40
        parts.append(bytes([indicator, fu_header]) + payload[at:at + size])
    return parts


def rtsp_mode(mode, conn, args, state):
    url_seen = state["url"]
    for method, url, cseq in rtsp_requests(conn):
        if mode == "rtsp-redirect-loop":
            rtsp_reply(conn, cseq, f"Location: {url_seen}\r\n", status="302 Moved Temporarily")
            continue
        if method == "OPTIONS":
            rtsp_reply(conn, cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n")
            if mode == "rtsp-dollar-flood":
                dollar_flood(conn)
            continue
        if method == "DESCRIBE":
            if mode == "rtsp-slow-describe":
                conn.sendall((f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: application/sdp\r\n"
                              "Content-Length: 100000\r\n\r\n").encode())
                trickle(conn, b"v" * 100000, 1.0)
                return
            if mode == "rtsp-huge-reply":
                conn.sendall((f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: application/sdp\r\n"
                              "Content-Length: 2000000000\r\n\r\n").encode())
                flood(conn)
                return
            if mode == "rtsp-many-streams-media":
                sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=hostile\r\nc=IN IP4 0.0.0.0\r\n"
                       "t=0 0\r\na=control:*\r\n" +
                       "".join(f"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                               "a=fmtp:96 packetization-mode=1;"
                               f"sprop-parameter-sets={state['sprop']}\r\n"
                               f"a=control:stream={i}\r\n" for i in range(1000))).encode()
                rtsp_reply(conn, cseq, "Content-Type: application/sdp\r\n"
                                       f"Content-Base: {url_seen}/\r\n", sdp)
                continue
            sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=hostile\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                   "a=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                   f"a=fmtp:96 packetization-mode=1;sprop-parameter-sets={state['sprop']}\r\n"
                   "a=control:stream=0\r\n").encode()
            rtsp_reply(conn, cseq, f"Content-Type: application/sdp\r\nContent-Base: {url_seen}/\r\n",
                       sdp)
        elif method == "SETUP":
            rtsp_reply(conn, cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
                                   "Session: 12345678;timeout=60\r\n")
        elif method == "PLAY":
            rtsp_reply(conn, cseq, "Session: 12345678\r\nRange: npt=0.000-\r\n")
            serve_media(conn, mode, state)
            return
        elif method == "TEARDOWN":
            rtsp_reply(conn, cseq, "Session: 12345678\r\n")
            return
        else:
            rtsp_reply(conn, cseq, "Session: 12345678\r\n")


def serve_media(conn, mode, state):
    """The --h264 pictures as RTP on the RTSP connection (25 a second of stream time,
    sent at once), then the mode's tail, for as long as the client reads."""
    seq = 0
    ts = 0
    for unit in state["units"]:
        kind = unit[0] & 0x1F
        parts = fragments(unit)
        for i, part in enumerate(parts):
            # The marker ends an access unit: each slice here is a whole picture.
            last = i == len(parts) - 1 and kind in (1, 5)
            conn.sendall(rtp_packet(seq, ts, part, marker=last))
            seq += 1
        if kind in (1, 5):
            ts += 3600
    if mode == "rtsp-sei-media":
        # Nothing but SEI units (--sei-size), each its own RTP access unit, none of
        # them a picture: a parser never sees the end of the access unit they
        # belong to. Sent 256 packets at a time.
        unit = sei_unit(state["sei_size"], 0)
        rate = state["rate"]
        started = time.monotonic()
        sent = 0
        while True:
            batch = bytearray()
            for _ in range(256):
                ts += 3600
                batch += rtp_packet(seq, ts, unit, marker=True)
                seq += 1
            conn.sendall(batch)
            sent += len(batch)
            if rate > 0:
                time.sleep(max(0.0, sent / rate - (time.monotonic() - started)))
    elif mode == "rtsp-sei-burst-media":
        # Access units that do end: --bytes of SEI units (--sei-size), then a
        # picture's slice, over and over: every packet a parser hands out is a
        # legitimate-looking picture made of a great many NAL units.
        unit = sei_unit(state["sei_size"], 0)
        slice_unit = next(u for u in reversed(state["units"]) if u[0] & 0x1F == 1)
        while True:
            ts += 3600
            batch = bytearray()
            sent = 0
            while sent < state["bytes"]:
                batch += rtp_packet(seq, ts, unit, marker=False)
                seq += 1
                sent += len(unit)
                if len(batch) > 65536:
                    conn.sendall(batch)
                    batch = bytearray()
            batch += rtp_packet(seq, ts, slice_unit, marker=True)
            seq += 1
            conn.sendall(batch)
    elif mode == "rtsp-dollar-media":
        dollar_flood(conn)
    else:  # rtsp-silent-media: the session stays, the media stops
        while conn.recv(4096):
            pass


def dollar_flood(conn):
    """'$' frames on channel 7, which no stream uses, as fast as the client reads."""
    block = noise()
    at = 0
    while True:
        n = 1000 + (at % 30000)
        conn.sendall(b"$\x07" + struct.pack(">H", n) + block[at:at + n])
        at = (at + n) % (len(block) - 40000)


# ---- main -----------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode")
    parser.add_argument("--lifetime", type=float, default=30.0)
    parser.add_argument("--h264", help="raw H.264 stream: SPS, PPS, then pictures")
    parser.add_argument("--file", help="a file (http-ts-then-noise, http-hls-local-file) "
                                       "or a folder (http-files)")
    parser.add_argument("--bytes", type=int, default=24 * 1000 * 1000)
    parser.add_argument("--sei-size", type=int, default=4000)
    parser.add_argument("--rate", type=float, default=0,
                        help="rtsp-sei-media, http-hls-variants, http-header-flood: bytes a "
                             "second at most (0: as fast as we can)")
    parser.add_argument("--cert", help="PEM certificate: serve over TLS")
    parser.add_argument("--key", help="PEM private key of --cert")
    parser.add_argument("--location", default="http://127.0.0.1:9/", help="http-redirect-plain")
    args = parser.parse_args()
    mode = args.mode

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    state = {"url": f"rtsp://127.0.0.1:{port}/hostile", "sei_size": args.sei_size,
             "rate": args.rate, "bytes": args.bytes}

    if mode == "http-sei-flood":
        state["sei"] = sei_stream(args.bytes, args.sei_size)
    if mode == "http-hls-variants":
        state["playlist"] = ("#EXTM3U\n" + "".join(
            f"#EXT-X-STREAM-INF:BANDWIDTH={100000 + i}\nvariant{i}.m3u8\n"
            for i in range(100000))).encode()
    if mode == "http-hls-segments":
        state["playlist"] = ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n" + "".join(
            f"#EXTINF:1.0,\ns{i}.ts\n" for i in range(100000)) + "#EXT-X-ENDLIST\n").encode()
    if mode == "http-sdp":
        # A UDP port nobody uses: the test watches whether the client binds it.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        state["udp_port"] = probe.getsockname()[1]
        probe.close()
    if mode.endswith("-media"):
        if not args.h264:
            sys.exit(mode + " needs --h264")
        with open(args.h264, "rb") as f:
            units = nal_units(f.read())
        sps = next(u for u in units if u[0] & 0x1F == 7)
        pps = next(u for u in units if u[0] & 0x1F == 8)
        state["sprop"] = (base64.b64encode(sps).decode() + "," + base64.b64encode(pps).decode())
        state["units"] = [u for u in units if u[0] & 0x1F in (1, 5, 7, 8)]
    state["lock"] = threading.Lock()
    state["reset_done"] = False
    if mode in ("http-ts-then-noise", "http-hls-local-file", "http-files", "http-reset-half",
                "http-hls-growing"):
        if not args.file:
            sys.exit(mode + " needs --file")
        state["file"] = os.path.abspath(args.file)
    noise()  # made before READY, so the first client is not kept waiting

    print("READY", port, flush=True)
    if "udp_port" in state:
        print("UDP", state["udp_port"], flush=True)

    def watch_stdin():
        try:
            sys.stdin.read()
        finally:
            os._exit(0)

    def watch_lifetime():
        time.sleep(args.lifetime)
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Thread(target=watch_lifetime, daemon=True).start()

    serve = rtsp_mode if mode.startswith("rtsp-") else http_mode
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

    def run(conn):
        try:
            if tls:
                conn.settimeout(5)
                conn = tls.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            with conn:
                serve(mode, conn, args, state)
        except OSError:
            pass  # the client left

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=run, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
