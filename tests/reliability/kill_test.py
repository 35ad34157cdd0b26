#!/usr/bin/python3
"""Kills the host with SIGKILL during an upload, during an export and during a source save,
restarts it each time and checks that the data directory is whole: every JSON file parses,
the library lists, every listed entry decrypts to its recorded size and hash, and the
current source is the old or the new one.

Usage: tests/reliability/kill_test.py [BUILD_DIR] [ROUNDS]"""
import os, random, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(__file__))
from hostctl import ROOT, Host, check_data_dir, examples  # noqa: E402


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    failures = []
    with tempfile.TemporaryDirectory(prefix="tarnwick-kill-") as work:
        host = Host(build, work)
        host.start()
        status, saved = host.upload(examples())
        assert status == 200, saved
        current = saved["source"]["sourceId"]
        rng = random.Random(7)
        try:
            for rnd in range(rounds):
                for scenario in ("upload", "export", "source save"):
                    result = {}

                    def act():
                        try:
                            if scenario == "upload":
                                big = os.urandom(rng.choice([8, 32, 64]) << 20)
                                files = examples()
                                files["merge"] = ("big.xlsx", big)
                                result["answer"] = host.upload(files)
                            elif scenario == "export":
                                for _ in range(3):
                                    result["answer"] = host.json("POST", "/generate/start", {})
                                    time.sleep(0.05)
                            else:
                                for _ in range(20):
                                    result["answer"] = host.upload({}, {
                                        f"{k}FileId": saved["source"]["files"][k]["libraryFileId"]
                                        for k in ("merge", "record", "purchase")})
                        except Exception as e:  # noqa: BLE001 - the kill cuts requests off
                            result["error"] = repr(e)

                    worker = threading.Thread(target=act)
                    worker.start()
                    time.sleep(rng.uniform(0.05, 0.6))
                    host.kill()
                    worker.join()
                    # Any source that some request created may have become current.
                    allowed = {current, None} | set(os.listdir(os.path.join(host.data, "sources")))
                    host.start()
                    problems, items = check_data_dir(host, allowed)
                    status, now = host.json("GET", "/api/source")
                    current = now["source"]["sourceId"] if now.get("source") else current
                    print(f"round {rnd} {scenario}: killed, restarted, {len(items)} library entries, "
                          f"current {current}, {'OK' if not problems else problems}")
                    failures += problems
            # After all the kills the host still saves and exports.
            status, saved = host.upload(examples())
            assert status == 200, saved
            status, started = host.json("POST", "/generate/start", {})
            rec = host.wait_job(started["jobId"], 60)
            print(f"final export after the kills: {rec['status']}")
            if rec["status"] != "completed":
                failures.append(f"final export {rec['status']}: {rec.get('error')}")
        finally:
            host.stop()
    print("FAILED" if failures else "PASSED", len(failures), "problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
