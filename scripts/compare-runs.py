#!/usr/bin/env python3
"""Run the same commands with two builds of kivoimg and KivoImgSignEnTool and
compare what they print and write, for a change that must not alter either.

    scripts/compare-runs.py OLD_BUILD_DIR NEW_BUILD_DIR [--key KEY.pem]

Each command runs in a fresh directory holding the shipped example files (and
KEY.pem as key.pem, else the demo key); the exit status, standard output,
standard error and every file left in the directory are compared. What is
random from run to run is masked on both sides first: signatures (hex runs of
512 digits, the last 256 bytes of signed images and signature files) and the
numbers of a freshly made key. Prints one table row per command and exits 1
when a row differs.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "examples")

MANIFEST = ('{"key": "key.pem", "images": [{"image": "example.img", "out": "m1.bin", "sig": "m1.sig"}, '
            '{"image": "b.img", "out": "m2.bin", "sig": "m2.sig"}]}')

# (label, shell words after the program; K = kivoimg, T = KivoImgSignEnTool,
#  setup shell line run first in the directory with the same build)
COMMANDS = [
    ("main usage", "K --help", ""),
    ("no arguments", "K", ""),
    ("version", "K --version", ""),
    ("sign usage", "K sign --help", ""),
    ("verify usage --json", "K verify --help --json", ""),
    ("unknown subcommand", "K frobnicate", ""),
    ("mistyped subcommand", "K sing --key key.pem", ""),
    ("mistyped option", "K digest --pading p.img example.img", ""),
    ("unknown option --json", "K verify --nope --json", ""),
    ("info", "K info example.img", ""),
    ("info --json", "K info --json example.img", ""),
    ("info --key", "K info example.img --key demo_key.pub.pem", ""),
    ("digest", "K digest example.img", ""),
    ("digest --json", "K digest --json example.img", ""),
    ("digest --padded", "K digest example.img --padded p.img", ""),
    ("digest --padded - --json", "K digest --json example.img --padded -", ""),
    ("key-config", "K key-config --key key.pem -o k.cfg", ""),
    ("key-config --json", "K key-config --json --key key.pem -o k.cfg", ""),
    ("key-config exists", "K key-config --key key.pem -o k.cfg", "K key-config --key key.pem -o k.cfg"),
    ("pubkey pem", "K pubkey --key key.pem", ""),
    ("pubkey modulus", "K pubkey --key key.pem --format modulus", ""),
    ("pubkey c", "K pubkey --key key.pem --format c --name kivo_key", ""),
    ("pubkey json", "K pubkey --key key.pem --json", ""),
    ("pubkey -o", "K pubkey --key key.pem -o pub.pem", ""),
    ("sign", "K sign --key key.pem example.img o.bin o.sig", ""),
    ("sign --json", "K sign --json --key key.pem example.img o.bin o.sig", ""),
    ("sign with a configuration", "K sign --key kivo_img_prot.cfg example.img o.bin o.sig", ""),
    ("verify signed", "K verify --key demo_key.pub.pem o.bin",
     "K sign --key demo_key.pem example.img o.bin o.sig"),
    ("verify --json", "K verify --json --key demo_key.pub.pem example.img o.sig",
     "K sign --key demo_key.pem example.img o.bin o.sig"),
    ("verify with another key", "K verify --key other.pub.pem example.img o.sig",
     "K sign --key demo_key.pem example.img o.bin o.sig"),
    ("attach", "K attach --key demo_key.pub.pem example.img g.sig a.bin a.sig",
     "K sign --key demo_key.pem example.img o.bin g.sig"),
    ("attach --json", "K attach --json --key demo_key.pub.pem example.img g.sig a.bin a.sig",
     "K sign --key demo_key.pem example.img o.bin g.sig"),
    ("manifest", "K sign --manifest list.json -j 2", "echo '%s' > list.json; cp example.img b.img" % MANIFEST),
    ("manifest --json", "K sign --json --manifest list.json -j 2",
     "echo '%s' > list.json; cp example.img b.img" % MANIFEST),
    ("manifest ./list.json --json", "K sign --json --manifest ./list.json",
     "echo '%s' > list.json; cp example.img b.img" % MANIFEST),
    ("keygen", "K keygen -o n", ""),
    ("keygen --json", "K keygen --json -o n", ""),
    ("output is the image", "K sign --key key.pem example.img example.img o.sig", ""),
    ("output named twice", "K sign --key key.pem example.img o.bin o.bin", ""),
    ("output and ./output", "K sign --key key.pem example.img o.bin ./o.bin", ""),
    ("output and d/../output", "K sign --key key.pem example.img y.img d/../y.img", "mkdir d"),
    ("output and a dangling link to it", "K sign --key key.pem example.img z.img zl", "ln -s ./z.img zl"),
    ("output to /dev/null", "K sign --key key.pem example.img /dev/null o.sig", ""),
    ("secret into a FIFO", "timeout 20 $K key-config --key key.pem -o ff --force", "mkfifo ff"),
    ("--json, output /dev/stdout", "K sign --json --key key.pem example.img /dev/stdout o.sig", ""),
    ("missing key", "K sign --key nokey.pem example.img o.bin o.sig", ""),
    ("tool option 2", "T kivo_img_prot.cfg example.img t.bin t.sig", ""),
    ("tool plain", "T kivo_img_prot_plain.cfg example.img t.bin t.sig", ""),
    ("tool output is the image", "T kivo_img_prot.cfg example.img example.img t.sig", ""),
]

SIG_HEX = re.compile(r"[0-9a-f]{512}")
SIGNED_FILES = re.compile(r"(\.bin|\.sig|\.img)$")


def masked_text(text, fresh_key):
    text = SIG_HEX.sub("<signature>", text)
    if fresh_key:
        text = re.sub(r"[0-9a-f]{64}", "<fingerprint>", text)
    return text


def file_digest(path, name, fresh_key):
    with open(path, "rb") as f:
        data = f.read()
    if fresh_key:
        return "<fresh key file>"
    if SIGNED_FILES.search(name) and len(data) >= 256 and name not in ("example.img", "b.img"):
        # The signature is random: its length counts, not its bytes.
        data = data[:-256] + b"S" * 256
    return hashlib.sha256(data).hexdigest()[:16]


def shown(value, limit=400):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "... (%d characters)" % len(text)


OTHER_KEY = []   # another public key, made once for both builds


def other_key():
    if not OTHER_KEY:
        d = tempfile.mkdtemp(prefix="kivo-compare-key-")
        subprocess.run("openssl genrsa -out o.pem 2048 2>/dev/null && openssl pkey -in o.pem -pubout -out "
                       "other.pub.pem", shell=True, cwd=d, check=True)
        OTHER_KEY.append(os.path.join(d, "other.pub.pem"))
    return OTHER_KEY[0]


def run_one(build, words, setup, key):
    work = tempfile.mkdtemp(prefix="kivo-compare-")
    for name in os.listdir(EXAMPLES):
        shutil.copy(os.path.join(EXAMPLES, name), work)
    shutil.copy(key, os.path.join(work, "key.pem"))
    shutil.copy(other_key(), work)
    env = dict(os.environ, K=os.path.join(build, "kivoimg"), T=os.path.join(build, "KivoImgSignEnTool"))

    def sh(line):
        line = re.sub(r"(^|; )K( |$)", r"\1$K\2", line)
        line = re.sub(r"^T ", "$T ", line)
        return subprocess.run(["sh", "-c", line], cwd=work, env=env, capture_output=True, timeout=120)

    if setup:
        sh(setup)
    before = set(os.listdir(work))
    r = sh(words)
    fresh = words.startswith("K keygen")
    files = {}
    for name in sorted(os.listdir(work)):
        path = os.path.join(work, name)
        if os.path.islink(path):
            files[name] = "link:" + os.readlink(path)
        elif os.path.isfile(path):
            files[name] = file_digest(path, name, fresh)
        elif name not in before:
            files[name] = "other"
    shutil.rmtree(work)
    out = masked_text(r.stdout.decode("utf-8", "replace"), fresh)
    err = masked_text(r.stderr.decode("utf-8", "replace"), fresh)
    return r.returncode, out, err, files


def main():
    args = sys.argv[1:]
    key = os.path.join(EXAMPLES, "demo_key.pem")
    if "--key" in args:
        i = args.index("--key")
        key = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    old_build, new_build = (os.path.abspath(a) for a in args)
    differs = 0
    print("| command | exit old/new | stdout | stderr | files |")
    print("|---|---|---|---|---|")
    details = []
    for label, words, setup in COMMANDS:
        o = run_one(old_build, words, setup, key)
        n = run_one(new_build, words, setup, key)
        cells = ["same" if o[i] == n[i] else "DIFFERS" for i in (1, 2, 3)]
        if "DIFFERS" in cells or o[0] != n[0]:
            differs += 1
            details.append((label, o, n))
        print("| %s | %d/%d | %s |" % (label, o[0], n[0], " | ".join(cells)))
    for label, o, n in details:
        print("\n### %s" % label)
        for i, what in ((1, "stdout"), (2, "stderr"), (3, "files")):
            if o[i] != n[i]:
                print("%s old: %s\n%s new: %s" % (what, shown(o[i]), what, shown(n[i])))
    sys.exit(1 if differs else 0)


if __name__ == "__main__":
    main()
