#!/usr/bin/python3
"""Load: 50 concurrent clients poll job status, history and downloads on 127.0.0.1 while 5
exports run. Passes when no request fails, every job completes, and every output downloads
and equals its container decrypted by an independent AES-GCM reader.

Usage: tests/reliability/load_test.py [BUILD_DIR] [CLIENTS] [JOBS]"""
import json, os, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(__file__))
from hostctl import ROOT, Host, decrypt_container  # noqa: E402


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    jobs_wanted = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory(prefix="tarnwick-load-") as work:
        host = Host(build, work)
        host.start()
        try:
            files = {k: (f"{k}.xlsx", open(os.path.join(ROOT, "examples", f"{k}.xlsx"), "rb").read())
                     for k in ("merge", "record", "purchase")}
            status, saved = host.upload(files)
            assert status == 200, saved
            jobs = []
            for _ in range(jobs_wanted):
                # One account may have three exports waiting; beyond that the host asks to wait.
                deadline = time.time() + 300
                while True:
                    status, started = host.json("POST", "/generate/start", {})
                    if status != 429 or time.time() > deadline:
                        break
                    time.sleep(0.2)
                assert status == 200, started
                jobs.append(started["jobId"])

            stop = threading.Event()
            lock = threading.Lock()
            stats = {"requests": 0, "failed": 0, "errors": [], "waiting_seen": 0}
            done = {}

            def client(n):
                i = 0
                while not stop.is_set():
                    job = jobs[(n + i) % len(jobs)]
                    kind = (n + i) % 3
                    i += 1
                    try:
                        if kind == 0:
                            status, _, body = host.request("GET", f"/generate/status/{job}", timeout=30)
                            ok = status == 200
                            rec = json.loads(body)
                            if ok and rec.get("status") in ("completed", "failed"):
                                with lock:
                                    done[job] = rec
                            if ok and rec.get("progress") == 32:
                                with lock:
                                    stats["waiting_seen"] += 1
                        elif kind == 1:
                            status, _, body = host.request("GET", "/api/history", timeout=30)
                            ok = status == 200 and json.loads(body)["ok"] is True
                        else:
                            rec = done.get(job)
                            if not rec:
                                continue
                            status, _, body = host.request("GET", rec["result"]["downloadUrl"], timeout=30)
                            ok = status == 200 and body[:2] == b"PK"
                    except Exception as e:  # noqa: BLE001
                        ok, status = False, repr(e)
                    with lock:
                        stats["requests"] += 1
                        if not ok:
                            stats["failed"] += 1
                            stats["errors"].append(str(status))

            threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
            started_at = time.time()
            for t in threads:
                t.start()
            while len(done) < len(jobs) and time.time() - started_at < 600:
                time.sleep(0.2)
            time.sleep(1.0)  # a last second of downloads of every output
            stop.set()
            for t in threads:
                t.join()
            elapsed = time.time() - started_at

            key = host.key()
            completed = sum(1 for j in jobs if done.get(j, {}).get("status") == "completed")
            verified = 0
            for job in jobs:
                rec = done.get(job)
                if not rec or rec["status"] != "completed":
                    continue
                status, _, body = host.request("GET", rec["result"]["downloadUrl"])
                plain, meta = decrypt_container(
                    os.path.join(host.data, "jobs", job, "outputs", "generated-output.enc"), key)
                verified += status == 200 and body == plain and meta["originalName"] == rec["result"]["outputName"]
            report = {"clients": clients, "jobs": len(jobs), "completed": completed, "downloadsVerified": verified,
                      "requests": stats["requests"], "failedRequests": stats["failed"],
                      "requestsPerSecond": round(stats["requests"] / elapsed, 1), "seconds": round(elapsed, 1),
                      "pollsSeenWaitingForLock": stats["waiting_seen"], "errors": stats["errors"][:5]}
            print(json.dumps(report, indent=2))
            return 0 if stats["failed"] == 0 and completed == len(jobs) and verified == len(jobs) else 1
        finally:
            host.stop()


if __name__ == "__main__":
    sys.exit(main())
