"""Starts the built host with a temporary configuration and data directory and talks to it
over HTTP on 127.0.0.1; checks the data directory with an independent AES-GCM reader."""
import base64, hashlib, json, os, signal, struct, subprocess, tempfile, time, uuid

import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from http_client import free_port, http_request  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PASSWORD = "reliability password 42"


class Host:
    def __init__(self, build_dir, work):
        self.exe = os.path.join(build_dir, "bin", "tarnwick")
        self.work = work
        self.data = os.path.join(work, "data")
        self.config_file = os.path.join(work, "config", "host-config.json")
        self.proc = None
        self.cookie = None

    def start(self):
        self.port = free_port()
        env = dict(os.environ, TARNWICK_PORT=str(self.port), TARNWICK_HOST="127.0.0.1",
                   CUSTOMS_CONFIG_FILE=self.config_file, PROGRAMDATA=os.path.join(self.work, "pd"))
        self.proc = subprocess.Popen([self.exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                self.request("GET", "/health")
                break
            except OSError:
                time.sleep(0.05)
        if not os.path.exists(self.config_file):
            self.request("POST", "/setup/init", json.dumps({"password": PASSWORD, "dataDir": self.data}).encode())
        status, headers, _ = self.request("POST", "/login", json.dumps({"username": "admin", "password": PASSWORD}).encode())
        assert status == 200, status
        self.cookie = headers["Set-Cookie"].split(";")[0]

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.kill()

    def request(self, method, path, body=None, headers=None, timeout=120):
        return http_request(self.port, method, path, body, headers, self.cookie, timeout)

    def json(self, method, path, payload=None):
        body = None if payload is None else json.dumps(payload).encode()
        status, _, data = self.request(method, path, body)
        return status, json.loads(data)

    def upload(self, files, selections=None):
        boundary = "----reliability" + uuid.uuid4().hex
        parts = []
        for name, (filename, data) in files.items():
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                         f"Content-Type: application/octet-stream\r\n\r\n".encode() + data + b"\r\n")
        for name, value in (selections or {}).items():
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
        body = b"".join(parts) + f"--{boundary}--\r\n".encode()
        status, _, data = self.request("POST", "/source/upload", body,
                                       {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        return status, json.loads(data)

    def wait_job(self, job, seconds):
        """Polls an export until it has ended or `seconds` have passed; returns its last record."""
        rec = {}
        for _ in range(int(seconds * 10)):
            _, rec = self.json("GET", f"/generate/status/{job}")
            if rec.get("status") in ("completed", "failed"):
                break
            time.sleep(0.1)
        return rec

    def key(self):
        return base64.urlsafe_b64decode(json.load(open(self.config_file, encoding="utf-8"))["fileMasterKey"])


def examples():
    """The three example sources as upload fields."""
    return {kind: (f"{kind}.xlsx", open(os.path.join(ROOT, "examples", f"{kind}.xlsx"), "rb").read())
            for kind in ("merge", "record", "purchase")}


def decrypt_container(path, key):
    blob = open(path, "rb").read()
    assert blob[:8] == b"TWKENC1\n", path
    n = struct.unpack(">I", blob[8:12])[0]
    header = json.loads(blob[12:12 + n].decode("utf-8"))
    metadata = header.get("metadata", {})
    aad = json.dumps(metadata, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    return AESGCM(key).decrypt(base64.urlsafe_b64decode(header["nonce"]), blob[12 + n:], aad), metadata


def check_data_dir(host, allowed_sources):
    """Every JSON file parses; the library lists and each listed entry decrypts to its recorded
    size and hash; the current source is one of `allowed_sources` and resolves whole."""
    problems = []
    for folder, _, names in os.walk(host.data):
        for name in names:
            if name.endswith(".json"):
                try:
                    json.load(open(os.path.join(folder, name), encoding="utf-8"))
                except Exception as e:  # noqa: BLE001
                    problems.append(f"{os.path.join(folder, name)} does not parse: {e}")
    status, listing = host.json("GET", "/api/uploads")
    if status != 200:
        problems.append(f"library listing answered {status}")
    key = host.key()
    for item in listing.get("items", []):
        manifest = json.load(open(os.path.join(host.data, "uploads", item["fileId"], "manifest.json"), encoding="utf-8"))
        plain, _ = decrypt_container(os.path.join(host.data, "uploads", item["fileId"], "file.enc"), key)
        if len(plain) != manifest["size"] or hashlib.sha256(plain).hexdigest() != manifest["contentSha256"]:
            problems.append(f"library entry {item['fileId']} does not match its manifest")
    status, source = host.json("GET", "/api/source")
    current = (source.get("source") or {}).get("sourceId")
    if status != 200 or current not in allowed_sources:
        problems.append(f"current source {current!r} is neither the old nor the new one")
    elif current is not None:
        for kind, entry in source["source"]["files"].items():
            folder = os.path.join(host.data, "uploads", entry["libraryFileId"])
            if not os.path.exists(os.path.join(folder, "manifest.json")):
                problems.append(f"current source names a missing library entry for {kind}")
    return problems, listing.get("items", [])
