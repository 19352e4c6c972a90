#!/usr/bin/env python3
"""Differential run: random inputs searched by the built litseek and by the
model in litseek_model.py; any difference in standard output, exit status,
standard error (NO(C) is set, so it holds only "No files found.") or the
position a shared standard input is left at is kept as a reproducer.

    python3 tests/model/differ.py --binary build/litseek \
        [--cases N] [--seed S] [--minutes M] [--kinds small,medium,large,multi,stdin,binary] \
        [--out DIR] [--grep N] [--directed] [--directed-large]

Every case is run with LITSEEK_THREADS=1, with the variable unset (the
default) and with LITSEEK_THREADS=7 (large files and runs of several files
also with 2 and 4, where the program's own thread reads blocks too), and
once more with standard output to a regular file. Standard input comes
through a pipe (written at once, and in small pieces with pauses) and
from a regular file (from its start, and from where an earlier command
left it). --directed and --directed-large run fixed edge cases first;
--grep N checks the model's selected lines against GNU grep on N cases of
LF text with short lines. A failing case is kept under DIR/<case>/ with
its files, a run.sh that repeats it, case.json for reduce.py, and the
expected and actual output.

On one processor (taskset -c 0) the default has no workers; set
LITSEEK_THREADS to have them.
"""

import argparse
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import litseek_model as model  # noqa: E402

KIB = 1024
MIB = 1024 * 1024
CR, LF, CTRL_Z = b"\r", b"\n", b"\x1a"

ALPHABETS = [
    b"ab",
    b"abc \t",
    b"aAbB_1 .-",
    b"abcdefghijklmnopqrstuvwxyz     ",
    b"The quick brown fox jumps over the lazy dog 0123456789 _-.:,;!?()[]",
    b"xX\x1a\r\n ",
    bytes(range(1, 256)),
]

WORDS = [b"fox", b"Fox", b"FOX", b"fox_1", b"_fox", b"fox-hound", b"f", b"x9",
         b"abab", b"aaa", b"them", b"theme", b"a.b", b"\xe9t\xe9", b"1024",
         b"C:\\dos", b"--", b"a b", b"a,b", b'q"t', b"x\ty", b"$^"]


# ---------------------------------------------------------------- inputs

def random_text(rng, n, alphabet):
    raw = rng.randbytes(n)
    table = bytes(alphabet[b % len(alphabet)] for b in range(256))
    return raw.translate(table)


def line_length(rng, profile):
    if profile == "short":
        return rng.choice([0, 0, 1, 2, 3, rng.randrange(80), rng.randrange(200)])
    if profile == "cut":
        return rng.choice([1022, 1023, 1024, 1025, 1026]) + 1024 * rng.choice([0, 0, 0, 1, 2, 5])
    if profile == "long":
        return rng.randrange(900, 5000)
    if profile == "huge":
        return rng.randrange(5000, 300000)
    if profile == "giant":
        # longer than a block of the ring: blocks without a CR LF
        return rng.randrange(MIB - 3000, 3 * MIB)
    return rng.randrange(120)


def terminator(rng, style):
    if style == "crlf":
        return b"\r\n" if rng.random() < 0.97 else rng.choice([b"\n", b"\r", b"\r\r\n", b"\r\r"])
    if style == "lf":
        return b"\n"
    return rng.choice([b"\r\n", b"\r\n", b"\n", b"\r", b"\r\r\n", b"", b"\n\r"])


def gen_data(rng, target):
    """Random text of about target bytes, from a random mixture of the
    line shapes the reader treats differently."""
    # the Ctrl-Z and control-byte alphabets end most files early (a line of
    # nothing but Ctrl-Z ends the data), so they are drawn less often
    # (and in large files, where the fast paths start late, rarer still)
    if target > MIB and rng.random() < 0.9:
        alphabet = rng.choice(ALPHABETS[:5])
        zrate = rng.choice([0, 0, 0, 0.00002, 0.0002])
    else:
        alphabet = rng.choice(ALPHABETS[:5] * 3 + ALPHABETS[5:])
        zrate = rng.choice([0, 0, 0, 0.0005, 0.005, 0.03])
    profiles = rng.sample(["short", "cut", "long", "huge", "mixed"], rng.randrange(1, 4))
    if target > 4 * MIB and rng.random() < 0.3:
        profiles.append("giant")
    style = rng.choice(["crlf", "crlf", "crlf", "lf", "mixed"])
    body = random_text(rng, target + 400000, alphabet)
    parts = []
    size = 0
    bpos = 0
    # lines built from slices of one random body, so that large files stay cheap
    while size < target:
        n = line_length(rng, rng.choice(profiles))
        if n > target - size + 10:
            n = max(0, target - size)
        if bpos + n > len(body):
            bpos = rng.randrange(0, 1000)
        line = body[bpos:bpos + n]
        bpos += n
        if rng.random() < zrate:
            line = line + CTRL_Z * rng.choice([1, 1, 2, 5, 1024 if zrate > 0.01 else 1])
        if rng.random() < zrate and len(line) > 5:
            i = rng.randrange(len(line))
            line = line[:i] + CTRL_Z * rng.randrange(1, 4) + line[i:]
        t = terminator(rng, style)
        parts.append(line)
        parts.append(t)
        size += len(line) + len(t)
    data = b"".join(parts)
    if rng.random() < 0.6:
        data = shape_cuts(rng, data)
    if rng.random() < 0.15:
        data += rng.choice([b"\r", b"\x1a", b"\x1a\x1a\r\n", b"tail", b"\r\n\x1a", b"x\r"])
    if rng.random() < 0.02:
        # a line of nothing but Ctrl-Z, then more text
        at = rng.randrange(len(data) + 1)
        data = data[:at] + b"\r\n" + CTRL_Z * rng.choice([1, 3, 1024, 1025]) + b"\r\nafter\r\n" + data[at:]
    if rng.random() < 0.1:
        # binary bytes
        at = rng.randrange(len(data) + 1)
        data = data[:at] + rng.randbytes(rng.randrange(1, 3000)) + data[at:]
    return data


def boundaries(rng, size):
    """Offsets at which the fast paths cut the data: some multiples of each
    unit (the 512-byte reads, the pieces, the windows, the blocks)."""
    cuts = []
    for unit in (512, 1024, 64 * KIB, 128 * KIB, MIB):
        k = size // unit
        if k == 0:
            continue
        cuts += [unit * (1 + rng.randrange(k)) for _ in range(min(k, 40))]
    return cuts


CUT_SHAPES = [
    (b"\r\n", 1),            # CR LF split by the cut
    (b"\r\n", 0),            # CR LF just behind it
    (b"\r\n", 2),            # and just before it
    (b"\rx", 1),              # a lone CR as the last byte before the cut
    (b"\r\r\n", 1),
    (b"\x1a\x1a\r\n", 2),    # Ctrl-Z ending a line at the cut
    (b"\x1a\r\n", 1),
    (b"\r\nA\x1aB\r\n", 0),
    (b"\nx\n", 1),           # LF alone
]


def shape_cuts(rng, data):
    """Line ends, lone CRs and Ctrl-Z placed across the cuts of the fast
    paths, and lines of some 1024-byte pieces that straddle them."""
    cuts = boundaries(rng, len(data))
    if not cuts:
        return data
    for _ in range(rng.randrange(1, 30)):
        cut = rng.choice(cuts)
        how = rng.random()
        if how < 0.7:
            shape, before = rng.choice(CUT_SHAPES)
            data = put_at(data, cut - before, shape)
        elif how < 0.9:
            # a line of k pieces (give or take a byte) across the cut
            n = 1024 * rng.choice([1, 2, 3]) + rng.choice([-2, -1, 0, 1, 2])
            at = cut - rng.randrange(n + 1)
            seg = bytes(c for c in data[at:at + n] if c not in (0x0D, 0x1A)) 
            seg = seg.ljust(n, b"y")[:n]
            data = put_at(data, at - 2, b"\r\n" + seg + b"\r\n")
        elif how < 0.97:
            # a 1024-byte piece that begins at the cut
            data = put_at(data, cut - 2, b"\r\n" + b"p" * 1024 + rng.choice([b"\r\n", b"\r", b"q", b"\x1a\r\n"]))
        else:
            # a line of Ctrl-Z only: the data ends here
            data = put_at(data, cut - 2, b"\r\n" + b"\x1a" * rng.choice([1, 2, 1024]) + b"\r\n")
    return data


def put_at(data, at, piece):
    at = max(0, min(at, len(data)))
    return data[:at] + piece + data[at + len(piece):]


def inject(rng, data, pat):
    """Overwrite copies of pat across the cuts, at line starts and ends."""
    cuts = boundaries(rng, len(data))
    for _ in range(rng.randrange(1, 40)):
        how = rng.random()
        if how < 0.5 and cuts:
            at = rng.choice(cuts) - rng.randrange(0, len(pat) + 3)
        elif how < 0.75:
            # at a line start or end
            q = data.find(b"\r\n", rng.randrange(len(data) + 1))
            if q < 0:
                continue
            at = q + 2 if rng.random() < 0.5 else q - len(pat)
        else:
            at = rng.randrange(len(data) + 1)
        wrap = b""
        if rng.random() < 0.3:
            wrap = rng.choice(WRAPS)
        data = put_at(data, at, wrap + pat + wrap)
    return data


FOLD_TRAPS = b"@[\\]^_`{|}~\xc1\xda\xe1\xfa\xc0\xe0AZaz09"
WRAPS = [b" ", b"_", b"-", b"x", b"Z", b"1", b"\xff", b".", b"@", b"[", b"`", b"{", b"/", b":",
         b"\x80", b"\xc1", b"\xe1", b"\xdf", b"\x1a", b"\r", b"\n", b"\x00"]


def flip_all(pat):
    """The pattern with bit 5 flipped in every byte: under ignore case only
    the letters of it may still match."""
    return bytes(c ^ 0x20 for c in pat)


def inject_pieces(rng, data, pat):
    """Copies of pat placed by the model's own cuts: at the start and at the
    end of a piece of a longer line (with a word character just outside,
    in the piece before or after), across the cut between two pieces, and
    just before a run of Ctrl-Z that ends a line."""
    full = []
    for start, n in model.pieces(data):
        if n == model.PIECE:
            full.append(start)
        if len(full) > 200000:
            break
    if not full:
        return data
    m = len(pat)
    for _ in range(rng.randrange(1, 20)):
        s = rng.choice(full)
        how = rng.random()
        w = rng.choice(WRAPS)
        if how < 0.3:
            data = put_at(data, s - 1, w + pat)                   # begins a piece
        elif how < 0.6:
            data = put_at(data, s + model.PIECE - m, pat + w)      # ends a piece
        elif how < 0.85:
            data = put_at(data, s + model.PIECE - rng.randrange(1, m + 1), pat)   # across the cut
        else:
            z = b"\x1a" * rng.choice([1, 1, 2])
            data = put_at(data, s + model.PIECE - m - len(z), pat + z + rng.choice([b"\r\n", b"\x1a", b"a", b"\r"]))
    return data


def trap_pattern(rng):
    """Patterns that a vector fold, a word test on the buffer or a search of
    the whole buffer could get wrong."""
    how = rng.random()
    if how < 0.3:
        n = rng.choice([1, 2, 3, 5, 17, 33, 64, 100])
        return bytes(rng.choice(FOLD_TRAPS) for _ in range(n))
    if how < 0.5:
        return rng.choice(WORDS[:6]) + b"\x1a" * rng.choice([1, 2])
    if how < 0.7:
        return rng.choice([b"x\r\ny", b"\r\n", b"a\r", b"\rb", b"\n", b"b\n\n", b"\r\r", b"\x1a"])
    return rng.choice(WORDS)


def gen_pattern(rng, data):
    if rng.random() < 0.25:
        return trap_pattern(rng)
    how = rng.random()
    if how < 0.45 and data:
        n = rng.choice([1, 1, 2, 3, 4, 5, 8, 16, 50, 99, 100, rng.randrange(1, 101)])
        i = rng.randrange(len(data))
        pat = data[i:i + n]
    elif how < 0.75:
        pat = rng.choice(WORDS)
    elif how < 0.97:
        n = rng.choice([1, 2, 3, 7, 30, 100])
        pat = random_text(rng, n, rng.choice(ALPHABETS[:5]))
    else:
        pat = rng.choice([b"", b"x" * 101, b"ab" * 60])
    pat = pat.replace(b"\0", b"\x01")
    if rng.random() < 0.3:
        pat = bytes(c ^ 0x20 if 0x41 <= (c & 0xDF) <= 0x5A and rng.random() < 0.5 else c for c in pat)
    return pat


def gen_options(rng):
    letters = [c for c in "ivlocnw^$" if rng.random() < 0.25]
    if rng.random() < 0.1:
        letters += rng.sample("rubx", rng.randrange(1, 3))
    rng.shuffle(letters)
    letters = "".join(c.upper() if rng.random() < 0.2 else c for c in letters)
    if not letters and rng.random() < 0.3:
        return None
    opt = ("-" + letters).encode()
    if rng.random() < 0.03:
        # letters past the 100th character of the argument are cut off
        opt = b"-" + b"x" * rng.choice([97, 98, 99, 100]) + b"vc"
    return opt


def gen_args(rng, pattern):
    opt = gen_options(rng)
    if opt is None and (pattern[:1] == b"-"):
        opt = b"-"
    return ([opt] if opt is not None else []) + [pattern]


# ---------------------------------------------------------------- running

MODES = [("1", "1"), ("default", None), ("7", "7")]
# the program's own thread reads blocks too when there are three workers or fewer
MORE_MODES = MODES + [("2", "2"), ("4", "4"), ("10", "10")]
# and, once a case, standard output to a regular file
TO_FILE = ("default>file", None)
COUNTERS = {}


class Trickle:
    """Standard input written to a pipe in small pieces, with pauses, so
    that reads end at odd places (after a CR, inside a run of Ctrl-Z)."""

    def __init__(self, data, seed):
        self.data = data
        self.seed = seed


def trickle_run(binary, args, cwd, env, feed, counts):
    import threading
    rng = random.Random(feed.seed)
    p = subprocess.Popen([binary] + args, cwd=cwd, env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = {}

    def drain(name, stream):
        got[name] = stream.read()

    readers = [threading.Thread(target=drain, args=("out", p.stdout)),
               threading.Thread(target=drain, args=("err", p.stderr))]
    for t in readers:
        t.start()
    data = feed.data
    pos = 0
    pauses = 0
    try:
        while pos < len(data):
            if rng.random() < 0.3:
                # end this write right after a CR or a Ctrl-Z, when one is near
                q = data.find(rng.choice([b"\r", b"\x1a"]), pos, pos + 3000)
                step = q + 1 - pos if q >= 0 else rng.randrange(1, 3000)
            else:
                step = rng.choice([1, 2, 511, 512, 513, 1024, 4096, rng.randrange(1, 70000)])
            p.stdin.write(data[pos:pos + step])
            p.stdin.flush()
            pos += step
            if pauses < 40 and rng.random() < 0.2:
                pauses += 1
                time.sleep(0.002)
        p.stdin.close()
    except BrokenPipeError:
        pass
    for t in readers:
        t.join()
    p.wait(timeout=300)
    try:
        os.unlink(counts)
    except OSError:
        pass
    return got["out"], p.returncode, got["err"]


def run_binary(binary, args, cwd, threads, stdin, to_file=False):
    env = dict(os.environ)
    counts = os.path.join(cwd, "..worker-counts")
    env["LITSEEK_WORKER_COUNTS"] = counts
    env["NO(C)"] = "1"
    env.pop("LITSEEK_THREADS", None)
    if threads is not None:
        env["LITSEEK_THREADS"] = threads
    kw = {}
    if isinstance(stdin, Trickle):
        return trickle_run(binary, args, cwd, env, stdin, counts)
    if isinstance(stdin, bytes):
        kw["input"] = stdin
    else:
        kw["stdin"] = stdin
    if to_file:
        # standard output to a regular file (not one that is searched)
        with tempfile.TemporaryFile(dir=os.path.dirname(cwd)) as out:
            p = subprocess.run([binary] + args, cwd=cwd, env=env, stdout=out,
                               stderr=subprocess.PIPE, timeout=300, **kw)
            out.seek(0)
            p.stdout = out.read()
    else:
        p = subprocess.run([binary] + args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=300, **kw)
    try:
        with open(counts) as f:
            words = f.read().split()
        os.unlink(counts)
        for k, v in zip(words[0::2], words[1::2]):
            if k != "workers":
                COUNTERS[k] = COUNTERS.get(k, 0) + int(v)
    except (OSError, ValueError):
        pass
    return p.stdout, p.returncode, p.stderr


class Case:
    def __init__(self, name, args, files, stdin=None):
        self.name = name
        self.args = args          # list of bytes
        self.files = files        # {relative name: bytes}; a bytes value None makes a directory
        self.stdin = stdin        # bytes or None


def write_files(root, files):
    for rel, data in files.items():
        path = os.path.join(root, os.fsdecode(rel))
        if data is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def expected(case, root):
    old = os.getcwd()
    os.chdir(root)
    try:
        return model.run(case.args, case.stdin or b"")
    finally:
        os.chdir(old)


def keep_failure(outdir, case, root, how, want, got):
    dest = os.path.join(outdir, case.name)
    if os.path.exists(dest):
        shutil.rmtree(dest)
    shutil.copytree(root, os.path.join(dest, "files"), symlinks=True)
    if case.stdin is not None:
        with open(os.path.join(dest, "stdin"), "wb") as f:
            f.write(case.stdin)
    with open(os.path.join(dest, "expected.out"), "wb") as f:
        f.write(want[0])
    with open(os.path.join(dest, "actual.out"), "wb") as f:
        f.write(got[0])
    words = " ".join(shlex.quote(os.fsdecode(a)) for a in case.args)
    threads, feed, to_file = how
    envs = "env 'NO(C)=1'" + ("" if threads is None else " LITSEEK_THREADS=" + threads)
    if to_file:
        words += " > ../out"
    redirect = {"pipe": " < ../stdin", "file": " < ../stdin", "file@": " < ../stdin", "trickle": "", None: ""}[feed]
    if feed == "file@":
        base = zlib.crc32(case.name.encode()) % 3000
        with open(os.path.join(dest, "stdin.full"), "wb") as f:
            f.write(b"\0" * base + case.stdin)
        cmd = "{ dd bs=%d count=1 of=/dev/null 2>/dev/null; %s \"$LITSEEK\" %s; } < ../stdin.full" % (
            base, envs, words)
    elif feed in ("pipe", "trickle"):
        cmd = "cat ../stdin | %s \"$LITSEEK\" %s" % (envs, words)
    else:
        cmd = "%s \"$LITSEEK\" %s%s" % (envs, words, redirect)
    with open(os.path.join(dest, "run.sh"), "wb") as f:
        f.write(os.fsencode("#!/bin/sh\n# usage: LITSEEK=path/to/litseek sh run.sh > out\n"
                            "cd \"$(dirname \"$0\")/files\" && %s\n" % cmd))
    with open(os.path.join(dest, "case.json"), "w") as f:
        json.dump({"args": [a.hex() for a in case.args], "threads": threads, "feed": feed,
                   "to_file": to_file, "stdin": case.stdin is not None}, f)
    with open(os.path.join(dest, "status"), "w") as f:
        f.write("expected status %d, stderr %r\nactual status %d, stderr %r\n"
                % (want[1], want[2], got[1], got[2]))
    return dest


def first_difference(a, b):
    n = min(len(a), len(b))
    i = 0
    while i < n and a[i] == b[i]:
        i += 1
    return i


def check(case, binary, outdir, feeds, modes=MODES, to_file_run=True):
    root = tempfile.mkdtemp(prefix="lsm-", dir=os.environ.get("TMPDIR", "/tmp"))
    try:
        write_files(root, case.files)
        want = expected(case, root)
        if case.stdin is not None and len(case.stdin) < 4 * MIB:
            # the model's two readers must agree
            quick = list(model.pieces(case.stdin))
            slow = [(s, n) for s, n, _ in model.block_pieces(case.stdin)[0]]
            assert quick == slow, "the model's readers disagree on " + case.name
        failures = []
        runs = [(label, threads, feed) for label, threads in modes for feed in feeds]
        if to_file_run:
            runs.append(TO_FILE + (feeds[0],))
        for label, threads, feed in runs:
            to_file = label == TO_FILE[0]
            note = ""
            note_base = ""
            expect = want
            if feed == "pipe":
                got = run_binary(binary, case.args, root, threads, case.stdin, to_file)
            elif feed == "trickle":
                got = run_binary(binary, case.args, root, threads,
                                 Trickle(case.stdin, zlib.crc32(case.name.encode())))
            elif feed in ("file", "file@"):
                # a regular file; "file@": one that an earlier command has
                # read part of, so that positions count from where it stood
                path = os.path.join(root, "..stdin")
                base = 0
                if feed == "file@":
                    base = zlib.crc32(case.name.encode()) % 3000
                with open(path, "wb") as f:
                    f.write(os.urandom(base) + case.stdin)
                with open(path, "rb") as f:
                    os.lseek(f.fileno(), base, os.SEEK_SET)
                    got = run_binary(binary, case.args, root, threads, f, to_file)
                    # a shared standard input is left where the 512-byte reads ended
                    at = os.lseek(f.fileno(), 0, os.SEEK_CUR)
                os.unlink(path)
                if base:
                    old = os.getcwd()
                    os.chdir(root)
                    try:
                        expect = model.run(case.args, case.stdin, base)
                    finally:
                        os.chdir(old)
                    note_base = "; standard input begins at position %d" % base
                want_at = base + model.stdin_position(case.args, case.stdin)
                if at != want_at:
                    note += "; standard input left at %d, expected %d" % (at, want_at)
            else:
                got = run_binary(binary, case.args, root, threads, subprocess.DEVNULL, to_file)
            if (got[0] != expect[0] or got[1] != expect[1] or note
                    or (expect[2] is not None and got[2] != expect[2])):
                note += note_base
                if not failures:
                    # the first way of running that fails is kept
                    dest = keep_failure(outdir, case, root, (threads, feed, to_file), expect, got)
                    with open(os.path.join(dest, "status"), "a") as f:
                        f.write(note + "\n")
                failures.append("%s threads=%s feed=%s: first difference at output byte %d "
                                "(expected %d bytes, status %d; got %d bytes, status %d)%s -> %s"
                                % (case.name, label, feed, first_difference(expect[0], got[0]),
                                   len(expect[0]), expect[1], len(got[0]), got[1], note, dest))
        return failures
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---------------------------------------------------------------- cases

def late_case(rng, data):
    """A rare pattern placed only far into a large file, next to the cuts of
    the ring's blocks: the blocks before it hold no selected line."""
    pat = rng.choice([b"QZXJ", b"qzxj", b"Q", b"QZ_", b"\xfeQ\xfe"]) + random_text(rng, rng.randrange(0, 5), b"0123456789")
    for _ in range(rng.randrange(1, 4)):
        cut = MIB * rng.randrange(1, max(2, len(data) // MIB))
        at = cut + rng.choice([-len(pat) - 2, -len(pat), -1, 0, 1, 2, rng.randrange(-5000, 5000)])
        data = put_at(data, at, rng.choice([b"", b" ", b"\r\n"]) + pat + rng.choice([b"", b" ", b"\r\n"]))
    return data, pat


def binary_data(rng, size):
    """Random bytes with lone Ctrl-Z bytes made common (one byte in 40 to
    one in 4), a few pairs and Ctrl-Z before CR, and few CR LF pairs."""
    k = rng.choice([6, 12, 30, 64])
    table = bytes(0x1A if b < k else b for b in range(256))
    data = rng.randbytes(size).translate(table)
    for _ in range(rng.randrange(0, 30)):
        data = put_at(data, rng.randrange(size + 1), rng.choice([b"\x1a\x1a", b"\x1a\r", b"\r\n", b"\x1a\r\n"]))
    return data


def single_case(rng, name, size, feed):
    data = binary_data(rng, size) if feed == "binary" else gen_data(rng, size)
    if feed == "binary":
        feed = "file"
    if size > 2 * MIB and rng.random() < 0.3:
        data, pat = late_case(rng, data)
        args = gen_args(rng, pat)
        if rng.random() < 0.5:
            args = [b"-" + rng.choice([b"n", b"c", b"vc", b"ln", b"o", b"l", b"nw", b"ci", b"$c", b"^n"])] + args[-1:]
        if feed == "stdin":
            return Case(name, args, {}, stdin=data)
        return Case(name, args + [b"big.txt"], {b"big.txt": data})
    pat = gen_pattern(rng, data)
    if pat and rng.random() < 0.7:
        data = inject(rng, data, pat if rng.random() < 0.7 else pat.swapcase())
    if pat and rng.random() < 0.4:
        data = inject(rng, data, flip_all(pat))
    if pat and rng.random() < 0.5:
        data = inject_pieces(rng, data, pat if rng.random() < 0.8 else pat.swapcase())
    args = gen_args(rng, pat)
    if feed == "stdin":
        return Case(name, args, {}, stdin=data)
    fname = rng.choice([b"f.txt", b"data.bin", b"sub/x.txt", b"a b.txt", b"a,b.txt", b'q"t.txt',
                        b"t\tx.txt", b"-", b"long/" + b"n" * 91 + b".txt", b"long/" + b"n" * 92 + b".txt"])
    return Case(name, args + [fname], {fname: data})


def multi_case(rng, name):
    files = {}
    args_files = []
    count = rng.choice([2, 3, 5, 12, 33, 40, 70])
    shared = gen_data(rng, rng.choice([100, 3000, 20000]))
    pat = gen_pattern(rng, shared)
    for i in range(count):
        size = rng.choice([0, 10, 500, 5000, 30000, 32767, 32768, 40000, 200000])
        data = gen_data(rng, size) if size else b""
        if pat and data and rng.random() < 0.6:
            data = inject(rng, data, pat)
        fname = b"m%02d.txt" % i
        files[fname] = data
        args_files.append(fname)
    if rng.random() < 0.3:
        # a directory argument, one level, with a subdirectory in it
        files[b"d/sub"] = None
        for i in range(rng.randrange(1, 40)):
            data = gen_data(rng, rng.choice([0, 100, 20000, 40000]))
            if pat and rng.random() < 0.6:
                data = inject(rng, data, pat)
            files[b"d/%c%d" % (rng.choice(b"aBc._"), i)] = data
        files[b"d/sub/deep.txt"] = inject(rng, gen_data(rng, 1000), pat) if pat else b"x\r\n"
        args_files.insert(rng.randrange(len(args_files) + 1), b"d")
    if rng.random() < 0.5:
        # a larger file first (or in between) keeps the program's thread busy
        # while the workers read the next files ahead, also on one processor
        big = gen_data(rng, rng.randrange(1 * MIB, 6 * MIB))
        if pat:
            big = inject(rng, big, pat)
        files[b"big.txt"] = big
        args_files.insert(0 if rng.random() < 0.7 else rng.randrange(len(args_files) + 1), b"big.txt")
    extra = rng.random()
    if extra < 0.05:
        # nothing named at all: "No files found."
        args_files = [rng.choice([b"missing.txt", b"", b"   ", b"nope/x", b"m" * 101])
                      for _ in range(rng.randrange(1, 4))]
    elif extra < 0.2:
        args_files.insert(rng.randrange(len(args_files) + 1), rng.choice([b"missing.txt", b"/dev/null"]))
    elif extra < 0.4:
        args_files.append(rng.choice(args_files))
    args = gen_args(rng, pat)
    return Case(name, args + args_files, files)


def directed_cases():
    """The reader's and the matcher's edge cases, each as a file and on
    standard input, under a few option sets."""
    x = b"x" * 1024
    inputs = [
        b"", b"abc", b"abc\r\ndef\r\n", b"a\nb\n", b"a\rb\r\nc\r\n", b"abc\r\r\nx\r\n",
        b"\r\n\r\nx\r\n", b"abc\r", b"abc\r\n\x1a", b"abc\r\n\x1a\r\ndef\r\n",
        b"ab\x1a\x1a\r\ncd\r\n", b"a\x1ab\r\n", b"abc\x1a",
        b"y" * 1023 + b"\r\n", x + b"\r\nz\r\n", x + b"y\r\n", x * 2 + b"\r\n",
        b"y" * 1023 + b"\ry\r\n", x + b"\ry\r\n", b"y" * 511 + b"\r\nz\r\n",
        b"y" * 1022 + b"\x1a\x1a" + b"w\r\n", x + b"\r", x + b"\x1a\r\nafter\r\n",
        b"y" * 1023 + b"\r", b"y" * 1023 + b"\r\r\n", x + b"\r\r\n", b"\x1a", b"\x1a\r\nq\r\n",
        b"\r", b"\r\r", b"\n", b"\r\n", b"\x00fox\xff\r\n\rfox\r\n",
        b"the theme: them\r\nthem_all them\r\nabcabcab\r\naaaa\r\nxx abab abab\r\n",
        b"x them\r\nthem\r\nthem.\r\n-them\r\n\xe9them\xe9\r\nthem1\r\n_them\r\nthemx\r\n",
        b"q" * 924 + b"P" * 100 + b"\r\n" + b"P" * 100 + b"q" * 924 + b"\r\n",
    ]
    pats = [b"them", b"x", b"ab", b"cab", b"aaa", b"abab", b"\r", b"y", b"fox", b"P" * 100, b"\x1a", b"\n"]
    opts = [None, b"-o", b"-lo", b"-v", b"-vo", b"-c", b"-w", b"-wo", b"-^", b"-$", b"-^$", b"-i",
            b"-n", b"-vn", b"-cv", b"-iw$", b"-w^"]
    cases = []
    for j, args in enumerate([[], [b"-"], [b"-foo"], [b"--help"], [b"-" + b"c" * 120], [b"-i"]]):
        cases.append((Case("usage%d" % j, args, {}, stdin=b"fox\r\n"), ["pipe"]))
    for j, args in enumerate([[b"-i", b"-n", b"x"], [b"ab", b"-n"], [b"", b"f"], [b"--version", b"f"],
                              [b"-c", b"fox", b"nosuch"], [b"fox", b"f", b"f"], [b"-c", b"x", b"", b" "]]):
        cases.append((Case("args%d" % j, args, {b"f": b"fox\r\nab\r\nx\r\n-n\r\n", b"x": b"-n\r\n"}),
                      [None]))
    i = 0
    for data in inputs:
        for pat in pats:
            for opt in opts:
                args = ([opt] if opt else []) + [pat]
                cases.append((Case("directed%d" % i, args + [b"f"], {b"f": data}), [None]))
                cases.append((Case("directed%d-in" % i, args, {}, stdin=data), ["pipe"]))
                i += 1
    return cases


def directed_large_cases():
    """Large files built around the blocks of the ring and the files read
    ahead, under the option sets that use them."""
    rng = random.Random(99)
    short = b"".join(b"%d fox and a hound %s\r\n" % (i, b"x" * (i % 50)) for i in range(40000))
    big = (short * (10 * MIB // len(short) + 1))[:10 * MIB + 12345]
    lf = random_text(rng, 10 * MIB, b"ab fox_\n")
    datas = {
        "lf": lf,
        "split": put_at(put_at(big, MIB - 1, b"\r\n"), 3 * MIB - 1, b"\r\n"),
        "ctrlz": put_at(big, 5 * MIB + 3, b"\r\n\x1a\r\nfox\r\n"),
        "nocrlf": big[:2 * MIB] + lf[:int(1.5 * MIB)] + big[2 * MIB:],
        "dense": (b"a\r\n" * (12 * MIB // 3)),
        "longlines": b"".join(random_text(rng, rng.choice([1023, 1024, 1025, 2048, 2049]), b"abfox ") + b"\r\n"
                              for _ in range(9000)),
    }
    opts = [[b"-c"], [b"-l"], [b"-lo"], [b"-vc"], [b"-n"], [b"-^l"], [b"-$c"], [b"-wc"], [b"-ic"], []]
    pats = [b"fox", b"a", b"b", b"fox a", b"ab", b""]
    cases = []
    for key, data in datas.items():
        for opt in opts:
            pat = rng.choice(pats)
            cases.append(Case("large-%s-%s" % (key, len(cases)), opt + [pat, b"big.txt"], {b"big.txt": data}))
    # files read ahead: read whole below 32 KiB, at most 32 selected lines listed
    files = {}
    names = []
    for i in range(45):
        n = rng.choice([32767, 32768, 32769, 1000])
        lines = rng.choice([31, 32, 33, 200])
        body = b"".join(b"fox %d\r\n" % j if j < lines else b"dog %d\r\n" % j for j in range(n // 6 + 1))
        files[b"r%02d" % i] = body[:n]
        names.append(b"r%02d" % i)
    files[b"lead.txt"] = big[:3 * MIB]
    for opt in ([b"-l"], [b"-c"], [b"-n"], [b"-lo"], [b"-v"]):
        cases.append(Case("ahead-%d" % len(cases), opt + [b"fox", b"lead.txt"] + names, files))
    return cases


def grep_sanity(rng, binary_unused, n):
    """The model's selected lines against GNU grep on LF copies of CR LF
    text with short lines."""
    problems = []
    selected = [0, 0]
    for c in range(n):
        alphabet = rng.choice(ALPHABETS[:5])
        lines = [random_text(rng, rng.randrange(0, 120), alphabet) for _ in range(rng.randrange(1, 300))]
        pat = rng.choice([w for w in WORDS if re.fullmatch(rb"[A-Za-z0-9_ .:-]+", w)] +
                         [random_text(rng, rng.choice([1, 2, 3]), alphabet).strip() or b"a"])
        for i in rng.sample(range(len(lines)), min(len(lines), 20)):
            j = rng.randrange(len(lines[i]) + 1)
            lines[i] = lines[i][:j] + pat + lines[i][j:]
        crlf = b"".join(l + b"\r\n" for l in lines)
        lf = b"".join(l + b"\n" for l in lines)
        letters = "".join(x for x in "ivw^$c" if rng.random() < 0.3)
        opt = model.Options()
        opt.apply(letters.encode())
        # the model's selection, as line numbers
        r = model.Run(opt, pat)
        r.opt.line_numbers = True
        r.opt.count_only = False
        r.scan(crlf, b"")
        mine = [int(x.split(b")")[0][1:]) for x in r.out]
        gargs = ["grep", "-an"]
        if "i" in letters:
            gargs.append("-i")
        if "v" in letters:
            gargs.append("-v")
        if "w" in letters:
            gargs.append("-w")
        esc = re.sub(rb"([.\[\]\\*^$])", rb"\\\1", pat)
        if "^" in letters and "$" in letters:
            gargs += ["-x", "-F", "-e", pat]
        elif "^" in letters:
            gargs += ["-G", "-e", b"^" + esc]
        elif "$" in letters:
            gargs += ["-G", "-e", esc + b"$"]
        else:
            gargs += ["-F", "-e", pat]
        p = subprocess.run(gargs, input=lf, stdout=subprocess.PIPE, env={"LC_ALL": "C", "PATH": os.environ["PATH"]})
        theirs = [int(x.split(b":")[0]) for x in p.stdout.splitlines()]
        if "w" in letters and ("^" in letters or "$" in letters):
            # grep -w with an anchored regex may try a later occurrence, the
            # same rule as the model's; kept in the comparison
            pass
        selected[0] += len(mine)
        selected[1] += sum(1 for _ in lines)
        if mine != theirs:
            problems.append("grep sanity: pattern %r letters %r: model %s, grep %s" %
                            (pat, letters, mine[:20], theirs[:20]))
    print("grep sanity: %d of %d lines selected" % tuple(selected), flush=True)
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--cases", type=int, default=1000)
    ap.add_argument("--minutes", type=float, default=0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--kinds", default="small,medium,large,multi,stdin,binary")
    ap.add_argument("--out", default="/tmp/litseek-model-failures")
    ap.add_argument("--grep", type=int, default=0)
    ap.add_argument("--directed", action="store_true", help="run the fixed edge cases first")
    ap.add_argument("--directed-large", action="store_true",
                    help="run the fixed cases of large files and files read ahead first")
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    os.makedirs(a.out, exist_ok=True)
    kinds = a.kinds.split(",")
    rng = random.Random(a.seed)
    if a.grep:
        probs = grep_sanity(random.Random(a.seed), binary, a.grep)
        for p in probs:
            print(p, flush=True)
        print("grep sanity: %d cases, %d differences" % (a.grep, len(probs)), flush=True)
    t0 = time.time()
    total = 0
    failed = 0
    if a.directed_large:
        for case in directed_large_cases():
            total += 1
            for f in check(case, binary, a.out, [None], MORE_MODES):
                failed += 1
                print(f, flush=True)
        print("directed large: %d cases, %d failing runs, %.0f s; workers: %s" % (
            total, failed, time.time() - t0, " ".join("%s %d" % kv for kv in sorted(COUNTERS.items()))), flush=True)
    if a.directed:
        for case, feeds in directed_cases():
            total += 1
            for f in check(case, binary, a.out, feeds):
                failed += 1
                print(f, flush=True)
        print("directed: %d cases, %d failing runs, %.0f s" % (total, failed, time.time() - t0), flush=True)
    for i in range(a.cases):
        if a.minutes and time.time() - t0 > a.minutes * 60:
            break
        kind = kinds[i % len(kinds)]
        name = "s%d-c%d-%s" % (a.seed, i, kind)
        if kind == "small":
            case, feeds = single_case(rng, name, rng.choice([0, 1, 10, 1030, 5000, 40000]), "file"), [None]
        elif kind == "medium":
            case, feeds = single_case(rng, name, rng.randrange(100 * KIB, 3 * MIB), "file"), [None]
        elif kind == "large":
            size = rng.randrange(8 * MIB, 20 * MIB) if rng.random() < 0.85 else rng.randrange(4 * MIB, 8 * MIB)
            case, feeds = single_case(rng, name, size, "file"), [None]
        elif kind == "stdin":
            size = rng.choice([0, 5, 3000, 200000, 1500000, 9 * MIB])
            case, feeds = single_case(rng, name, size, "stdin"), ["pipe", "file", "file@", "trickle"]
        elif kind == "binary":
            size = rng.choice([rng.randrange(1, 300 * KIB), rng.randrange(MIB, 4 * MIB), rng.randrange(8 * MIB, 20 * MIB)])
            case, feeds = single_case(rng, name, size, "binary"), [None]
        else:
            case, feeds = multi_case(rng, name), [None]
        total += 1
        modes = MORE_MODES if kind in ("large", "multi", "binary") else MODES
        for f in check(case, binary, a.out, feeds, modes):
            failed += 1
            print(f, flush=True)
        if total % 50 == 0:
            print("%d cases, %d failing runs, %.0f s; workers: %s" % (total, failed, time.time() - t0,
                  " ".join("%s %d" % kv for kv in sorted(COUNTERS.items()))), flush=True)
    print("done: %d cases, %d failing runs, %.0f s" % (total, failed, time.time() - t0), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
