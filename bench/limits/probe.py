#!/usr/bin/env python3
"""Probes the host's bounds over real sockets, as an anonymous client would.

  probe.py [--host PATH] [--module PATH] PROBE [settings...]

PROBE is one of:
  static-post SIZE_MB [chunked]   one POST of SIZE_MB to a static file
  upload SIZE_MB                  one upload slice of SIZE_MB
  drip N SECONDS                  N requests fed one byte a second; open ones after SECONDS
  tls-half N SECONDS              N TLS connections silent after part of a ClientHello

Extra arguments are INI lines of [TESSARO] ("MaxRequestTime=5"). Prints the host's
RSS (MiB) and descriptors before, at the peak and after, and what the probe saw.
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Host:
    def __init__(self, host, module, settings, tls):
        self.dir = tempfile.mkdtemp(prefix="limits-probe-")
        self.port = free_port()
        web = os.path.join(self.dir, "web")
        os.makedirs(os.path.join(web, "upload"))
        with open(os.path.join(web, "file.txt"), "w") as f:
            f.write("hello\n")
        lines = ["[TESSARO]", f"Port={self.port}", f"root_dir={web}/"]
        if tls:
            cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                            "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
            lines += [f"SSLCertificate={cert}", f"SSLKey={key}", "SSLMethod=TLSv1.2"]
        lines += settings
        ini = os.path.join(self.dir, "tessaro.ini")
        with open(ini, "w") as f:
            f.write("\n".join(lines) + "\n")
        args = [host, "--config", ini, "--appserver-port", "1"]
        if module:
            args += ["--module", module]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.dir)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)
        # Settings and pools warm with one request first.
        self.request(b"GET /file.txt HTTP/1.1\r\nHost: x\r\n\r\n", tls)

    def request(self, data, tls=False):
        s = socket.create_connection(("127.0.0.1", self.port))
        if tls:
            import ssl
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        s.sendall(data)
        s.settimeout(10)
        try:
            s.recv(4096)
        except OSError:
            pass
        s.close()

    def stats(self):
        pid = self.proc.pid
        return rss_mib(pid), fds(pid), threads(pid)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Peak(threading.Thread):
    def __init__(self, host):
        super().__init__(daemon=True)
        self.host, self.peak, self.running = host, 0.0, True

    def run(self):
        while self.running:
            self.peak = max(self.peak, self.host.stats()[0])
            time.sleep(0.05)


def answer_status(s, wait=60):
    s.settimeout(wait)
    got = b""
    try:
        while b"\r\n" not in got:
            b = s.recv(4096)
            if not b:
                break
            got += b
    except OSError:
        pass
    return got.split(b"\r\n", 1)[0].decode(errors="replace")


def send_body(s, size, chunked):
    block = b"x" * (1 << 20)
    try:
        for _ in range(size):
            s.sendall((b"100000\r\n" + block + b"\r\n") if chunked else block)
        if chunked:
            s.sendall(b"0\r\n\r\n")
        return True
    except OSError:
        return False


def static_post(h, size_mb, chunked):
    s = socket.create_connection(("127.0.0.1", h.port))
    head = b"POST /file.txt HTTP/1.1\r\nHost: x\r\n"
    head += b"Transfer-Encoding: chunked\r\n\r\n" if chunked else b"Content-Length: %d\r\n\r\n" % (size_mb << 20)
    s.sendall(head)
    t0 = time.time()
    whole = send_body(s, size_mb, chunked)
    status = answer_status(s)
    s.close()
    return f"answer: {status!r}; body sent whole: {whole}; {time.time() - t0:.1f} s"


def upload(h, size_mb):
    s = socket.create_connection(("127.0.0.1", h.port))
    n = size_mb << 20
    s.sendall(b"POST /file.txt HTTP/1.1\r\nHost: x\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\nfile-name: big.bin\r\n"
              b"file-size: %d\r\nslices: 1\r\nContent-Length: %d\r\n\r\n" % (n, n))
    whole = send_body(s, size_mb, False)
    status = answer_status(s)
    s.settimeout(10)
    try:
        body = s.recv(4096)
    except OSError:
        body = b""
    s.close()
    size = os.path.getsize(os.path.join(h.dir, "web", "upload", "big.bin"))
    return f"answer: {status!r}; sent whole: {whole}; file holds {size} bytes; {body[-80:]!r}"


def still_open(socks):
    n = 0
    for s in socks:
        s.setblocking(False)
        try:
            b = s.recv(65536)
            if b and b.startswith(b"HTTP/1.1 408"):
                continue  # answered: the close follows
            if b:
                n += 1
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


def drip(h, n, seconds):
    socks = [socket.create_connection(("127.0.0.1", h.port)) for _ in range(n)]
    text = b"GET /file.txt HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 1000
    t0 = time.time()
    i = 0
    while time.time() - t0 < seconds:
        for s in socks:
            try:
                s.send(text[i:i + 1])
            except OSError:
                pass
        i += 1
        time.sleep(1)
    held = h.stats()[1]
    left = still_open(socks)
    for s in socks:
        s.close()
    return f"{left} of {n} still open after {seconds} s (host descriptors then: {held})"


def tls_half(h, n, seconds):
    # A TLS record header and the start of a ClientHello, then silence.
    partial = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]) + b"\x11" * 20
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", h.port))
        s.sendall(partial)
        socks.append(s)
    time.sleep(seconds)
    held = h.stats()[1]
    left = still_open(socks)
    for s in socks:
        s.close()
    return f"{left} of {n} still open after {seconds} s (host descriptors then: {held})"


def main():
    args = sys.argv[1:]
    host = os.path.join(ROOT, "build/release/host/tessaro-host")
    module = None
    while args and args[0].startswith("--"):
        if args[0] == "--host":
            host = args[1]
        elif args[0] == "--module":
            module = args[1]
        args = args[2:]
    probe = args[0]
    settings = [a for a in args[1:] if "=" in a]
    values = [a for a in args[1:] if "=" not in a]
    h = Host(host, module, settings, probe == "tls-half")
    try:
        before = h.stats()
        peak = Peak(h)
        peak.start()
        if probe == "static-post":
            seen = static_post(h, int(values[0]), len(values) > 1 and values[1] == "chunked")
        elif probe == "upload":
            seen = upload(h, int(values[0]))
        elif probe == "drip":
            seen = drip(h, int(values[0]), int(values[1]))
        elif probe == "tls-half":
            seen = tls_half(h, int(values[0]), int(values[1]))
        else:
            raise SystemExit(__doc__)
        time.sleep(1)
        peak.running = False
        after = h.stats()
        print(f"{probe} {' '.join(args[1:])}: {seen}")
        print(f"  RSS MiB before {before[0]:.1f}, peak {peak.peak:.1f}, after {after[0]:.1f}; "
              f"descriptors {before[1]} -> {after[1]}; threads {before[2]} -> {after[2]}")
    finally:
        h.stop()


if __name__ == "__main__":
    main()
