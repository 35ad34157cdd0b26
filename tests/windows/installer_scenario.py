#!/usr/bin/python3
"""Installs Tarnwick from its MSI under Wine, in a prefix of its own, and walks the service
through an office's life: install, the page and status on the port, setup from 127.0.0.1,
login, upload, export, download; net stop and net start with an export running at the stop;
an upgrade to a higher version that keeps configuration, data and accounts; uninstall that
removes service and programs and keeps configuration and data. Judged by `sc query` and the
port, never by exit codes (Wine's msiexec and net report oddly).

Usage: installer_scenario.py MSI UPGRADE_MSI UPGRADE_VERSION WORK_DIR
Environment: WINE, WINEPREFIX (fresh, made by scripts/test-windows.sh), WINEDEBUG."""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_scenario as hs  # noqa: E402
from host_scenario import check  # noqa: E402

WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
PASSWORD = "installer scenario password 9"


def wine(*args, timeout=300):
    # Output through a file, not a pipe: a service or server that the command starts inherits
    # its handles and would keep a pipe open long after the command has ended.
    with tempfile.TemporaryFile() as out:
        subprocess.run([WINE] + list(args), stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                       timeout=timeout)
        out.seek(0)
        return out.read().decode("utf-8", "replace")


def service_state():
    out = wine("sc", "query", "Tarnwick", timeout=60)
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    return m.group(1) if m else "ABSENT"


def wait_state(state, seconds=90):
    deadline = time.time() + seconds
    current = service_state()
    while current != state and time.time() < deadline:
        time.sleep(1)
        current = service_state()
    return current


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def wait_port(port, is_open, seconds=60):
    deadline = time.time() + seconds
    while port_open(port) != is_open and time.time() < deadline:
        time.sleep(0.5)
    return port_open(port) == is_open


def installed_versions():
    out = wine("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall", "/s", timeout=60)
    versions = []
    for block in re.split(r"\r?\n(?=HKEY_)", out):
        if re.search(r"DisplayName\s+REG_SZ\s+Tarnwick\s*$", block, re.M):
            m = re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", block)
            versions.append(m.group(1) if m else "?")
    return versions


def unix_path(prefix, windows_path):
    drive, rest = windows_path.split(":", 1)
    return os.path.join(prefix, "drive_" + drive.lower(), *[p for p in rest.split("\\") if p])


def main():
    msi, upgrade_msi, upgrade_version, work = sys.argv[1:5]
    prefix = os.environ["WINEPREFIX"]
    program_dir = os.path.join(prefix, "drive_c", "Program Files", "Tarnwick")
    # Wine's msiexec puts "all users" shortcuts under the installing user's profile.
    menus = [os.path.join(prefix, "drive_c", *root.split("/"), "Microsoft", "Windows", "Start Menu", "Programs", "Tarnwick")
             for root in ("ProgramData", "users/" + os.environ.get("USER", "root") + "/AppData/Roaming")]
    port = hs.free_port()

    print("-- install", flush=True)
    wine("msiexec", "/i", hs.win(msi), "/qn", f"PORT={port}", "/l*v", hs.win(os.path.join(work, "install.log")))
    check(wait_state("RUNNING") == "RUNNING", f"sc query Tarnwick: RUNNING after install ({service_state()})")
    check(wait_port(port, True), f"the service listens on the port given at install ({port})")
    for name in ("tarnwick.exe", "tarnwick-generate.exe", "tarnwick-xlsx-dump.exe", "guide.txt",
                 os.path.join("assets", "export-templates.json")):
        check(os.path.exists(os.path.join(program_dir, name)), f"Program Files\\Tarnwick\\{name} installed")
    shortcuts = sorted(f for menu in menus if os.path.isdir(menu) for f in os.listdir(menu))
    check(len(shortcuts) == 2, f"Start-menu folder Tarnwick holds the page and the guide: {shortcuts}")

    client = hs.Client(port)
    status, _, page = client.request("GET", "/")
    check(status == 200 and b"<html" in page.lower(), f"the page answers on the port: {status}")
    status, _, answer = client.json("GET", "/api/status")
    check(status == 200 and answer.get("configured") is False and answer.get("setupAllowed") is True,
          f"status before setup: {status} {answer.get('configured')} {answer.get('setupAllowed')}")
    # The service's application-data root is its PROGRAMDATA (Wine gives services C:\users\Public).
    config_file = unix_path(prefix, answer.get("configFile", "C:\\ProgramData\\Tarnwick\\host-config.json"))
    app_data = os.path.dirname(config_file)
    log_file = os.path.join(app_data, "logs", "host.log")

    print("-- setup, login, upload, export, download", flush=True)
    status, _, answer = client.json("POST", "/setup/init", {"password": PASSWORD})
    check(status == 200 and answer.get("ok") is True, f"setup from 127.0.0.1 with the default data directory: {status} {answer}")
    data_dir = os.path.join(app_data, "data")
    check(os.path.isfile(config_file) and os.path.isdir(os.path.join(data_dir, "jobs")),
          "configuration and data directory under C:\\ProgramData\\Tarnwick")
    first_job = hs.office_day(client, PASSWORD, os.path.join(work, "download.xlsx"))
    log = open(log_file, "rb").read() if os.path.exists(log_file) else b""
    check(b'"app": "tarnwick"' in log and b"POST /login" in log, "start-up and access lines in logs\\host.log")
    check(log.count(b"\n") > 0 and log.count(b"\n") == log.count(b"\r\n"), "host.log lines end with CR LF")

    print("-- net stop with an export running, net start", flush=True)
    running_job = hs.start_export(client)
    wine("net", "stop", "Tarnwick", timeout=120)
    check(wait_state("STOPPED") == "STOPPED", f"sc query Tarnwick: STOPPED after net stop ({service_state()})")
    check(wait_port(port, False), "the port is closed after the stop")
    wine("net", "start", "Tarnwick", timeout=120)
    check(wait_state("RUNNING") == "RUNNING", f"sc query Tarnwick: RUNNING after net start ({service_state()})")
    check(wait_port(port, True), "the port answers again after net start")
    hs.login(client, PASSWORD)
    status, _, record = client.json("GET", f"/generate/status/{running_job}")
    # A stop lets a running export finish within 20 s or marks it failed; either way it has ended.
    check(status == 200 and record.get("status") in ("completed", "failed"),
          f"the export running at the stop ended: {status} {record.get('status')} {record.get('message')}")

    print(f"-- upgrade to {upgrade_version}", flush=True)
    config_before = open(config_file, "rb").read()
    wine("msiexec", "/i", hs.win(upgrade_msi), "/qn", "/l*v", hs.win(os.path.join(work, "upgrade.log")))
    check(wait_state("RUNNING") == "RUNNING", f"sc query Tarnwick: RUNNING after the upgrade ({service_state()})")
    check(wait_port(port, True), "the upgraded service keeps the port chosen at install")
    check(installed_versions() == [upgrade_version], f"one Tarnwick installed, the new version: {installed_versions()}")
    check(open(config_file, "rb").read() == config_before, "the upgrade keeps the configuration file")
    hs.login(client, PASSWORD)
    status, _, history = client.json("GET", "/api/history")
    ids = json.dumps(history, ensure_ascii=False)
    check(status == 200 and first_job and first_job in ids, f"the upgrade keeps accounts and export history: {status}")

    print("-- uninstall", flush=True)
    wine("msiexec", "/x", hs.win(upgrade_msi), "/qn", "/l*v", hs.win(os.path.join(work, "uninstall.log")))
    check(wait_state("ABSENT", 60) == "ABSENT", f"the service is gone after uninstall ({service_state()})")
    check(wait_port(port, False), "nothing listens on the port after uninstall")
    check(not os.path.exists(os.path.join(program_dir, "tarnwick.exe")), "the programs are gone")
    check(not any(os.path.isdir(menu) and os.listdir(menu) for menu in menus), "the Start-menu shortcuts are gone")
    check(os.path.isfile(config_file) and os.path.isdir(os.path.join(data_dir, "jobs")),
          "configuration and data directory are kept")
    check(installed_versions() == [], f"no Tarnwick left among installed programs: {installed_versions()}")

    if hs.failures:
        print(f"{len(hs.failures)} check(s) failed; installer logs in {work}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
