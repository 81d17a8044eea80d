#!/usr/bin/env python3
"""Side-by-side timings for scripts/bench.sh: the tool against the openssl
pipeline (back to back, and after an untimed idle pause before every run of
either side, as between the steps of a build), its peak memory, openssl speed
and CPython's pow, alternating, medians and ratios; then the private-key
operation's time against its inputs (kivo_bench_ct).
   bench/compare.py WORK ROUNDS BUILD_DIR
KIVO_BENCH_PAUSE_ROUNDS=n sets the rounds of the pause mode (default ROUNDS);
KIVO_BENCH_WHOLE_ONLY=1 stops after the whole runs and the peak memory."""
import json, os, statistics, subprocess, sys, time

work, rounds, build = sys.argv[1], int(sys.argv[2]), sys.argv[3]
tool = os.path.abspath(os.path.join(build, "KivoImgSignEnTool"))
bench = os.path.abspath(os.path.join(build, "bench", "kivo_bench"))
key = os.path.join(work, "key.pem")
cfg = os.path.join(work, "kivo.cfg")
rows = []

def key_field(text, name):
    """The hexadecimal block under "name:" in `openssl rsa -text`, as 512 digits."""
    lines = text.splitlines()
    start = lines.index(name + ":") + 1
    digits = ""
    for line in lines[start:]:
        if not line.startswith(" "):
            break
        digits += line.strip().replace(":", "")
    return "%0512x" % int(digits, 16)

# The option-2 configuration of this run's key.
text = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-text"], capture_output=True, text=True,
                      check=True).stdout
with open(cfg, "w") as f:
    f.write("IMG_VER = 0x0102\nPROT_OPTION = 0x02\nAUTH_PARAM_N = 0x%s\nAUTH_PARAM_D = 0x%s\n"
            % (key_field(text, "modulus"), key_field(text, "privateExponent")))
os.chmod(cfg, 0o600)

# The idle pause before each run of the pause mode, in seconds.
PAUSE_S = 2.0
pause_rounds = int(os.environ.get("KIVO_BENCH_PAUSE_ROUNDS", str(rounds)))

def run(cmd, fresh=(), outputs=(), pause=0.0):
    """Wall time in seconds of one command; with fresh, its outputs are
    removed first, and then the machine left idle for pause seconds (both
    outside the time)."""
    if fresh:
        for name in outputs:
            try:
                os.remove(os.path.join(work, name))
            except FileNotFoundError:
                pass
    if pause:
        time.sleep(pause)
    start = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, cwd=work)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("failed (%d): %s" % (p.returncode, " ".join(cmd)))
    return elapsed

def peak_kib(cmd):
    """Peak resident memory of one command in KiB, through GNU time (a small
    parent, so that nothing of this script's own memory is counted)."""
    if not os.path.exists("/usr/bin/time"):
        return None
    out = os.path.join(work, "peak.txt")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + cmd, stdout=subprocess.DEVNULL, cwd=work, check=True)
    return int(open(out).read().split()[-1])

def alternate(a, b, n=None):
    """Runs a and b in turn, n (default rounds) times each after one warm-up;
    returns the medians of both."""
    a(); b()
    ra, rb = [], []
    for _ in range(rounds if n is None else n):
        ra.append(a()); rb.append(b())
    return statistics.median(ra), statistics.median(rb)

# Whole option-2 runs. The images are plain raw images whose size is a
# multiple of the alignment, so the openssl pipeline signs exactly the padded
# image the tool signs and both make the same two files.
TARGET = 0.7
MODES = (("back to back", 0.0, rounds), ("after a %g s pause" % PAUSE_S, PAUSE_S, pause_rounds))

def make_image(mib):
    img = os.path.join(work, "in%d.img" % mib)
    with open(img, "wb") as f:
        f.write(bytes(8))
        for i in range(mib):
            f.write(os.urandom(1024 * 1024 - (8 if i == 0 else 0)))
    return img

def tool_cmd(img):
    return ["sh", "-c", 'exec "$0" "$@"', tool, cfg, img, "out.img", "out.sig"]  # a shell, as the pipeline has

def ref_cmd(img):
    return ["sh", "-c",
            "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
            "-sigopt rsa_mgf1_md:sha256 -sign \"$0\" -out ref.sig \"$1\" && cat \"$1\" ref.sig > ref.img",
            key, img]

def verify_tool_sig(img):
    """The tool's signature must verify with openssl: a fast wrong answer is no answer."""
    subprocess.run(["openssl", "rsa", "-in", key, "-pubout", "-out", "pub.pem"], cwd=work, check=True,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                    "rsa_pss_saltlen:32", "-sigopt", "rsa_mgf1_md:sha256", "-verify", "pub.pem",
                    "-signature", "out.sig", img], cwd=work, check=True, stdout=subprocess.DEVNULL)

for mib in (1, 64, 256):
    img = make_image(mib)
    for mode, pause, n in MODES:
        for fresh in (True, False):
            t, r = alternate(lambda: run(tool_cmd(img), fresh, ("out.img", "out.sig"), pause),
                             lambda: run(ref_cmd(img), fresh, ("ref.img", "ref.sig"), pause), n)
            rows.append(("whole option-2 run, %d MiB, outputs %s, %s" % (mib, "fresh" if fresh else "overwritten", mode),
                         "%.4f s" % t, "%.4f s" % r, t / r, "<= %.2fx" % TARGET, t / r <= TARGET))
    verify_tool_sig(img)
    os.remove(img)

# Peak memory: it must not grow with the image.
PEAK_LIMIT_KIB = 12 * 1024
for mib in (256, 1024):
    img = make_image(mib)
    peak = peak_kib([tool, cfg, img, "out.img", "out.sig"])
    ref_peak = peak_kib(ref_cmd(img))
    verify_tool_sig(img)
    os.remove(img)
    if peak is not None:
        rows.append(("peak memory, %d MiB image" % mib, "%.1f MiB" % (peak / 1024),
                     "openssl pipeline: %.1f MiB" % (ref_peak / 1024), peak / ref_peak, "<= 12 MiB",
                     peak <= PEAK_LIMIT_KIB))

rows_only = bool(os.environ.get("KIVO_BENCH_WHOLE_ONLY"))

def gbench(name):
    """(real time in its unit, bytes per second or None) of one benchmark, or None if skipped."""
    out = subprocess.run([bench, "--benchmark_filter=^%s$" % name, "--benchmark_format=json",
                          "--benchmark_min_time=0.3"], capture_output=True, text=True, check=True).stdout
    b = json.loads(out)["benchmarks"][0]
    if b.get("error_occurred"):
        return None
    return b["real_time"], b.get("bytes_per_second")

def openssl_sha256():
    out = subprocess.run(["openssl", "speed", "-evp", "sha256", "-bytes", "16384", "-seconds", "1"],
                         capture_output=True, text=True, check=True).stdout
    line = [l for l in out.splitlines() if l.startswith("sha256")][-1]
    return float(line.split()[-1].rstrip("k")) * 1000.0

def print_rows():
    print("| work | the tool | reference | ratio | target | reached |")
    print("|---|---|---|---|---|---|")
    for name, a, b, ratio, target, ok in rows:
        print("| %s | %s | %s | %s | %s | %s |" % (name, a, b, "" if ratio is None else "%.2fx" % ratio, target,
                                                   "yes" if ok else "no"))

if rows_only:
    print_rows()
    sys.exit(0)

fast_sha = "BM_Sha256/path:1/bytes:16384" if gbench("BM_Sha256/path:1/bytes:16384") else "BM_Sha256/path:0/bytes:16384"
ours, ref = [], []
for _ in range(max(3, rounds // 2)):
    ours.append(gbench(fast_sha)[1]); ref.append(openssl_sha256())
t, r = statistics.median(ours), statistics.median(ref)
rows.append(("SHA-256, 16 KiB blocks", "%.0f MB/s" % (t / 1e6), "%.0f MB/s" % (r / 1e6), t / r, ">= 0.95x", t / r >= 0.95))

# The private-key operation: rsa_exptmod on the path the tool takes, and
# CPython's pow on this run's key.
fast_rsa = "BM_RsaExptmod2048/path:1" if gbench("BM_RsaExptmod2048/path:1") else "BM_RsaExptmod2048/path:0"
vals = {}
for line in open(cfg):
    parts = line.split()
    if len(parts) == 3 and parts[1] == "=":
        vals[parts[0]] = int(parts[2], 16)
py = ("import timeit; n=%d; d=%d; m=n//3\n"
      "print(min(timeit.repeat(lambda: pow(m, d, n), number=5, repeat=3)) / 5 * 1000)"
      % (vals["AUTH_PARAM_N"], vals["AUTH_PARAM_D"]))
ours, ref = [], []
for _ in range(max(3, rounds // 2)):
    ours.append(gbench(fast_rsa)[0])
    ref.append(float(subprocess.run([sys.executable, "-c", py], capture_output=True, text=True, check=True).stdout))
t, r = statistics.median(ours), statistics.median(ref)
rows.append(("RSA-2048 private-key operation", "%.1f ms" % t, "CPython pow: %.1f ms" % r, t / r, "<= 0.35x", t / r <= 0.35))

# Time against the inputs: kivo_bench_ct interleaves its own measurements.
ct = os.path.abspath(os.path.join(build, "bench", "kivo_bench_ct"))
for path_args in ([], ["portable"]):
    out = subprocess.run([ct, str(40 * rounds)] + path_args, capture_output=True, text=True, check=True).stdout
    got = dict(line.rsplit(":", 1) for line in out.splitlines() if ":" in line)
    label = got["kernel path"].strip()
    ratio = float(got["ratio many/few"])
    rows.append(("private-key op, 1792 / 256 set bits (%s)" % label, "t = %s" % got["welch t many vs few"].strip(),
                 "", ratio, "1.00 +- 0.03", abs(ratio - 1.0) <= 0.03))
    t_fr = float(got["welch t fixed vs random"])
    rows.append(("private-key op, fixed vs random messages (%s)" % label, "|t| = %.2f" % abs(t_fr), "", None,
                 "|t| < 5", abs(t_fr) < 5.0))

print_rows()
