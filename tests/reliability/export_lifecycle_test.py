#!/usr/bin/python3
"""Exports over real HTTP against the built host, through their whole life:
 - killed with SIGKILL while running: after a restart the job reads "failed" with the restart
   message within 2 s, its temporary folder is gone and the log holds one failure by "system";
 - a full disk (a small private tmpfs; the test runs in a mount namespace of its own) that
   leaves the job's record unwritable: swept the same way once space returns;
 - an export waiting for the generator has no decrypted workbook on disk;
 - POST /generate records the source it exported while another save makes a new one current;
 - corrupt "current.json", configuration file and container: each answered with its message,
   and the host stays up.

Usage: tests/reliability/export_lifecycle_test.py [BUILD_DIR]"""
import glob, json, os, shutil, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostctl import ROOT, Host, examples  # noqa: E402

RESTART_MESSAGE = "主机重启前导出未完成，请重新导出"
TEMP = tempfile.gettempdir()
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def temp_folders(job_id):
    return glob.glob(os.path.join(TEMP, f"customs-{job_id}-*"))


def progress_on_disk(host, job_id):
    try:
        return json.load(open(os.path.join(host.data, "jobs", job_id, "progress.json"), encoding="utf-8"))
    except (OSError, ValueError):
        return {}


def log_records(host):
    path = os.path.join(host.data, "audit", "operation-log.jsonl")
    return [json.loads(line) for line in open(path, encoding="utf-8") if line.strip()]


def restarted_job_reads_failed(host, job_id):
    """Restarts the host and reads the job's status within 2 s of the start-up."""
    started = time.monotonic()
    host.start()
    status, record = host.json("GET", f"/generate/status/{job_id}")
    return status, record, time.monotonic() - started


def sweep_checks(host, job_id, label):
    status, record, seconds = restarted_job_reads_failed(host, job_id)
    check(status == 200 and record["status"] == "failed" and record["error"] == RESTART_MESSAGE
          and record["message"] == RESTART_MESSAGE, f"{label}: the job reads failed with the restart message")
    check(seconds < 2.0, f"{label}: answered {seconds:.2f} s after the start")
    check(not temp_folders(job_id), f"{label}: its temporary folder is gone")
    check(os.path.exists(os.path.join(host.data, "jobs", job_id, "error.log")), f"{label}: error.log written")
    mine = [r for r in log_records(host) if r["target"].get("jobId") == job_id and r["actor"] == "system"]
    check(len(mine) == 1 and mine[0]["action"] == "output.generate" and mine[0]["result"] ==
          {"success": False, "error": RESTART_MESSAGE}, f"{label}: one output.generate failure by system")
    # The restart does not end it twice.
    host.kill()
    host.start()
    again = [r for r in log_records(host) if r["target"].get("jobId") == job_id and r["actor"] == "system"]
    check(len(again) == 1, f"{label}: a second restart leaves it alone")


def kill_during_export(host):
    for attempt in range(20):
        jobs = [host.json("POST", "/generate/start", {})[1]["jobId"] for _ in range(3)]
        seen_temp = set()
        deadline = time.monotonic() + 20
        victim = None
        while time.monotonic() < deadline and victim is None:
            for job in jobs:
                if temp_folders(job) and progress_on_disk(host, job).get("status") == "running":
                    victim = job
                    break
        if victim is None:
            continue
        host.kill()
        seen_temp = set(temp_folders(victim))
        if not seen_temp or progress_on_disk(host, victim).get("status") != "running":
            host.start()
            continue
        print(f"killed during export {victim} (attempt {attempt + 1}), temporary folder {sorted(seen_temp)}")
        sweep_checks(host, victim, "kill -9")
        return
    check(False, "kill -9: never caught an export with its temporary folder in 20 attempts")


def stop_during_export(host):
    """SIGTERM while exports run: the host stops in order, so every job has ended (finished
    within the grace period, or marked failed) and no temporary folder is left."""
    import signal
    jobs = [host.json("POST", "/generate/start", {})[1]["jobId"] for _ in range(3)]
    host.proc.send_signal(signal.SIGTERM)
    try:
        code = host.proc.wait(timeout=40)
    except subprocess.TimeoutExpired:
        code = None
        host.kill()
    check(code == 0, f"SIGTERM: the host stopped by itself (exit {code})")
    states = [progress_on_disk(host, job).get("status") for job in jobs]
    check(all(s in ("completed", "failed") for s in states), f"SIGTERM: every export ended ({states})")
    check(not any(temp_folders(job) for job in jobs), "SIGTERM: no temporary folder left")
    host.start()


def fill(path):
    """Fills the file system of `path` to its last byte; returns the filler's name."""
    filler = os.path.join(path, "filler")
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return filler


def full_disk(build):
    """The data directory on a 4 MB tmpfs that is full when the worker writes its first step."""
    with tempfile.TemporaryDirectory(prefix="tarnwick-full-") as work:
        data = os.path.join(work, "data")
        os.makedirs(data)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", data]).returncode != 0:
            print("skip full disk: cannot mount a tmpfs here")
            return
        host = Host(build, work)
        try:
            host.start()
            status, _ = host.upload(examples())
            check(status == 200, "full disk: source saved")
            filler = fill(data)
            # One page back: the start request writes the queued record, the worker nothing.
            with open(filler, "r+b") as f:
                f.truncate(os.path.getsize(filler) - 4096)
            status, started = host.json("POST", "/generate/start", {})
            check(status == 200, "full disk: the export starts")
            job = started.get("jobId")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if any(r["action"] == "output.generate" and r["target"].get("jobId") == job for r in log_records(host)):
                    break
                time.sleep(0.05)
            status, live = host.json("GET", f"/generate/status/{job}")
            check(live.get("status") in ("queued", "running"),
                  f"full disk: the failed record could not be written (reads {live.get('status')})")
            os.remove(filler)  # space returns
            host.kill()
            sweep_checks(host, job, "full disk")
        finally:
            host.stop()
            subprocess.run(["umount", "-l", data])


def waiting_export_holds_no_plaintext(host):
    samples = 0
    for _ in range(10):
        jobs = [host.json("POST", "/generate/start", {})[1]["jobId"] for _ in range(4)]
        pending = set(jobs)
        while pending:
            for job in list(pending):
                before = progress_on_disk(host, job)
                folders = glob.glob(os.path.join(TEMP, f"customs-{job}-*", "inputs", "*"))
                after = progress_on_disk(host, job)
                waiting = lambda r: r.get("progress") == 32 and r.get("message") == "等待生成队列"  # noqa: E731
                if waiting(before) and waiting(after):
                    samples += 1
                    if folders:
                        check(False, f"waiting export {job} has decrypted files: {folders}")
                        return
                if after.get("status") in ("completed", "failed"):
                    pending.discard(job)
        if samples >= 5:
            break
    check(samples > 0, f"waiting exports have no decrypted workbook on disk ({samples} samples while waiting)")


def synchronous_export_keeps_its_source(host):
    status, first = host.upload(examples())
    exported = first["source"]["sourceId"]
    newer = {}
    answers = {}

    def export():
        answers["sync"] = host.json("POST", "/generate", {})

    def save_again():
        newer["answer"] = host.upload(examples())

    for attempt in range(10):
        t1 = threading.Thread(target=export)
        t1.start()
        time.sleep(0.01 * attempt)
        t2 = threading.Thread(target=save_again)
        t2.start()
        t1.join()
        t2.join()
        status, result = answers["sync"]
        _, current = host.json("GET", "/api/source")
        if current["source"]["sourceId"] == exported:
            continue  # the new save was not current before the export ended; try again
        job = result["jobId"]
        inputs = json.load(open(os.path.join(host.data, "jobs", job, "inputs.json"), encoding="utf-8"))
        stored = json.load(open(os.path.join(host.data, "jobs", job, "result.json"), encoding="utf-8"))
        log = [r for r in log_records(host) if r["target"].get("jobId") == job]
        check(status == 200 and result["source"]["sourceId"] == exported and inputs["source"]["sourceId"] == exported
              and stored["source"]["sourceId"] == exported and log[-1]["target"]["sourceId"] == exported,
              "POST /generate records the source it exported, not the one saved meanwhile")
        return
    check(False, "POST /generate: no save completed during an export in 10 attempts")


def corrupt_files(host):
    status, saved = host.upload(examples())
    current = os.path.join(host.data, "sources", "current.json")
    good = open(current, "rb").read()
    open(current, "wb").write(b"{\"sourceId\": ")
    for method, path in (("GET", "/api/source"), ("POST", "/generate/start"), ("POST", "/generate")):
        status, answer = host.json(method, path, {} if method == "POST" else None)
        check(status == 500 and answer == {"ok": False, "error": "共享数据源记录已损坏，请重新保存共享数据源"},
              f"corrupt current.json: {method} {path} answers {status} {answer}")
    open(current, "wb").write(good)

    # A library container altered on disk: the export fails with its message.
    entry = saved["source"]["files"]["record"]["libraryFileId"]
    container = os.path.join(host.data, "uploads", entry, "file.enc")
    intact = open(container, "rb").read()
    blob = bytearray(intact)
    blob[-1] ^= 1
    open(container, "wb").write(bytes(blob))
    status, answer = host.json("POST", "/generate", {})
    check(status == 400 and answer["error"] == "加密文件无法解密（文件已损坏或密钥不符）：2.备案总表「record.xlsx」，请重新上传该文件",
          f"undecryptable source container: {status} {answer.get('error')}")
    open(container, "wb").write(intact)
    # A damaged output container: the download is answered, not dropped.
    status, started = host.json("POST", "/generate/start", {})
    job = started["jobId"]
    host.wait_job(job, 30)
    output = os.path.join(host.data, "jobs", job, "outputs", "generated-output.enc")
    blob = bytearray(open(output, "rb").read())
    blob[-1] ^= 1
    open(output, "wb").write(bytes(blob))
    status, _, body = host.request("GET", f"/outputs/{job}/x.xlsx")
    check(status == 500 and json.loads(body)["error"] == "导出文件无法解密（文件已损坏或密钥不符），请重新导出",
          f"undecryptable output: {status} {body[:200]!r}")

    config = host.config_file
    good = open(config, "rb").read()
    open(config, "wb").write(b"{\"version\": 1,")
    for method, path in (("GET", "/api/status"), ("GET", "/api/history"), ("POST", "/login")):
        status, answer = host.json(method, path, {} if method == "POST" else None)
        check(status == 500 and answer["error"] == "主机配置文件已损坏，请联系管理员修复或恢复备份后重试",
              f"corrupt configuration: {method} {path} answers {status} {answer}")
    open(config, "wb").write(good)
    status, _ = host.json("GET", "/api/status")
    check(status == 200, "the host stays up after the corrupt files")


def main():
    build = next((a for a in sys.argv[1:] if not a.startswith("--")), os.path.join(ROOT, "build"))
    if "--in-namespace" not in sys.argv and shutil.which("unshare") and os.geteuid() == 0:
        # A mount namespace of its own, so that the tmpfs of the full-disk case is private.
        os.execvp("unshare", ["unshare", "-m", sys.executable, os.path.abspath(__file__), build, "--in-namespace"])
    with tempfile.TemporaryDirectory(prefix="tarnwick-lifecycle-") as work:
        host = Host(build, work)
        try:
            host.start()
            status, _ = host.upload(examples())
            check(status == 200, "source saved")
            waiting_export_holds_no_plaintext(host)
            synchronous_export_keeps_its_source(host)
            kill_during_export(host)
            stop_during_export(host)
            corrupt_files(host)
        finally:
            host.stop()
    if "--in-namespace" in sys.argv:
        full_disk(build)
    else:
        print("skip full disk: needs root and unshare")
    print("FAILED" if failures else "PASSED", len(failures), "problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
