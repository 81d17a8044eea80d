#!/usr/bin/env python3
"""A batch of option-2 signings: kivoimg sign --manifest against xargs -P
running the openssl pipeline (openssl dgst ... -sign, then cat) once per
image, and against the same followed by sync (kivoimg syncs every output
before it puts it in place), at -j1, -j4 and -j16, for 100 images of 16 MiB
and 1000 of 1 MiB. The three sides alternate, every run with fresh outputs
(removed outside the time); medians, ratios, and kivoimg's peak memory.

    python3 bench/batch_compare.py WORKDIR KIVOIMG   (KIVO_BENCH_ROUNDS=n, default 5)

WORKDIR gets the key (made with openssl genrsa when key.pem is missing), the
images, the manifest and the outputs. sync flushes the whole machine's
dirty data, other users' included: on a shared machine that side is noisy.
"""
import json, os, shutil, statistics, subprocess, sys, time

work, kivoimg = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
rounds = int(os.environ.get("KIVO_BENCH_ROUNDS", "5"))
# KIVO_BENCH_SHAPES=COUNTxMIB,... for other batches (a quick look: 10x1).
SHAPES = tuple(tuple(int(v) for v in shape.split("x"))
               for shape in os.environ.get("KIVO_BENCH_SHAPES", "100x16,1000x1").split(","))
JOBS = (1, 4, 16)
TARGET = 1.0                 # of the xargs pipeline followed by sync
PEAK_LIMIT_KIB = 64 * 1024   # kivoimg at -j16, any batch

key = os.path.join(work, "key.pem")
if not os.path.exists(key):
    subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, stderr=subprocess.DEVNULL)

PIPELINE = ("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
            "-sigopt rsa_mgf1_md:sha256 -sign key.pem -out \"x/$0.sig\" \"$0\" && cat \"$0\" \"x/$0.sig\" > \"x/$0.out\"")

def make_batch(count, mib):
    """count distinct images of mib MiB in WORKDIR/img, and the manifest."""
    img_dir = os.path.join(work, "img")
    shutil.rmtree(img_dir, ignore_errors=True)
    os.makedirs(img_dir)
    entries = []
    for i in range(count):
        name = "img/i%04d.img" % i
        with open(os.path.join(work, name), "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        entries.append({"image": name, "out": "k/o%04d.img" % i, "sig": "k/s%04d.sig" % i})
    with open(os.path.join(work, "list.json"), "w") as f:
        json.dump({"key": "key.pem", "images": entries}, f)
    with open(os.path.join(work, "names.txt"), "w") as f:
        f.write("".join(e["image"] + "\n" for e in entries))

def fresh_outputs():
    for d in ("k", "x"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)
    os.makedirs(os.path.join(work, "k"))
    os.makedirs(os.path.join(work, "x", "img"))

def timed(cmd):
    fresh_outputs()
    start = time.perf_counter()
    p = subprocess.run(cmd, cwd=work, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("failed (%d): %s" % (p.returncode, " ".join(cmd)))
    return elapsed

def kivoimg_cmd(j):
    return [kivoimg, "sign", "--manifest", "list.json", "-j", str(j)]

def xargs_cmd(j, then_sync):
    line = "xargs -P %d -n 1 sh -c %s < names.txt" % (j, sh_quote(PIPELINE))
    return ["sh", "-c", line + (" && sync" if then_sync else "")]

def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"

def peak_kib(cmd):
    if not os.path.exists("/usr/bin/time"):
        return None
    fresh_outputs()
    out = os.path.join(work, "peak.txt")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + cmd, cwd=work, stdout=subprocess.DEVNULL, check=True)
    return int(open(out).read().split()[-1])

print("machine: %d cores, load %s; %d rounds, alternating; medians"
      % (os.cpu_count(), open("/proc/loadavg").read().split()[:3], rounds))
print("| batch | -j | kivoimg | xargs + openssl + cat | same + sync | ratio | ratio to + sync | target | reached |")
print("|---|---|---|---|---|---|---|---|---|")
for count, mib in SHAPES:
    make_batch(count, mib)
    sides = {}
    for j in JOBS:
        sides[j] = (lambda j=j: timed(kivoimg_cmd(j)), lambda j=j: timed(xargs_cmd(j, False)),
                    lambda j=j: timed(xargs_cmd(j, True)))
        for side in sides[j]:
            side()   # warm-up: the images in the page cache
    times = {j: ([], [], []) for j in JOBS}
    for _ in range(rounds):
        for j in JOBS:
            for k, side in enumerate(sides[j]):
                times[j][k].append(side())
    for j in JOBS:
        k, x, xs = (statistics.median(t) for t in times[j])
        print("| %d x %d MiB | %d | %.3f s | %.3f s | %.3f s | %.2fx | %.2fx | <= %.1fx | %s |"
              % (count, mib, j, k, x, xs, k / x, k / xs, TARGET, "yes" if k / xs <= TARGET else "no"))
    peak = peak_kib(kivoimg_cmd(16))
    if peak is not None:
        print("| %d x %d MiB | 16 | peak %.1f MiB | | | | | <= 64 MiB | %s |"
              % (count, mib, peak / 1024, "yes" if peak <= PEAK_LIMIT_KIB else "no"))
shutil.rmtree(os.path.join(work, "img"), ignore_errors=True)
fresh_outputs()
