#!/usr/bin/python3
"""Memory of the host while it streams a backup download over HTTP.

Starts the built host on a free loopback port with a scratch configuration, sets it up, fills
its data directory with MIB mebibytes of random library containers, then downloads a backup
through POST /api/backup (read in 1 MiB pieces and dropped) while sampling the host's resident
set size every 20 ms from /proc. Prints one JSON line: the data size, the backup's size, the
time taken, the resident size before, its peak during the download and the growth.

Usage: backup_download_bench.py BUILD_DIR [MIB=500] [SLOW_READER=0]
With SLOW_READER=1 the client reads at about 50 MiB/s, so the host waits on the socket.
"""
import http.client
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


def main():
    build = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    slow = len(sys.argv) > 3 and sys.argv[3] == "1"
    exe = os.path.join(build, "bin", "tarnwick")
    work = tempfile.mkdtemp(prefix="tarnwick-backup-bench.")
    port = free_port()
    env = dict(os.environ, TARNWICK_PORT=str(port), TARNWICK_HOST="127.0.0.1",
               CUSTOMS_CONFIG_FILE=os.path.join(work, "host-config.json"), PROGRAMDATA=os.path.join(work, "pd"))
    host = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        host.stdout.readline()
        data = os.path.join(work, "data")
        conn, r = post_json(port, "/setup/init", {"password": PASSWORD, "dataDir": data})
        assert r.status == 200, r.read()
        conn.close()
        fill_data_dir(data, mib)
        conn, r = post_json(port, "/login", {"username": "admin", "password": PASSWORD})
        cookie = r.getheader("Set-Cookie").split(";")[0]
        conn.close()

        before = rss_kib(host.pid)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(host.pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        start = time.time()
        conn, r = post_json(port, "/api/backup", {"passphrase": PASSPHRASE}, cookie)
        assert r.status == 200, r.read()
        size = 0
        while True:
            piece = r.read(1 << 20)
            if not piece:
                break
            size += len(piece)
            if slow:
                time.sleep(0.02)
        seconds = time.time() - start
        done.set()
        sampler.join()
        conn.close()
        print(json.dumps({"dataMiB": mib, "backupBytes": size, "seconds": round(seconds, 2),
                          "slowReader": slow, "rssBeforeMiB": round(before / 1024, 1),
                          "peakRssMiB": round(peak[0] / 1024, 1), "growthMiB": round((peak[0] - before) / 1024, 1)}))
    finally:
        host.kill()
        host.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
