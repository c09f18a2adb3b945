#!/usr/bin/env python3
"""A bounded, coverage-guided mutation fuzzer of our own for embed-driver's
reader and writer of firmware images (Python has no libFuzzer).

  embed_driver_fuzz.py [-runs=N] [-max_total_time=S] [-artifact_prefix=DIR/] [CORPUS_DIR...]
  embed_driver_fuzz.py -write_seeds=DIR

Every input is an image; the driver file is fixed. A finding is any exception
other than the tool's own ImageError, or an accepted image whose output breaks
what embed-driver promises (same length, exactly one copy of the driver in a
DXE volume a second reading finds, nothing changed by a second run). Every
500th rejected input also goes through the command itself, which must exit 1
with an error line and leave no output file. New inputs that reach new lines
of the tool join the first corpus directory's working set (in memory). The
final lines follow libFuzzer's, so tools/fuzz.sh reads them alike."""

import os
import random
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from pi.embed import embed  # noqa: E402
from pi.formats import ImageError, sum16  # noqa: E402
from pi.volume import read_image  # noqa: E402
from pi.embed import choose_dxe_volume  # noqa: E402
import volume_builder as vb  # noqa: E402

TOOL_DIR = os.path.join(ROOT, "tools", "pi")
DRIVER = vb.our_driver(b"fuzzed")
MAX_INPUT = 1 << 16
TIMEOUT_SECONDS = 10


class Timeout(Exception):
    pass


def on_alarm(signum, frame):
    raise Timeout("one input ran longer than %d s" % TIMEOUT_SECONDS)


class Coverage:
    def __init__(self):
        self.lines = set()
        self.current = set()

    def _local(self, frame, event, arg):
        if event == "line":
            self.current.add((frame.f_code.co_filename, frame.f_lineno))
        return self._local

    def _global(self, frame, event, arg):
        return self._local if frame.f_code.co_filename.startswith(TOOL_DIR) else None

    def run(self, function, *args):
        self.current = set()
        sys.settrace(self._global)
        try:
            return function(*args)
        finally:
            sys.settrace(None)

    def grew(self):
        new = self.current - self.lines
        self.lines |= self.current
        return bool(new)


def fix_checksums(data):
    """Makes a mutated image's volume headers sum to zero again, so mutations
    get past the first check."""
    out = bytearray(data)
    pos = out.find(b"_FVH")
    while pos >= 40:
        base = pos - 40
        length = int.from_bytes(out[base + 48:base + 50], "little")
        if 72 <= length <= len(out) - base and length % 2 == 0:
            out[base + 50:base + 52] = b"\0\0"
            out[base + 50:base + 52] = ((-sum16(out[base:base + length])) & 0xFFFF).to_bytes(2, "little")
        pos = out.find(b"_FVH", pos + 1)
    return bytes(out)


def mutate(data, rng, corpus):
    out = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        choice = rng.randrange(7)
        if not out:
            out = bytearray(rng.choice(corpus))
        at = rng.randrange(len(out))
        if choice == 0:
            out[at] ^= 1 << rng.randrange(8)
        elif choice == 1:
            out[at] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, 0xFE, 0x10, 0x17, 0x02, 0xF0, 0x05, 0x07])
        elif choice == 2:
            value = rng.choice([0, 1, 0xFFFFFF, 0xFFFFFFFF, len(out), len(out) + 8, 24, 4, 0x800])
            out[at:at + 4] = value.to_bytes(4, "little")
        elif choice == 3:
            del out[rng.randrange(len(out)):]
        elif choice == 4:
            end = min(len(out), at + rng.randint(1, 64))
            out[at:at] = out[at:end]
        elif choice == 5:
            other = rng.choice(corpus)
            cut = rng.randrange(len(other))
            out[at:] = other[cut:cut + (len(out) - at)]
        else:
            del out[at:at + rng.randint(1, 16)]
    out = out[:MAX_INPUT]
    out = fix_checksums(out) if rng.random() < 0.7 else bytes(out)
    return wrapped(out, rng) if rng.random() < 0.2 and len(out) < MAX_INPUT // 2 else out


def wrapped(inner, rng):
    """`inner` as the volume image inside an LZMA section of an outer volume,
    built correctly around it with properties of any valid kind, so that
    mutations of volumes reach the reader and the writer behind a
    decompression."""
    lc = rng.randint(0, 4)
    lp = rng.randint(0, 4 - lc)
    properties = dict(lc=lc, lp=lp, pb=rng.randint(0, 4), dictionary=rng.choice([1, 0x400, 0x1000, 0x12345, 1 << 20]))
    body = vb.lzma_section(vb.sections(vb.section(vb.RAW_SECTION, b"\0" * 4), vb.section(vb.FV_SECTION, inner)),
                           **properties)
    length = (len(body) + 72 + 24 + 0x107) // 0x100 * 0x100
    return vb.image(vb.volume([vb.ffs(vb.name(2), vb.FV_IMAGE, body)], length))


def check_accepted(image, out):
    if len(out) != len(image):
        return "output length 0x%x differs from the input's 0x%x" % (len(out), len(image))
    _, walk = read_image(out)
    volume = choose_dxe_volume(walk)
    copies = [f for f in volume.files if f.live and f.name == DRIVER[:16]]
    if len(copies) != 1:
        return "%d copies of the driver in the DXE volume" % len(copies)
    again, _, _ = embed(out, DRIVER)
    if again != out:
        return "a second run changed the image"
    return None


def check_command(image, work):
    src, dst, ffs = (os.path.join(work, n) for n in ("in.fd", "out.fd", "driver.ffs"))
    with open(src, "wb") as f:
        f.write(image)
    with open(ffs, "wb") as f:
        f.write(DRIVER)
    r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "embed-driver"), "--ffs", ffs, src, dst],
                       capture_output=True, text=True)
    made = os.path.exists(dst)
    if made:
        os.unlink(dst)
    if r.returncode != 1 or made or "embed-driver: error:" not in r.stderr or "Traceback" in r.stderr:
        return "the command on a rejected image: status %d, output file %s, stderr %r" % (r.returncode, made,
                                                                                          r.stderr[-300:])
    return None


def seeds():
    """The seed corpus: fuzz/corpus/embed_driver_fuzz/seeds/ holds these,
    written by `embed_driver_fuzz.py -write_seeds=DIR`."""
    core = vb.core()
    return {"flat.fd": vb.image(vb.volume([core, vb.driver(6)], 0x800)),
            "polarity0.fd": vb.image(vb.volume([vb.core(erase=0)], 0x600, erase=0), erase=0),
            "nested_lzma.fd": vb.nested_image([core], dxe_length=0x800, outer_length=0x1000),
            "earlier_copy.fd": vb.image(vb.volume([core, vb.our_driver(b"old"), vb.driver(7)], 0x800))}


def main(argv):
    runs, seconds, prefix, dirs = None, 60, "", []
    for a in argv:
        if a.startswith("-runs="):
            runs = int(a.split("=", 1)[1])
        elif a.startswith("-max_total_time="):
            seconds = int(a.split("=", 1)[1])
        elif a.startswith("-artifact_prefix="):
            prefix = a.split("=", 1)[1]
        elif a.startswith("-write_seeds="):
            folder = a.split("=", 1)[1]
            for leaf, data in seeds().items():
                with open(os.path.join(folder, leaf), "wb") as f:
                    f.write(data)
            return 0
        elif a.startswith("-"):
            pass   # libFuzzer options this fuzzer has no use for
        else:
            dirs.append(a)
    corpus, files = [], []
    for d in dirs:
        if os.path.isdir(d):
            files += [os.path.join(d, n) for n in sorted(os.listdir(d)) if os.path.isfile(os.path.join(d, n))]
        elif os.path.isfile(d):
            files.append(d)
    for path in files:
        with open(path, "rb") as f:
            corpus.append(f.read()[:MAX_INPUT])
    replay_only = runs == 1 and files
    if not corpus:
        corpus = list(seeds().values())
    rng = random.Random(int.from_bytes(os.urandom(8), "little"))
    coverage = Coverage()
    executed = rejected = 0
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="embed-fuzz-")
    signal.signal(signal.SIGALRM, on_alarm)
    queue = list(corpus)
    try:
        while True:
            if replay_only:
                if executed == len(corpus):
                    break
                image = corpus[executed]
            elif queue:
                image = queue.pop()
            else:
                if runs is not None and executed >= runs or time.monotonic() - started >= seconds:
                    break
                image = mutate(rng.choice(corpus), rng, corpus)
            executed += 1
            problem = None
            signal.setitimer(signal.ITIMER_REAL, TIMEOUT_SECONDS)
            try:
                try:
                    out, _, _ = coverage.run(embed, image, DRIVER)
                except ImageError:
                    rejected += 1
                    if rejected % 500 == 1:
                        problem = check_command(image, work)
                else:
                    try:
                        problem = check_accepted(image, out)
                    except ImageError as e:
                        problem = "the output of an accepted image is refused: %s" % e
            except Exception as e:   # noqa: BLE001 - any other exception is the finding
                problem = "uncaught %s: %s" % (type(e).__name__, e)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            if coverage.grew() and not replay_only:
                corpus.append(image)
            if problem:
                name = "%scrash-%d" % (prefix, executed)
                with open(name, "wb") as f:
                    f.write(image)
                print("==ERROR: property broken: %s\nartifact: %s" % (problem, name), flush=True)
                return 1
            if executed % 1000 == 0:
                print("#%d cov: %d ft: %d corp: %d" % (executed, len(coverage.lines), len(corpus), len(corpus)),
                      flush=True)
    finally:
        for n in os.listdir(work):
            os.unlink(os.path.join(work, n))
        os.rmdir(work)
    print("#%d DONE cov: %d ft: %d corp: %d" % (executed, len(coverage.lines), len(corpus), len(corpus)))
    print("stat::number_of_executed_units: %d" % executed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
