#!/usr/bin/env python3
"""A model of litseek's search of one file or of standard input, written
from the description of the program's behaviour rather than from its code.

It gives what a run writes on standard output and its exit status (and, with
a non-empty NO(C), what it writes on standard error: nothing but
"No files found." when no argument named anything).

Use it as a module (see differ.py), or run it as the program itself:

    python3 tests/model/litseek_model.py [-options] pattern [files] < input

It covers the option letters that bear on a single file (c, i, l, n, o, v,
w, ^, $; b, u and r are accepted), several file arguments in a row, plain
directory arguments (one level, or the whole tree with r), and standard
input. Wildcards and the drive forms are not modelled.
"""

import os
import stat
import sys

CR, LF, CTRL_Z = 0x0D, 0x0A, 0x1A
PIECE = 1024          # the most bytes a line is delivered with
ARG_CAP = 100         # the most characters an argument holds
STDIN_LABEL = b"<stdin>"
NEWLINE = b"\r\n"

WORD = frozenset(b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_")
UPCASE = bytes(b - 32 if 0x61 <= b <= 0x7A else b for b in range(256))

USAGE_STATUS = 1


class Options:
    __slots__ = ("ignore_case", "invert", "line_numbers", "show_offsets",
                 "count_only", "names_only", "at_line_start", "at_line_end",
                 "recursive", "whole_word")

    def __init__(self):
        for name in self.__slots__:
            setattr(self, name, False)

    def apply(self, letters):
        table = {ord("I"): "ignore_case", ord("V"): "invert",
                 ord("L"): "line_numbers", ord("O"): "show_offsets",
                 ord("C"): "count_only", ord("N"): "names_only",
                 ord("^"): "at_line_start", ord("$"): "at_line_end",
                 ord("R"): "recursive", ord("W"): "whole_word"}
        for ch in letters:
            name = table.get(UPCASE[ch])
            if name:
                setattr(self, name, True)


def pieces(data):
    """Yield (start, length) of every line the reader hands out, in order.

    start is the reader's position before the line was read (the offset of
    the line's first byte); length is the line's length after the Ctrl-Z
    trim. The reading of a buffered entry: a line ends at CR LF, which is
    consumed; a line is cut after 1024 bytes, and a CR LF directly behind a
    full piece is consumed with it; a lone CR is an ordinary byte, but a CR
    that would be the 1025th byte starts the next piece. Trailing Ctrl-Z
    bytes are dropped from a line (still consumed), and a line of nothing
    but Ctrl-Z ends the data.
    """
    end = len(data)
    pos = 0
    find = data.find
    while True:
        start = pos
        stored = 0
        while True:
            room = PIECE - stored
            if room > 0:
                q = find(b"\r", pos, pos + room)
                if q < 0:
                    take = min(room, end - pos)
                    pos += take
                    stored += take
                else:
                    stored += q - pos
                    pos = q
            if pos >= end:
                if stored == 0:
                    return
                break
            if data[pos] != CR:
                break                      # room used up
            pos += 1                       # consume the CR
            if pos < end and data[pos] == LF:
                pos += 1                   # CR LF ends the line
                break
            if stored < PIECE:             # an ordinary CR
                stored += 1
                continue
            pos -= 1                       # pushed back: starts the next line
            break
        n = stored
        while n > 0 and data[start + n - 1] == CTRL_Z:
            n -= 1
        if stored > 0 and n == 0:
            return                         # a line of Ctrl-Z only ends the data
        yield start, n


class BlockReader:
    """The reader of a buffered entry step by step, with its 512-byte data
    buffer and its push-back: slower than pieces(), but it also knows the
    DOS position, the end of the last 512-byte read, which a standard
    input shared with the next command is left at."""

    BLOCK = 512

    def __init__(self, data):
        self.data = data
        self.dos = 0          # bytes the DOS reads have handed over
        self.buf = b""
        self.rp = 0           # read position in buf
        self.eof = False

    def refill(self):
        chunk = self.data[self.dos:self.dos + self.BLOCK]
        self.dos += len(chunk)
        self.buf = chunk
        self.rp = 0
        return len(chunk)

    def filepos(self):
        return self.dos - (len(self.buf) - self.rp)

    def fgetline(self, limit=PIECE):
        """The line as bytes, or None at the end of the data."""
        if self.eof:
            return None
        stored = bytearray()
        room = limit
        while True:
            while room > 0:                                    # step 1
                buf, rp = self.buf, self.rp
                count = len(buf) - rp
                if count > room:
                    q = buf.find(b"\r", rp, rp + room)
                    end = rp + room if q < 0 else q
                    stored += buf[rp:end]
                    room -= end - rp
                    self.rp = end
                    break
                q = buf.find(b"\r", rp)
                if q >= 0:
                    stored += buf[rp:q]
                    room -= q - rp
                    self.rp = q
                    break
                stored += buf[rp:]
                room -= count
                self.rp = len(buf)
                got = self.refill()
                if not (room > 0 and got > 0):
                    break
            if len(self.buf) - self.rp == 0:                     # step 2
                if not stored:
                    self.eof = True
                    return None
                return self.trim(stored)
            if self.buf[self.rp] != CR:                         # step 3
                return self.trim(stored)
            self.rp += 1                                        # step 4
            if self.rp == len(self.buf):
                self.refill()
            if self.rp < len(self.buf) and self.buf[self.rp] == LF:
                self.rp += 1
                return self.trim(stored)
            if room > 0:                                        # step 5
                stored.append(CR)
                room -= 1
                continue
            if self.rp > 0:                                     # push-back
                self.rp -= 1
            else:
                self.buf = b"\r" + self.buf
            return self.trim(stored)

    def trim(self, stored):
        n = len(stored)
        while n > 0 and stored[n - 1] == CTRL_Z:
            n -= 1
        if n == 0 and stored:
            self.eof = True
            return None
        return bytes(stored[:n])


def block_pieces(data):
    """(start, length, DOS position after the line) for every line, as
    BlockReader reads them, and the DOS position after the end."""
    r = BlockReader(data)
    out = []
    while True:
        start = r.filepos()
        line = r.fgetline()
        if line is None:
            return out, r.dos
        out.append((start, len(line), r.dos))


def stdin_position(args, stdin_data):
    """Where a run leaves a standard input that is a regular file: the DOS
    position of its 512-byte reads when the scan ended (at its first
    reported line under names-only, else at the end of the data)."""
    opt = Options()
    index = 0
    if args and args[0][:1] == b"-":
        opt.apply(args[0][:ARG_CAP])
        index = 1
    if len(args) != index + 1:
        return 0
    lines, end = block_pieces(stdin_data)
    if not opt.names_only or opt.count_only:
        return end
    r = Run(opt, args[index][:ARG_CAP])
    folded = stdin_data.translate(UPCASE) if opt.ignore_case else stdin_data
    for start, n, dos in lines:
        k = find_match(stdin_data, folded, start, n, r.pattern, opt)
        if (k is None) == opt.invert:
            return dos
    return end


def find_match(data, folded, start, n, pat, opt):
    """Offset in the line of the leftmost occurrence meeting every chosen
    condition, or None. folded is data with the case map applied."""
    m = len(pat)
    if m == 0:
        return 0                           # the empty pattern: every line, offset 0
    if n < m:
        return None
    stop = start + n

    def word_ok(i):
        if i > start and data[i - 1] in WORD:
            return False
        if i + m < stop and data[i + m] in WORD:
            return False
        return True

    if opt.at_line_start or opt.at_line_end:
        if opt.at_line_start:
            i = start
        else:
            i = stop - m
        if opt.at_line_start and opt.at_line_end and n != m:
            return None
        if not folded.startswith(pat, i, i + m):
            return None
        if opt.whole_word and not word_ok(i):
            return None
        return i - start
    i = folded.find(pat, start, stop)
    while i >= 0:
        if not opt.whole_word or word_ok(i):
            return i - start
        i = folded.find(pat, i + 1, stop)
    return None


class Run:
    def __init__(self, opt, pattern):
        self.opt = opt
        self.pattern = pattern.translate(UPCASE) if opt.ignore_case else pattern
        self.match_count = 0
        self.files_found = 0
        self.out = []

    def scan(self, data, name, base=0):
        """base: the file position the data begins at (a standard input
        that an earlier command left part-way through a file)."""
        opt = self.opt
        out = self.out
        folded = data.translate(UPCASE) if opt.ignore_case else data
        pat = self.pattern
        line_number = 0
        for start, n in pieces(data):
            line_number += 1
            k = find_match(data, folded, start, n, pat, opt)
            if opt.invert:
                if k is not None:
                    continue
                k = 0
            elif k is None:
                continue
            self.match_count += 1
            if opt.count_only:
                continue
            if opt.names_only:
                out.append(name + NEWLINE)
                return
            line = [name]
            if opt.line_numbers:
                line.append(b"(%d)" % line_number)
            if opt.show_offsets:
                line.append(b"(#%X)" % (base + start + k))
                line.append(NEWLINE)
            else:
                line.append(b" ")
                line.append(data[start:start + n])
                line.append(NEWLINE)
            out.append(b"".join(line))

    def visit(self, path):
        self.files_found += 1
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return                         # cannot be opened: skipped, still found
        self.scan(data, path)

    def walk(self, dirpath, path):
        """One level of a directory search: dirpath is the directory on disk,
        path the name its entries are reported under (ending in '/')."""
        try:
            names = sorted(os.listdir(dirpath))
        except OSError:
            return
        for entry in names:
            full = path + entry
            if len(full) > ARG_CAP or full.endswith(b"."):
                continue
            try:
                st = os.lstat(full)
            except OSError:
                continue
            if stat.S_ISDIR(st.st_mode):
                self.visit(full)
                if self.opt.recursive:
                    self.walk(full, full + b"/")
            elif stat.S_ISREG(st.st_mode):
                self.visit(full)
            elif stat.S_ISLNK(st.st_mode):
                try:
                    if stat.S_ISREG(os.stat(full).st_mode):
                        self.visit(full)
                except OSError:
                    pass

    def argument(self, arg):
        if len(arg) > ARG_CAP or arg.rstrip(b" ") == b"":
            return
        if not os.path.lexists(arg):
            return
        if os.path.isdir(arg):
            self.walk(arg, arg + b"/")
            return
        self.visit(arg)


def run(args, stdin_data=b"", stdin_base=0):
    """args: the arguments as bytes, program name left out; stdin_data the
    bytes standard input holds from its position stdin_base on.
    Returns (stdout bytes, exit status, stderr bytes under a non-empty NO(C))."""
    opt = Options()
    index = 0
    if args and args[0][:1] == b"-":
        opt.apply(args[0][:ARG_CAP])
        index = 1
    if len(args) <= index:
        return b"", USAGE_STATUS, None
    r = Run(opt, args[index][:ARG_CAP])
    files = args[index + 1:]
    if not files:
        r.scan(stdin_data, STDIN_LABEL, stdin_base)
        r.files_found = 1
    else:
        for arg in files:
            r.argument(arg)
    if opt.count_only:
        r.out.append(b"%d lines.\r\n" % r.match_count)
    err = b"" if r.files_found else b"No files found.\r\n"
    return b"".join(r.out), 0, err


def main():
    args = [os.fsencode(a) for a in sys.argv[1:]]
    stdin_data = b""
    opt_end = 1 if args and args[0][:1] == b"-" else 0
    if len(args) == opt_end + 1:
        stdin_data = sys.stdin.buffer.read()
    out, status, err = run(args, stdin_data)
    sys.stdout.buffer.write(out)
    if err:
        sys.stderr.buffer.write(err)
    return status


if __name__ == "__main__":
    sys.exit(main())
