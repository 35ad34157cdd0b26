#!/usr/bin/python3
"""Golden session: one full session against the built host over real HTTP (setup, logins,
uploads, both kinds of export, status, history, downloads, account changes, change of data
directory, logout), then a snapshot of every file the host stored. The answers (status line,
headers in order, body) and the files are compared with the recorded expectations in
tests/golden/expected/.

Volatile parts are blanked before comparing: identifiers (numbered in order of appearance),
UTC times, the random secrets, salts, hashes and nonces, session tokens, the Date header, run
times and the machine's own addresses. Containers are compared by their header and their
decrypted content; workbooks by their members' content.

Usage: tests/golden/session_golden.py [BUILD_DIR]            compare
       tests/golden/session_golden.py [BUILD_DIR] --record   record the expectations anew
"""
import base64, difflib, hashlib, io, json, os, re, signal, socket, struct, subprocess, sys, tempfile, time, uuid
import zipfile

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
EXPECTED = os.path.join(HERE, "expected")
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from http_client import free_port  # noqa: E402

ADMIN_PASSWORD = "golden admin password 1"
USER_AGENT = "tarnwick-golden/1"
ID_RE = re.compile(r"\d{8}-\d{6}-[0-9a-f]{8}")
TS_RE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
RANDOM_KEYS_RE = re.compile(r'("(?:appSecret|fileMasterKey|salt|hash|nonce)"\s*:\s*)"[^"]*"')
DURATION_RE = re.compile(r'("durationSeconds"\s*:\s*)[0-9.eE+-]+')
# Unix times in stored records: when an account's sessions were last ended, a revoked token's expiry.
UNIX_TIME_RE = re.compile(r'("(?:sessionsValidFrom|exp)"\s*:\s*)[0-9]+')
REVOKED_ID_RE = re.compile(r'("id"\s*:\s*)"[0-9a-f]{64}"')
# The page's policy names its inline code by hash, which follows every edit of the page.
CSP_HASH_RE = re.compile(r"'sha256-[A-Za-z0-9+/=]+'")
ADDRESS_RE = re.compile(r'("(?:localIp|lanUrl)"\s*:\s*)"[^"]*"|("localIps"\s*:\s*)\[[^\]]*\]|("port"\s*:\s*)\d+')


class Normalizer:
    """Blanks what differs from run to run; identifiers keep their identity as ID1, ID2, ..."""

    def __init__(self, work):
        self.work = work
        self.ids = {}

    def text(self, s):
        s = s.replace(self.work, "<WORK>")
        s = ID_RE.sub(lambda m: self.ids.setdefault(m.group(0), f"<ID{len(self.ids) + 1}>"), s)
        s = TS_RE.sub("<UTC>", s)
        s = RANDOM_KEYS_RE.sub(lambda m: m.group(1) + '"<RANDOM>"', s)
        s = DURATION_RE.sub(lambda m: m.group(1) + "<SECONDS>", s)
        s = UNIX_TIME_RE.sub(lambda m: m.group(1) + "<UNIX TIME>", s)
        s = REVOKED_ID_RE.sub(lambda m: m.group(1) + '"<RANDOM>"', s)
        s = CSP_HASH_RE.sub("'sha256-<HASH OF THE PAGE'S OWN CODE>'", s)
        s = ADDRESS_RE.sub(lambda m: (m.group(1) or m.group(2) or m.group(3)) + "<ADDRESS>", s)
        s = re.sub(r"customs_session=[A-Za-z0-9_=.-]+", "customs_session=<TOKEN>", s)
        return s


def workbook_summary(data, norm):
    """Member names with the SHA-256 of each member's (time-blanked) content."""
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
    except zipfile.BadZipFile:
        return f"bytes {len(data)} sha256 {hashlib.sha256(data).hexdigest()}"
    lines = [f"workbook of {len(z.namelist())} members"]
    for name in z.namelist():
        content = z.read(name)
        try:
            content = norm.text(content.decode("utf-8")).encode("utf-8")
        except UnicodeDecodeError:
            pass
        lines.append(f"  {name} {hashlib.sha256(content).hexdigest()}")
    return "\n".join(lines)


def decrypt_container(blob, key):
    assert blob[:8] == b"TWKENC1\n"
    n = struct.unpack(">I", blob[8:12])[0]
    header_text = blob[12:12 + n].decode("utf-8")
    header = json.loads(header_text)
    metadata = header.get("metadata", {})
    aad = json.dumps(metadata, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    plain = AESGCM(key).decrypt(base64.urlsafe_b64decode(header["nonce"]), blob[12 + n:], aad)
    return header_text, plain


class Session:
    def __init__(self, port, norm):
        self.port = port
        self.norm = norm
        self.cookie = ""
        self.transcript = []

    def exchange(self, method, target, body=b"", headers=None, cookie=None, record=True, note=""):
        head = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1:%d" % self.port, f"User-Agent: {USER_AGENT}"]
        for k, v in (headers or {}).items():
            head.append(f"{k}: {v}")
        cookie = self.cookie if cookie is None else cookie
        if cookie:
            head.append(f"Cookie: customs_session={cookie}")
        if method == "POST":
            head.append(f"Content-Length: {len(body)}")
        raw = ("\r\n".join(head) + "\r\n\r\n").encode() + body
        with socket.create_connection(("127.0.0.1", self.port), timeout=300) as s:
            s.sendall(raw)
            chunks = []
            while True:
                c = s.recv(65536)
                if not c:
                    break
                chunks.append(c)
        data = b"".join(chunks)
        head_bytes, _, payload = data.partition(b"\r\n\r\n")
        lines = head_bytes.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers_out = [tuple(line.split(": ", 1)) for line in lines[1:]]
        hdict = {k.lower(): v for k, v in headers_out}
        assert int(hdict.get("content-length", "-1")) == len(payload), f"{target}: Content-Length differs from body"
        if record:
            out = [self.norm.text(f">>> {method} {target}") + (f"   ({note})" if note else ""), lines[0]]
            for k, v in headers_out:
                if k == "Date":
                    v = "<DATE>"
                elif k == "Content-Length":
                    v = "<BODY LENGTH>"
                elif k == "Set-Cookie":
                    v = v.encode("latin-1").decode("utf-8")
                out.append(f"{k}: {self.norm.text(v)}")
            ctype = hdict.get("content-type", "")
            if ctype.startswith("application/json") or ctype.startswith("text/"):
                text = payload.decode("utf-8")
                if ctype.startswith("text/html"):
                    page = open(os.path.join(ROOT, "web", "index.html"), "rb").read()
                    text = "web/index.html as it is" if payload == page else "a page other than web/index.html"
                out.append(self.norm.text(text))
            else:
                out.append(workbook_summary(payload, self.norm))
            self.transcript.append("\n".join(out))
        return status, hdict, payload

    def json(self, method, target, payload=None, **kw):
        body = b"" if payload is None else json.dumps(payload, ensure_ascii=False).encode()
        headers = {"Content-Type": "application/json"} if payload is not None else None
        status, headers, data = self.exchange(method, target, body, headers, **kw)
        return status, headers, json.loads(data) if data else None

    def upload(self, files, selections=None):
        boundary = "----golden" + uuid.uuid4().hex
        parts = []
        for name, (filename, data) in files.items():
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                         "Content-Type: application/octet-stream\r\n\r\n".encode() + data + b"\r\n")
        for name, value in (selections or {}).items():
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
        body = b"".join(parts) + f"--{boundary}--\r\n".encode()
        status, _, data = self.exchange("POST", "/source/upload", body,
                                        {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        return status, json.loads(data)

    def wait_job(self, job_id):
        for _ in range(3000):
            _, _, rec = self.json("GET", f"/generate/status/{job_id}", record=False)
            if rec.get("status") in ("completed", "failed"):
                break
            time.sleep(0.1)
        return self.json("GET", f"/generate/status/{job_id}", note="finished")


def examples():
    return {k: (f"{k}.xlsx", open(os.path.join(ROOT, "examples", f"{k}.xlsx"), "rb").read())
            for k in ("merge", "record", "purchase")}


def run_session(s):
    s.json("GET", "/api/status", note="unconfigured")
    s.json("GET", "/api/source", note="unconfigured")
    s.json("POST", "/setup/init", {"username": "admin", "password": ADMIN_PASSWORD, "dataDir": s.data})
    s.json("POST", "/setup/init", {"password": ADMIN_PASSWORD}, note="configured already")
    s.json("POST", "/login", {"username": "admin", "password": "wrong password 1234"})
    _, h, _ = s.json("POST", "/login", {"username": "admin", "password": ADMIN_PASSWORD})
    s.cookie = re.match(r"customs_session=([^;]*)", h["set-cookie"]).group(1)
    s.json("GET", "/api/status", note="logged in")
    s.json("GET", "/health")
    s.json("GET", "/api/templates")
    s.json("GET", "/api/source", note="no source yet")
    s.json("POST", "/generate/start", {}, note="no source yet")
    s.json("POST", "/generate", {}, note="no source yet")
    status, saved = s.upload(examples())
    assert status == 200, saved
    s.json("GET", "/api/source")
    s.json("GET", "/api/uploads")
    ids = {k: saved["source"]["files"][k]["libraryFileId"] for k in ("merge", "record", "purchase")}
    s.upload({}, {f"{k}FileId": v for k, v in ids.items()})
    s.upload(examples())
    s.upload({"merge": examples()["merge"]}, {"recordFileId": ids["purchase"]})
    s.upload({}, {"mergeFileId": ids["merge"]})

    _, _, started = s.json("POST", "/generate/start", {})
    s.wait_job(started["jobId"])
    _, _, started2 = s.json("POST", "/generate/start", {"templateId": "ningbo"})
    s.wait_job(started2["jobId"])
    _, _, sync = s.json("POST", "/generate", {"templateId": "zhengzhou"})
    s.json("POST", "/generate/start", {"templateId": "nowhere"})
    s.json("POST", "/generate", {"templateId": "nowhere"})
    s.json("GET", f"/generate/status/{sync['jobId']}", note="synchronous export")
    s.json("GET", "/generate/status/..")
    s.json("GET", "/generate/status/20250101-000000-00000000")
    s.json("GET", "/api/history")
    for job in (started["jobId"], started2["jobId"], sync["jobId"]):
        s.exchange("GET", f"/outputs/{job}/other.xlsx")
    s.json("GET", f"/outputs/{sync['jobId']}")
    s.json("GET", "/outputs/20250101-000000-00000000/x.xlsx")

    s.json("POST", "/api/users", {"username": "bob", "password": "bob password 12345", "role": "operator"})
    s.json("POST", "/api/users", {"username": "bob", "password": "bob password 12345"}, note="taken")
    s.json("GET", "/api/users")
    s.json("POST", "/api/users/bob/password", {"password": "bob password 67890"})
    s.json("POST", "/api/users/bob/disable")
    s.json("POST", "/login", {"username": "bob", "password": "bob password 67890"}, cookie="", note="disabled")
    s.json("POST", "/api/users/bob/enable")
    _, h, _ = s.json("POST", "/login", {"username": "bob", "password": "bob password 67890"}, cookie="")
    bob = re.match(r"customs_session=([^;]*)", h["set-cookie"]).group(1)
    s.json("GET", "/api/users", cookie=bob, note="as an operator")
    _, h, _ = s.json("POST", "/account/password", {"currentPassword": "bob password 67890",
                                                   "newPassword": "bob password abcde"}, cookie=bob)
    bob = re.match(r"customs_session=([^;]*)", h["set-cookie"]).group(1)
    s.json("POST", "/account/password", {"currentPassword": "wrong", "newPassword": "bob password fghij"},
           cookie=bob, note="wrong current password")
    s.json("POST", "/logout", cookie=bob)

    s.exchange("PUT", "/")
    s.json("GET", "/api/status/")
    s.exchange("GET", "/")
    s.json("POST", "/config/data-dir", {"dataDir": s.data2})
    s.json("GET", "/api/source", note="new data directory")
    s.json("GET", "/api/history", note="new data directory")
    s.json("POST", "/logout")


def snapshot(s, key):
    """Every stored file, normalized, in the order of its normalized path."""
    entries = []
    roots = [("config", os.path.dirname(s.config_file)), ("data", s.data), ("data2", s.data2)]
    for label, root in roots:
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                rel = label + "/" + os.path.relpath(path, root)
                blob = open(path, "rb").read()
                if name.endswith(".enc"):
                    header, plain = decrypt_container(blob, key)
                    body = "header " + s.norm.text(header) + "\n" + workbook_summary(plain, s.norm)
                else:
                    body = s.norm.text(blob.decode("utf-8"))
                mode = oct(os.stat(path).st_mode & 0o777)
                entries.append((s.norm.text(rel), f"=== {s.norm.text(rel)} ({mode})\n{body}"))
    return "\n".join(text for _, text in sorted(entries))


def canonical_listing_order(transcript):
    """Library entries stored in the same second are listed by their random ids; order those
    by their numbered identifiers instead, so the recording does not depend on chance."""
    def fix(text):
        try:
            head, _, body = text.rpartition("\n")
            data = json.loads(body)
        except ValueError:
            return text
        def walk(v):
            if isinstance(v, dict):
                for k in list(v):
                    if k in ("items", "merge", "record", "purchase") and isinstance(v[k], list) and \
                            all(isinstance(i, dict) and "fileId" in i for i in v[k]):
                        v[k] = sorted(v[k], key=lambda i: (i.get("uploadedAt", ""), int(i["fileId"][3:-1])),
                                      reverse=True)
                    walk(v[k])
        walk(data)
        return head + "\n" + json.dumps(data, ensure_ascii=False, separators=(", ", ": "))
    return [fix(t) for t in transcript]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    record = "--record" in sys.argv
    build = args[0] if args else os.path.join(ROOT, "build")
    with tempfile.TemporaryDirectory(prefix="tarnwick-golden-") as work:
        norm = Normalizer(work)
        port = free_port()
        config_file = os.path.join(work, "config", "host-config.json")
        env = {k: v for k, v in os.environ.items() if k not in ("PORT", "HOST", "TARNWICK_MAX_UPLOAD_MB")}
        env.update(TARNWICK_PORT=str(port), TARNWICK_HOST="127.0.0.1", CUSTOMS_CONFIG_FILE=config_file,
                   PROGRAMDATA=os.path.join(work, "programdata"), TZ="UTC")
        proc = subprocess.Popen([os.path.join(build, "bin", "tarnwick")], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            s = Session(port, norm)
            s.data = os.path.join(work, "data")
            s.data2 = os.path.join(work, "data2")
            s.config_file = config_file
            run_session(s)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        key = base64.urlsafe_b64decode(json.load(open(config_file, encoding="utf-8"))["fileMasterKey"])
        produced = {"answers.txt": "\n\n".join(canonical_listing_order(s.transcript)) + "\n",
                    "files.txt": snapshot(s, key) + "\n"}

    failed = False
    for name, text in produced.items():
        path = os.path.join(EXPECTED, name)
        if record:
            os.makedirs(EXPECTED, exist_ok=True)
            open(path, "w", encoding="utf-8").write(text)
            print(f"recorded {path}")
            continue
        want = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
        if want != text:
            failed = True
            sys.stdout.writelines(difflib.unified_diff(want.splitlines(True), text.splitlines(True),
                                                       f"expected/{name}", f"this run/{name}"))
    if not record:
        print("FAILED: differs from the recording (re-record with --record if intended)" if failed else "PASSED")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
