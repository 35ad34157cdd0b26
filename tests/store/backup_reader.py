#!/usr/bin/python3
"""An independent reader of Tarnwick backups, written from docs/backup-format.md alone.

Usage: backup_reader.py BACKUP PASSPHRASE OUTDIR

Checks the whole backup, writes the configuration to OUTDIR/config and every file to
OUTDIR/files/<path>, and prints the manifest as JSON. Exits 2 for a wrong passphrase and 3 for a
damaged file.
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

MAGIC = b"TWBKUP1\n"
RESERVED = set('<>:"/\\|?*')
DEVICES = {"CON", "PRN", "AUX", "NUL"} | {f"{p}{d}" for p in ("COM", "LPT") for d in "123456789"}


class Damaged(Exception):
    pass


def exact(f, n):
    data = f.read(n)
    if len(data) != n:
        raise Damaged("file ends early")
    return data


def path_ok(path):
    if not path or len(path.encode()) > 1024:
        return False
    for name in path.split("/"):
        if name in ("", ".", "..") or name[-1] in ". ":
            return False
        if any(c in RESERVED or ord(c) < 0x20 for c in name):
            return False
        if name.split(".")[0].rstrip(" ").upper() in DEVICES:
            return False
    return True


class Plaintext:
    """The joined plaintext of the chunks, decrypted one chunk at a time."""

    def __init__(self, f, key, digest, chunk_size):
        self.f, self.aead, self.digest, self.chunk_size = f, AESGCM(key), digest, chunk_size
        self.index, self.last, self.buf = 0, False, b""

    def _load(self):
        if self.last:
            raise Damaged("records continue after the last chunk")
        (word,) = struct.unpack(">I", exact(self.f, 4))
        last, n = word >> 31, word & 0x7FFFFFFF
        if n > self.chunk_size:
            raise Damaged("chunk too long")
        sealed = exact(self.f, n + 16)
        nonce = struct.pack(">QI", self.index, last)
        aad = self.digest + struct.pack(">QB", self.index, last)
        try:
            self.buf += self.aead.decrypt(nonce, sealed, aad)
        except InvalidTag:
            raise Damaged(f"chunk {self.index} does not verify")
        self.index += 1
        self.last = bool(last)

    def read(self, n):
        while len(self.buf) < n:
            self._load()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def at_end(self):
        return self.last and not self.buf and self.f.read(1) == b""


def read_backup(path, passphrase, outdir):
    with open(path, "rb") as f:
        prefix = exact(f, 12)
        if prefix[:8] != MAGIC:
            raise Damaged("not a backup")
        (n,) = struct.unpack(">I", prefix[8:])
        header_bytes = exact(f, n)
        digest = hashlib.sha256(prefix + header_bytes).digest()
        if exact(f, 32) != digest:
            raise Damaged("header digest")
        header = json.loads(header_bytes.decode("utf-8"))
        kdf = header["kdf"]
        if (header["format"], header["version"], kdf["name"], header["cipher"]) != (
                "tarnwick-backup", 1, "PBKDF2-HMAC-SHA256", "AES-256-GCM"):
            raise Damaged("unknown format")
        if kdf["iterations"] < 600000 or not 1 <= header["chunkSize"] <= 1048576:
            raise Damaged("parameters out of range")

        key = PBKDF2HMAC(hashes.SHA256(), 32, base64.urlsafe_b64decode(kdf["salt"]),
                         kdf["iterations"]).derive(passphrase.encode("utf-8"))
        check = hmac.new(key, b"tarnwick-backup key check", hashlib.sha256).digest()
        if not hmac.compare_digest(check, base64.urlsafe_b64decode(header["keyCheck"])):
            return None
        file_key = hmac.new(key, b"tarnwick-backup file key" + base64.urlsafe_b64decode(header["fileSalt"]),
                            hashlib.sha256).digest()

        plain = Plaintext(f, file_key, digest, header["chunkSize"])
        if plain.read(1) != b"C":
            raise Damaged("no configuration record")
        (size,) = struct.unpack(">Q", plain.read(8))
        config = plain.read(size)
        with open(os.path.join(outdir, "config"), "wb") as out:
            out.write(config)
        files = []
        while True:
            kind = plain.read(1)
            if kind == b"M":
                (size,) = struct.unpack(">I", plain.read(4))
                manifest = json.loads(plain.read(size).decode("utf-8"))
                break
            if kind != b"F":
                raise Damaged("unknown record")
            (p,) = struct.unpack(">H", plain.read(2))
            name = plain.read(p).decode("utf-8")
            if not path_ok(name) or any(e["path"] == name for e in files):
                raise Damaged(f"path refused: {name!r}")
            (size,) = struct.unpack(">Q", plain.read(8))
            target = os.path.join(outdir, "files", *name.split("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            h = hashlib.sha256()
            with open(target, "wb") as out:
                left = size
                while left:
                    piece = plain.read(min(left, 1 << 20))
                    h.update(piece)
                    out.write(piece)
                    left -= len(piece)
            files.append({"path": name, "size": size, "sha256": h.hexdigest()})
        if not plain.at_end():
            raise Damaged("bytes after the manifest or after the last chunk")

    if manifest["config"] != {"size": len(config), "sha256": hashlib.sha256(config).hexdigest()}:
        raise Damaged("configuration does not match the manifest")
    if [{k: e[k] for k in ("path", "size", "sha256")} for e in manifest["files"]] != files:
        raise Damaged("files do not match the manifest")
    manifest["createdAt"] = header["createdAt"]
    return manifest


def main():
    backup, passphrase, outdir = sys.argv[1:4]
    try:
        manifest = read_backup(backup, passphrase, outdir)
    except (Damaged, KeyError, ValueError, struct.error) as e:
        print(f"damaged: {e}", file=sys.stderr)
        return 3
    if manifest is None:
        print("wrong passphrase", file=sys.stderr)
        return 2
    print(json.dumps(manifest, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
