#!/usr/bin/python3
"""Runs the Windows host from the unpacked zip under Wine through one office day: start-up
line, setup with a Chinese data-directory path, login, upload of the three sample workbooks
under Chinese names, an export to the end and its download, a backup downloaded and a
scheduled backup run now into a folder given as a Windows path (read back with the
independent backup reader, old backups pruned, a missing folder reported). Checks that the configuration
file, the JSON files and the operation log end their lines with CR LF, and (with the access
checker, itself run under Wine) that the configuration file and the data directory are
private to the account.

Usage: host_scenario.py PACKAGE_DIR WORK_DIR ACCESS_CHECK_EXE [OUTPUT_COPY]
Environment: WINE (default /usr/lib/wine/wine64), WINEPREFIX and WINEDEBUG as set up by
scripts/test-windows.sh."""
import glob
import json
import os
import shutil
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from http_client import free_port, http_request  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
PASSWORD = "wine scenario password 7"
PASSPHRASE = "wine backup passphrase 7"
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Client:
    def __init__(self, port):
        self.port = port
        self.cookie = None

    def request(self, method, path, body=None, headers=None, timeout=120):
        return http_request(self.port, method, path, body, headers, self.cookie, timeout)

    def json(self, method, path, payload=None):
        body = None if payload is None else json.dumps(payload, ensure_ascii=False).encode()
        status, headers, data = self.request(method, path, body, {"Content-Type": "application/json"})
        return status, headers, json.loads(data)


def login(client, password):
    status, headers, answer = client.json("POST", "/login", {"username": "admin", "password": password})
    check(status == 200 and "Set-Cookie" in headers, f"login: {status}")
    client.cookie = headers.get("Set-Cookie", "").split(";")[0]


def upload_samples(client):
    names = {"merge": "1.合并汇总单.xlsx", "record": "2.备案总表.xlsx", "purchase": "3.采购订单明细.xlsx"}
    boundary = "----wine" + uuid.uuid4().hex
    parts = []
    for kind, name in names.items():
        data = open(os.path.join(ROOT, "examples", f"{kind}.xlsx"), "rb").read()
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{kind}"; filename="{name}"\r\n'
                     "Content-Type: application/octet-stream\r\n\r\n".encode() + data + b"\r\n")
    body = b"".join(parts) + f"--{boundary}--\r\n".encode()
    status, _, data = client.request("POST", "/source/upload", body,
                                     {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    check(status == 200 and json.loads(data).get("ok") is True, f"upload of the three workbooks: {status}")


def start_export(client):
    status, _, started = client.json("POST", "/generate/start", {})
    check(status == 200 and "jobId" in started, f"export started: {status} {started}")
    return started.get("jobId")


def export_and_download(client, output_copy=None):
    """Runs an export to its end and downloads the workbook; returns the job id."""
    job = start_export(client)
    record = {}
    deadline = time.time() + 300
    while job and time.time() < deadline:
        status, _, record = client.json("GET", f"/generate/status/{job}")
        if record.get("status") in ("completed", "failed"):
            break
        time.sleep(1)
    check(record.get("status") == "completed" and record.get("progress") == 100,
          f"export ran to the end: {record.get('status')} {record.get('progress')} {record.get('message')}")
    url = (record.get("result") or {}).get("downloadUrl")
    status, headers, workbook = client.request("GET", url) if url else (0, {}, b"")
    check(status == 200 and workbook[:2] == b"PK", f"download of the output workbook: {status}, {len(workbook)} bytes")
    if output_copy and workbook:
        open(output_copy, "wb").write(workbook)
    return job


def office_day(client, password, output_copy=None):
    """Login, upload of the three sample workbooks under Chinese names, export, download."""
    login(client, password)
    upload_samples(client)
    return export_and_download(client, output_copy)


def read_backup(path, out):
    """The manifest of a backup as the independent reader (written from the format document) sees it."""
    reader = os.path.join(ROOT, "tests", "store", "backup_reader.py")
    os.makedirs(out, exist_ok=True)
    result = subprocess.run(["/usr/bin/python3", reader, path, PASSPHRASE, out], capture_output=True)
    return json.loads(result.stdout) if result.returncode == 0 else None


def backups(client, work, job):
    """A downloaded backup, then the daily backup set to a Chinese folder and run now."""
    status, headers, data = client.request("POST", "/api/backup",
                                           json.dumps({"passphrase": PASSPHRASE}).encode(),
                                           {"Content-Type": "application/json"})
    downloaded = os.path.join(work, "downloaded.twbk")
    open(downloaded, "wb").write(data)
    manifest = read_backup(downloaded, os.path.join(work, "downloaded")) if status == 200 else None
    paths = [f["path"] for f in (manifest or {}).get("files", [])]
    check(status == 200 and f"jobs/{job}/outputs/generated-output.enc" in paths,
          f"backup download: {status}, {len(data)} bytes, {len(paths)} files")

    folder = os.path.join(work, "备份盘", "Tarnwick备份")
    os.makedirs(folder)
    old = ["tarnwick-backup-20240101-020000.twbk", "tarnwick-backup-20240102-020000.twbk"]
    for name in old:
        open(os.path.join(folder, name), "wb").write(b"old")
    status, _, answer = client.json("POST", "/api/backup/schedule",
                                    {"folder": win(folder), "time": "02:30", "keep": 2, "passphrase": PASSPHRASE})
    check(status == 200 and answer.get("schedule", {}).get("folder") == win(folder),
          f"schedule set with a Windows folder path: {status} {answer}")
    status, _, answer = client.json("POST", "/api/backup/run", {})
    written = sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "*")))
    new = [n for n in written if n not in old]
    check(status == 200 and len(new) == 1 and new[0].endswith(".twbk") and written == sorted([old[1]] + new),
          f"run now wrote one backup and kept the last two: {status} {written}")
    last = answer.get("lastRun", {})
    check(last.get("file") == win(os.path.join(folder, new[0] if new else "-")), f"the run names its file: {last}")
    manifest = read_backup(os.path.join(folder, new[0]), os.path.join(work, "scheduled")) if new else None
    check(manifest is not None and "audit/operation-log.jsonl" in [f["path"] for f in manifest["files"]],
          "the scheduled backup opens with the passphrase")

    shutil.rmtree(os.path.join(work, "备份盘"))
    status, _, answer = client.json("POST", "/api/backup/run", {})
    check(status == 400 and answer.get("error") == "备份文件夹不存在或无法访问：" + win(folder),
          f"a missing folder is reported: {status} {answer}")
    status, _, shown = client.json("GET", "/api/backup/schedule")
    check(shown.get("lastRun", {}).get("ok") is False, f"the failure stays on show: {shown.get('lastRun')}")


def crlf_only(path):
    data = open(path, "rb").read()
    return data.count(b"\n") > 0 and data.count(b"\n") == data.count(b"\r\n")


def main():
    package, work = sys.argv[1], sys.argv[2]
    access_check = sys.argv[3]
    output_copy = sys.argv[4] if len(sys.argv) > 4 else None
    config_file = os.path.join(work, "配置", "host-config.json")
    data_dir = os.path.join(work, "数据目录", "报关数据")
    port = free_port()
    env = dict(os.environ, TARNWICK_PORT=str(port), TARNWICK_HOST="127.0.0.1",
               CUSTOMS_CONFIG_FILE=win(config_file))
    stderr = open(os.path.join(work, "host-stderr.txt"), "wb")
    proc = subprocess.Popen([WINE, os.path.join(package, "tarnwick.exe")], env=env,
                            stdout=subprocess.PIPE, stderr=stderr)
    try:
        line = proc.stdout.readline().decode("utf-8")
        startup = json.loads(line)
        check(startup["app"] == "tarnwick" and startup["configured"] is False, "start-up line: " + line.strip())
        check(startup["configFile"] == win(config_file), "start-up line names the Chinese configuration path")
        client = Client(port)

        for bad, says in ((win(os.path.join(work, "工具", "aux")), "设备名"), ("数据目录", "完整路径"),
                          (win(os.path.join(work, "数据.")), "以点或空格结尾")):
            status, _, answer = client.json("POST", "/setup/init", {"password": PASSWORD, "dataDir": bad})
            check(status == 400 and says in answer.get("error", ""), f"setup refuses {bad}: {status} {answer}")

        second = subprocess.run([WINE, os.path.join(package, "tarnwick.exe")], env=env, capture_output=True, timeout=120)
        said = second.stderr.decode("utf-8", "replace").strip()
        check(second.returncode != 0 and f"端口 {port} 已被占用" in said, f"a second instance says the port is taken: {said}")

        status, _, answer = client.json("POST", "/setup/init",
                                        {"password": PASSWORD, "dataDir": win(data_dir)})
        check(status == 200 and answer.get("ok") is True, f"setup with a Chinese data directory: {status} {answer}")
        check(os.path.isdir(os.path.join(data_dir, "jobs")), "the data directory exists under its Chinese name")
        check(crlf_only(config_file), "configuration file lines end with CR LF")
        config = json.loads(open(config_file, encoding="utf-8").read())
        check(config["dataDir"] == win(data_dir), "configuration file holds the Chinese data directory")

        job = office_day(client, PASSWORD, output_copy)
        backups(client, work, job)

        for rel in ("sources/current.json", f"jobs/{job}/progress.json", "audit/operation-log.jsonl"):
            path = os.path.join(data_dir, *rel.split("/"))
            check(os.path.exists(path) and crlf_only(path), f"{rel} lines end with CR LF")

        private = [config_file, os.path.dirname(config_file), data_dir, os.path.join(data_dir, "jobs"),
                   os.path.join(data_dir, "jobs", job or "-"), os.path.join(data_dir, "sources", "current.json"),
                   os.path.join(data_dir, "audit", "operation-log.jsonl")]
        result = subprocess.run([WINE, access_check] + [win(p) for p in private], capture_output=True)
        report = result.stdout.decode("utf-8", "replace").strip()
        print(report)
        check(result.returncode == 0, "configuration file and data directory are private to the account")
    finally:
        proc.kill()
        proc.wait()
        stderr.close()
    if failures:
        print(f"{len(failures)} check(s) failed; host error output in {work}/host-stderr.txt")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
