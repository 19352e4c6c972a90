#!/usr/bin/env bash
# Writes cmake/hot_functions.txt: the functions a built litseek runs, in the
# order the link lays them out first (cmake/layout.cmake), so that the code
# of a run lies in as few pages as it can. The host maps a program's code
# 64 KiB around each page it first touches: spread over the whole text, the
# run's 80 KB of code made 380 KiB of it resident.
#
# First come the functions of one-thread runs over one file (the one-thread
# resident set is the tightest), then those that runs with workers, a walk
# of a tree and many file arguments add. Names are as the object files
# spell them; a name the code no longer has is passed over by the link.
#
# Usage: scripts/hot_functions.sh [BUILD_DIR]   (default: build)
# Needs valgrind (callgrind). Run it again after a change that adds,
# renames or splits functions on a run's path; a stale list costs only
# resident pages, never a byte of output.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$PWD/$build/litseek
[ -x "$bin" ] || { echo "hot_functions: no $bin; build first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "hot_functions: needs valgrind" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Inputs: 24 MiB of CR LF text, the same text with LF line ends, 4 MiB of
# it followed by binary bytes (the program itself, eight times), a small
# tree and 2,000 small files named one by one.
(
  set +o pipefail  # head ends the pipe once it has enough
  find /usr/include -name '*.h' -type f -print0 | sort -z | xargs -0 cat 2>/dev/null |
    head -c $((24 << 20))
) >"$work/lf.txt"
sed 's/$/\r/' "$work/lf.txt" >"$work/crlf.txt"
head -c $((4 << 20)) "$work/lf.txt" >"$work/binary"
for _ in 1 2 3 4 5 6 7 8; do cat "$bin"; done >>"$work/binary"
mkdir -p "$work/tree" "$work/args"
for d in 0 1 2 3; do
  mkdir -p "$work/tree/d$d/e"
  for f in $(seq 0 39); do
    head -c $((f * 97 + 40)) "$work/crlf.txt" >"$work/tree/d$d/f$f.c"
    head -c $((f * 31 + 20)) "$work/crlf.txt" >"$work/tree/d$d/e/g$f.h"
  done
done
for f in $(seq -w 0 1999); do
  dd if="$work/crlf.txt" of="$work/args/a$f" bs=1 skip=$((10#$f * 37)) count=120 status=none
done

n=0
profile() {  # profile DIR ENV... -- ARGS...
  local dir=$1
  shift
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  n=$((n + 1))
  # Output through a pipe, as a run's usually goes (not to a device).
  (cd "$dir" && env 'NO(C)=1' "${envs[@]}" valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/cg.$n" "$bin" "$@" 2>/dev/null | cat >/dev/null) || true
  # Each function in the order of its first mention, caller or called.
  sed -nE 's/^c?fn=\([0-9]+\) (.+)$/\1/p' "$work/cg.$n" >>"$work/names"
}

one=LITSEEK_THREADS=1
: >"$work/names"
for opts in "" -c -l -i -w -vc -n -^ '-$' -ic -wl '-^$' -v; do
  for file in crlf.txt lf.txt binary; do
    if [ -n "$opts" ]; then
      profile "$work" "$one" -- "$opts" define "$file"
    else
      profile "$work" "$one" -- define "$file"
    fi
  done
done
profile "$work" "$one" -- -c zzzzqqqq crlf.txt
profile "$work" "$one" -- -l "#include <" crlf.txt
# The byte finder's loop for a pattern's rare pair comes in one form for
# each distance between the two bytes: all of them go with the one-thread
# runs' code, whichever a run's pattern takes.
nm --defined-only "$bin" | awk '$2 ~ /^[tTwW]$/ && $3 ~ /pass_quiet_steps/ {print $3}' |
  sort >>"$work/names"
for opts in -c -l -n; do
  profile "$work" LITSEEK_THREADS=2 -- "$opts" define crlf.txt
  profile "$work" LITSEEK_THREADS=4 -- "$opts" define crlf.txt
done
profile "$work" LITSEEK_THREADS=2 -- define crlf.txt
for threads in 1 2 4; do
  profile "$work" LITSEEK_THREADS=$threads -- -rn define tree
  profile "$work" LITSEEK_THREADS=$threads -- -rc int tree
  profile "$work/tree" LITSEEK_THREADS=$threads -- -r define '*.c'
done
profile "$work/args" "$one" -- define $(cd "$work/args" && echo a*)
profile "$work/args" -- define $(cd "$work/args" && echo a*)

# Only the names the binary has as functions of its own, each once.
nm --defined-only "$bin" | awk '$2 ~ /^[tTwW]$/ {print $3}' | sort -u >"$work/own"
{
  echo "# The functions litseek's runs go through, in the order the link lays"
  echo "# them out first. Written by scripts/hot_functions.sh; see"
  echo "# cmake/layout.cmake."
  awk 'NR == FNR {own[$1] = 1; next} ($1 in own) && !seen[$1]++' "$work/own" "$work/names"
} >cmake/hot_functions.txt
echo "hot_functions: $(grep -vc '^#' cmake/hot_functions.txt) functions in cmake/hot_functions.txt"
