#!/usr/bin/python3
"""Memory of the host while it streams a backup download, and a restore, over HTTP.

Starts the built host on a free loopback port with a scratch configuration, sets it up, fills
its data directory with MIB mebibytes of random library containers, then downloads a backup
through POST /api/backup (read in 1 MiB pieces and written to a scratch file) while sampling
the host's resident set size every 20 ms from /proc. A second, fresh host then restores that
file through POST /setup/restore, sent from disk in 1 MiB pieces, sampled the same way. Prints
one JSON line: the data size, the backup's size, and for each step the time taken, the
resident size before, its peak during the step and the growth.

Usage: backup_http_bench.py BUILD_DIR [MIB=500] [SLOW_READER=0]
With SLOW_READER=1 the client reads at about 50 MiB/s, so the host waits on the socket.
"""
import http.client
import itertools
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

FILE_MIB = 20
PASSWORD = "bench admin password"
PASSPHRASE = "bench backup passphrase"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def post_json(port, path, payload, cookie=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    conn.request("POST", path, json.dumps(payload), headers)
    return conn, conn.getresponse()


def fill_data_dir(data, mib):
    block = os.urandom(1 << 20)
    for n in range((mib + FILE_MIB - 1) // FILE_MIB):
        entry = os.path.join(data, "uploads", f"20250101-{n:06d}-{n:08x}")
        os.makedirs(entry)
        with open(os.path.join(entry, "file.enc"), "wb") as f:
            for _ in range(min(FILE_MIB, mib - n * FILE_MIB)):
                f.write(block)
        with open(os.path.join(entry, "manifest.json"), "w") as f:
            f.write('{"kind": "merge"}')


class Sampler:
    """The peak resident size of a process while a step runs."""

    def __init__(self, pid):
        self.pid = pid
        self.before = rss_kib(pid)
        self.peak = self.before
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.start = time.time()
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join()
        return {"seconds": round(time.time() - self.start, 2), "rssBeforeMiB": round(self.before / 1024, 1),
                "peakRssMiB": round(self.peak / 1024, 1), "growthMiB": round((self.peak - self.before) / 1024, 1)}


def start_host(exe, work):
    port = free_port()
    env = dict(os.environ, TARNWICK_PORT=str(port), TARNWICK_HOST="127.0.0.1",
               CUSTOMS_CONFIG_FILE=os.path.join(work, "host-config.json"), PROGRAMDATA=os.path.join(work, "pd"))
    host = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    host.stdout.readline()
    return host, port


def restore(port, backup):
    boundary = "----bench" + str(os.getpid())
    head = (f'--{boundary}\r\nContent-Disposition: form-data; name="passphrase"\r\n\r\n{PASSPHRASE}\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="backup"; filename="b.twbk"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    with open(backup, "rb") as f:
        pieces = itertools.chain([head], iter(lambda: f.read(1 << 20), b""), [tail])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1800)
        conn.request("POST", "/setup/restore", pieces,
                     {"Content-Type": f"multipart/form-data; boundary={boundary}",
                      "Content-Length": str(len(head) + os.path.getsize(backup) + len(tail))})
        r = conn.getresponse()
        answer = r.read()
        conn.close()
    assert r.status == 200, answer


def main():
    build = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    slow = len(sys.argv) > 3 and sys.argv[3] == "1"
    exe = os.path.join(build, "bin", "tarnwick")
    work = tempfile.mkdtemp(prefix="tarnwick-backup-bench.")
    hosts = []
    try:
        host, port = start_host(exe, os.path.join(work, "office"))
        hosts.append(host)
        data = os.path.join(work, "office", "data")
        conn, r = post_json(port, "/setup/init", {"password": PASSWORD, "dataDir": data})
        assert r.status == 200, r.read()
        conn.close()
        fill_data_dir(data, mib)
        conn, r = post_json(port, "/login", {"username": "admin", "password": PASSWORD})
        cookie = r.getheader("Set-Cookie").split(";")[0]
        conn.close()

        backup = os.path.join(work, "backup.twbk")
        sampler = Sampler(host.pid)
        conn, r = post_json(port, "/api/backup", {"passphrase": PASSPHRASE}, cookie)
        assert r.status == 200, r.read()
        size = 0
        with open(backup, "wb") as out:
            while True:
                piece = r.read(1 << 20)
                if not piece:
                    break
                out.write(piece)
                size += len(piece)
                if slow:
                    time.sleep(0.02)
        download = sampler.stop()
        conn.close()

        fresh, fresh_port = start_host(exe, os.path.join(work, "fresh"))
        hosts.append(fresh)
        sampler = Sampler(fresh.pid)
        restore(fresh_port, backup)
        restored = sampler.stop()
        print(json.dumps({"dataMiB": mib, "backupBytes": size, "slowReader": slow,
                          "download": download, "restore": restored}))
    finally:
        for host in hosts:
            host.kill()
            host.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
