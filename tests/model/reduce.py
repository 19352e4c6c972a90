#!/usr/bin/env python3
"""Shrink a failing case that differ.py kept, while litseek and the model
still disagree on it in the same way of running (threads, input).

    python3 tests/model/reduce.py --binary build/litseek DIR [--rounds N]

DIR is the case's folder (with files/, case.json and stdin when there is
one). The largest input is cut down by removing chunks, halving their size
until single bytes; the result is written to DIR/reduced/ with a run.sh, and
the model's and litseek's outputs for it.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import differ  # noqa: E402


def load(d):
    with open(os.path.join(d, "case.json")) as f:
        meta = json.load(f)
    files = {}
    root = os.path.join(d, "files")
    for base, dirs, names in os.walk(root):
        for n in dirs:
            rel = os.path.relpath(os.path.join(base, n), root)
            files.setdefault(os.fsencode(rel), None)
        for n in names:
            if n.startswith(".."):
                continue          # the driver's own files
            rel = os.path.relpath(os.path.join(base, n), root)
            with open(os.path.join(base, n), "rb") as f:
                files[os.fsencode(rel)] = f.read()
    stdin = None
    if meta["stdin"]:
        with open(os.path.join(d, "stdin"), "rb") as f:
            stdin = f.read()
    args = [bytes.fromhex(a) for a in meta["args"]]
    return meta, args, files, stdin


def fails(binary, meta, args, files, stdin):
    case = differ.Case("reduce", args, files, stdin)
    feeds = [meta["feed"]]
    if meta.get("to_file"):
        modes, to_file = [], True
    else:
        modes, to_file = [(str(meta["threads"]), meta["threads"])], False
    out = tempfile.mkdtemp(prefix="lsm-reduce-")
    try:
        return bool(differ.check(case, binary, out, feeds, modes, to_file))
    finally:
        shutil.rmtree(out, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("dir")
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    meta, args, files, stdin = load(a.dir)
    if not fails(binary, meta, args, files, stdin):
        print("the case does not fail now")
        return 1
    # drop whole files first
    for name in sorted(files):
        if files[name] is None:
            continue
        trial = dict(files)
        trial[name] = b""
        if fails(binary, meta, args, trial, stdin):
            files = trial

    def sizes():
        items = [(len(v), k) for k, v in files.items() if v]
        if stdin:
            items.append((len(stdin), None))
        return sorted(items, reverse=True, key=lambda t: t[0])

    for _, key in sizes():
        data = stdin if key is None else files[key]
        chunk = max(1, len(data) // 2)
        while chunk >= 1:
            i = 0
            changed = False
            while i < len(data):
                trial_data = data[:i] + data[i + chunk:]
                if key is None:
                    ok = fails(binary, meta, args, files, trial_data)
                else:
                    trial = dict(files)
                    trial[key] = trial_data
                    ok = fails(binary, meta, args, trial, stdin)
                if ok:
                    data = trial_data
                    changed = True
                else:
                    i += chunk
            print("chunk %d: %d bytes" % (chunk, len(data)), flush=True)
            if not changed or chunk > 1:
                chunk //= 2
        if key is None:
            stdin = data
        else:
            files[key] = data
    case = differ.Case("reduced", args, files, stdin)
    dest = os.path.join(a.dir, "reduced-run")
    differ.check(case, binary, dest, [meta["feed"]], differ.MORE_MODES)
    print("reduced case kept under", dest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
