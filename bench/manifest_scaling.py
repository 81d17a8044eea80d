#!/usr/bin/env python3
"""kivoimg sign --manifest at several thread counts, alternating, medians.

    python3 bench/manifest_scaling.py WORKDIR KIVOIMG   (scripts/bench_manifest.sh runs it)

WORKDIR holds key.pem; the images, the manifest and the outputs go there.
"""
import json, os, statistics, subprocess, sys, time

work, kivoimg = sys.argv[1], os.path.abspath(sys.argv[2])
rounds = int(os.environ.get("KIVO_BENCH_ROUNDS", "5"))
images = int(os.environ.get("KIVO_BENCH_IMAGES", "100"))
mib = int(os.environ.get("KIVO_BENCH_MIB", "16"))
jobs = [1, 4, 16]

# Distinct images: 16 MiB of random bytes each, in 1 MiB pieces.
entries = []
for i in range(images):
    name = "i%03d.img" % i
    with open(os.path.join(work, name), "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    entries.append({"image": name, "out": "o%03d.img" % i, "sig": "s%03d.sig" % i})
with open(os.path.join(work, "list.json"), "w") as f:
    json.dump({"key": "key.pem", "images": entries}, f)

def outputs():
    return [os.path.join(work, e[k]) for e in entries for k in ("out", "sig")]

def run(j):
    """Wall time of one run at -j j; the outputs are removed after it."""
    start = time.perf_counter()
    p = subprocess.run([kivoimg, "sign", "--manifest", "list.json", "-j", str(j)], cwd=work,
                       stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("kivoimg failed (%d) at -j %d" % (p.returncode, j))
    for path in outputs():
        os.remove(path)
    return elapsed

print("%d images of %d MiB, %d rounds, alternating; medians" % (images, mib, rounds))
run(1)   # warm-up: the images in the page cache
times = {j: [] for j in jobs}
for _ in range(rounds):
    for j in jobs:
        times[j].append(run(j))
base = statistics.median(times[1])
print("| -j | time | images/s | speed-up over -j1 |")
print("|---|---|---|---|")
for j in jobs:
    m = statistics.median(times[j])
    print("| %d | %.2f s | %.0f | %.2f× |" % (j, m, images / m, base / m))
