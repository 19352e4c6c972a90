#!/usr/bin/env bash
# Benchmark: litseek side by side with GNU grep -F and ripgrep on the same
# data, page cache warm, output through a pipe. ripgrep is timed twice: with
# one thread (rg -F -uuu -a -j1) and with its default threads. Run from the
# repository root:
#
#   bench/run.sh [--cpus LIST]...
#
# and for a quick run while developing (a few minutes):
#
#   BENCH_SIZE_MB=64 BENCH_TREE_FILES=3000 BENCH_ARGS_FILES=5000 bench/run.sh
#
# It builds the release binary (or brings it up to date), installs hyperfine,
# ripgrep, GNU time and jq from the distribution when they are missing
# (apt-get, as root), makes its deterministic data under
# ${TMPDIR:-/tmp}/litseek-bench (reused while its parameters and the
# generator are unchanged), checks that litseek selects exactly the lines
# grep selects on every workload (and stops if not), then times each
# workload with hyperfine and measures peak resident sets, and prints one
# table of medians and ratios for each processor set. Nothing is written
# inside the work tree but the build folder.
#
# Processor sets: --cpus LIST, given once or more, is a taskset CPU list
# (0, 0,1, 0-3, 0-7:2) or "all". Every row is timed on each set: each timed
# command, litseek's and every peer's alike, runs as "taskset -c LIST
# command"; "all" runs it as it is, on the processors the script was given.
# Without --cpus the sets are 0, 0,1 and all. A set that names a processor
# the run does not have is left out with a note.
#
# Rounds: the whole set of rows, on every processor set, is timed
# BENCH_ROUNDS times in turn, BENCH_RUNS runs of each command a round (after
# one warm-up), so that a slow minute of a busy machine is spread over all
# the commands rather than landing on one. A command's time is the median of
# all its runs in all rounds.
#
# The report: the machine and the data, then for each processor set, titled
# with the set and its number of processors, a table with for each command
# its median wall time in seconds and, in brackets, its CPU time (user +
# system, hyperfine's means over the runs), litseek's ratios to the others'
# medians, and peak resident sets (KiB, one run) of litseek, of litseek with
# LITSEEK_THREADS=1 on the rows of one file, and of grep. Below the
# absent-literal row are two more, timed in its runs: litseek with
# LITSEEK_THREADS=1 (its ratios are to that row's grep and ripgrep), and the
# floor, bench/read_floor.cc reading corpus.txt in 128 KiB reads, each
# scanned with memchr for a byte the file does not hold. litseek/floor, on
# those rows, is litseek's time over the floor's. A second, small table per
# set gives the spread of the per-round medians of litseek and of rg -j1
# (min-max) and of their ratio, round by round: ripgrep's times on one file
# vary by up to a factor of two between runs on a busy machine. The report
# is also written to results/report.txt under the data folder, beside each
# round's hyperfine exports.
#
# The recursive row's tree is shaped like a source tree: files and
# subdirectories side by side at every level, files 1 to 8 levels deep, some
# directories of hundreds of entries, every path as the walk names it
# ("tree/...") at most 95 characters, and the rare literal in every 100th
# file in walk order, so a walk that leaves out files fails the check before
# any timing.
#
# Knobs (environment):
#   BENCH_SIZE_MB     corpus size in MiB (default 1024; smaller for a quick run)
#   BENCH_RUNS        timed runs per command in each round (default 10, after
#                     one warm-up)
#   BENCH_ROUNDS      interleaved rounds (default 3)
#   BENCH_TREE_FILES  files of the recursive tree (default 30000)
#   BENCH_TREE_MB     their total size in MiB (default 194 for 30000 files, in
#                     proportion for other counts, 1 at least)
#   BENCH_SMALL_TREE_FILES  files of the tree of small files (default 30000)
#   BENCH_SMALL_TREE_MB     their total size in MiB (default 30: about 1 KiB a file)
#   BENCH_BIG_TREE    1: time the rows of the tree of small files on a tree of
#                     BENCH_BIG_TREE_FILES files as well (default 300000, in
#                     BENCH_BIG_TREE_MB MiB, default 300); made when first asked
#   BENCH_ARGS_FILES  file arguments of the many-arguments row (default 100000;
#                     fewer when the host's ARG_MAX cannot hold that many)
#   BENCH_WORD        the common word of the count and output-heavy rows (in)
#   BENCH_BUILD_DIR   build folder (default build)
#   BENCH_LITSEEK     a litseek binary to use instead of building one
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

size_mb=${BENCH_SIZE_MB:-1024}
runs=${BENCH_RUNS:-10}
rounds=${BENCH_ROUNDS:-3}
tree_files=${BENCH_TREE_FILES:-30000}
tree_mb=${BENCH_TREE_MB:-$(((tree_files * 194 + 29999) / 30000))}
small_files=${BENCH_SMALL_TREE_FILES:-30000}
small_mb=${BENCH_SMALL_TREE_MB:-$(((small_files + 1023) / 1024))}
big_tree=${BENCH_BIG_TREE:-0}
big_files=${BENCH_BIG_TREE_FILES:-300000}
big_mb=${BENCH_BIG_TREE_MB:-$(((big_files + 1023) / 1024))}
args_files=${BENCH_ARGS_FILES:-100000}
build_dir=${BENCH_BUILD_DIR:-build}
data=${TMPDIR:-/tmp}/litseek-bench
results=$data/results

# The planted literals and the absent one (bench/make_data.cc plants the
# first two, the third nowhere, and drops every pool line that holds one of
# them in any case) and the common word, which is the text's
# own. The pool's lines are short (about 40 bytes on average, a fifth of
# them empty): 'the' is in only about 9% of them, 'in' in about 28%, the
# commonest share of any English word there, so 'in' stands for the word in
# a third of the lines. The table states the share measured.
rare=Quetzalcoatl
rare_folded=quetzalcoatl  # searched for with ignore-case options
common=marmalade
absent=hippopotamus
word=${BENCH_WORD:-in}

export LC_ALL=C  # grep: bytes, ASCII case folding and word characters, as litseek

note() { printf '%s\n' "bench: $*" >&2; }
die() {
  printf '%s\n' "bench: FAILED: $*" >&2
  exit 1
}

cpu_lists=()
while [ $# -gt 0 ]; do
  case $1 in
    --cpus)
      [ $# -ge 2 ] || die "--cpus needs a list of processors, such as 0, 0,1, 0-3 or all"
      cpu_lists+=("$2")
      shift 2
      ;;
    --cpus=*)
      cpu_lists+=("${1#--cpus=}")
      shift
      ;;
    -h | --help)
      sed -n '2,/^set -euo pipefail$/ { /^set /d; s/^# \{0,1\}//; p; }' "$0"
      exit 0
      ;;
    *) die "unknown argument '$1' (usage: bench/run.sh [--cpus LIST]...)" ;;
  esac
done
[ ${#cpu_lists[@]} -gt 0 ] || cpu_lists=(0 '0,1' all)
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a count of rounds, not '$rounds'"

# ---- Tools.

run_as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    return 1
  fi
}

apt_updated=0
apt_install() {
  command -v apt-get >/dev/null || return 1
  if [ "$apt_updated" = 0 ]; then
    run_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2 || return 1
    apt_updated=1
  fi
  run_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >&2
}

if ! command -v hyperfine >/dev/null; then
  note "installing hyperfine"
  apt_install hyperfine || die "hyperfine is missing and could not be installed"
fi
if [ ! -x /usr/bin/time ]; then
  note "installing GNU time"
  apt_install time || die "/usr/bin/time is missing and could not be installed"
fi
if ! command -v rg >/dev/null; then
  note "installing ripgrep"
  apt_install ripgrep || note "ripgrep could not be installed: its columns stay empty"
fi
have_rg=0
command -v rg >/dev/null && have_rg=1
command -v grep >/dev/null || die "grep is missing"
if ! command -v jq >/dev/null; then
  note "installing jq"
  apt_install jq || die "jq (to read hyperfine's exports) is missing and could not be installed"
fi

# ---- Processor sets.

# The processors of a taskset CPU list (N, N-M and N-M:STEP, joined by
# commas), one a line in increasing order; a failure when LIST is not one.
cpu_numbers() {
  awk -v list="$1" 'BEGIN {
    n = split(list, part, ",")
    if (n == 0) exit 1
    for (i = 1; i <= n; i++) {
      if (part[i] ~ /^[0-9]+$/) {
        a = b = part[i] + 0
        step = 1
      } else if (part[i] ~ /^[0-9]+-[0-9]+(:[0-9]+)?$/) {
        k = split(part[i], f, /[-:]/)
        a = f[1] + 0
        b = f[2] + 0
        step = k == 3 ? f[3] + 0 : 1
        if (b < a || step < 1) exit 1
      } else {
        exit 1
      }
      for (c = a; c <= b; c += step) seen[c] = 1
    }
    for (c in seen) print c
  }' | sort -n
}

# The processors this script may run on (its affinity), which "all" means.
given_list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
given=$(cpu_numbers "$given_list") || die "cannot read the processors of this run"
given_count=$(wc -l <<<"$given")

# cpu_sets: the lists kept, in the order given; cpu_counts: their
# processors; cpu_keys: the processors named, to time each set once.
cpu_sets=()
cpu_counts=()
cpu_keys=()
for list in "${cpu_lists[@]}"; do
  wanted=""
  if [ "$list" = all ]; then
    key=all
  else
    wanted=$(cpu_numbers "$list") ||
      die "--cpus $list: not a processor list (such as 0, 0,1, 0-3, 0-7:2 or all)"
    key=$(paste -sd, - <<<"$wanted")
  fi
  if [[ " ${cpu_keys[*]} " == *" $key "* ]]; then
    note "--cpus $list names the processors of a set given before it: timed once"
    continue
  fi
  if [ "$list" = all ]; then
    cpu_sets+=(all)
    cpu_counts+=("$given_count")
    cpu_keys+=(all)
    continue
  fi
  missing=$(awk 'NR == FNR { have[$1]; next } !($1 in have)' <(echo "$given") <(echo "$wanted") |
    paste -sd, -)
  if [ -n "$missing" ]; then
    note "leaving out --cpus $list: this run has processors $given_list, not $missing"
    continue
  fi
  command -v taskset >/dev/null || die "--cpus $list needs taskset (util-linux), which is missing"
  taskset -c "$list" true || die "taskset -c $list fails"
  cpu_sets+=("$list")
  cpu_counts+=("$(wc -l <<<"$wanted")")
  cpu_keys+=("$key")
done
[ ${#cpu_sets[@]} -gt 0 ] || die "no processor set to time on"

# ---- The binary.

if [ -n "${BENCH_LITSEEK:-}" ]; then
  litseek=$(cd "$(dirname "$BENCH_LITSEEK")" && pwd)/$(basename "$BENCH_LITSEEK")
else
  if [ ! -f "$build_dir/build.ninja" ] ||
    ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build_dir/CMakeCache.txt"; then
    note "configuring a release build in $build_dir"
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
  fi
  # Built when missing, and brought up to date otherwise (a no-op when it
  # is), so that a stale binary is never timed.
  note "building $build_dir/litseek"
  cmake --build "$build_dir" --target litseek >&2
  litseek=$root/$build_dir/litseek
fi
[ -x "$litseek" ] || die "no litseek binary at $litseek"

# ---- Data.

mkdir -p "$data" "$results"
# compile NAME WHAT: $data/NAME from bench/NAME.cc, again whenever the
# source changes.
compile_tool() {
  local bin=$data/$1 sum
  sum=$(cksum <"bench/$1.cc" | cut -d' ' -f1)
  if [ ! -x "$bin" ] || [ "$(cat "$bin.sum" 2>/dev/null)" != "$sum" ]; then
    note "compiling $2"
    "${CXX:-c++}" -O2 -std=c++20 -Wall -Wextra -o "$bin" "bench/$1.cc"
    echo "$sum" >"$bin.sum"
  fi
}
compile_tool make_data "the data generator"
compile_tool read_floor "the floor (bench/read_floor.cc)"
generator=$data/make_data
floor=$data/read_floor
gen_sum=$(cat "$generator.sum")

# The pool: every licence text, copyright file and changelog the machine
# carries, in byte order of their names. Made once and kept, so that a later
# install cannot change the corpus behind the stamps.
pool=$data/pool.txt
if [ ! -s "$pool" ]; then
  note "collecting English text for the pool"
  {
    find /usr/share/common-licenses -type f 2>/dev/null | sort | while read -r f; do cat "$f"; done
    find /usr/share/doc -name copyright -type f 2>/dev/null | sort | while read -r f; do cat "$f"; done
    find /usr/share/doc -name 'changelog*.gz' -type f 2>/dev/null | sort |
      while read -r f; do gzip -dc "$f" 2>/dev/null || true; done
  } >"$pool.tmp"
  if [ "$(wc -c <"$pool.tmp")" -lt 4000000 ]; then
    # A machine stripped of its documentation: add the manual pages.
    find /usr/share/man -name '*.gz' -type f 2>/dev/null | sort |
      while read -r f; do gzip -dc "$f" 2>/dev/null || true; done >>"$pool.tmp"
  fi
  mv "$pool.tmp" "$pool"
fi
pool_sum=$(cksum <"$pool" | cut -d' ' -f1)

# meta FILE KEY: true when FILE was written for exactly KEY.
meta_is() { [ -f "$1" ] && [ "$(head -n1 "$1")" = "$2" ]; }
meta_get() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }

corpus_meta=$data/corpus.meta
corpus_key="corpus $size_mb gen $gen_sum pool $pool_sum"
if ! meta_is "$corpus_meta" "$corpus_key" || [ ! -f "$data/corpus.txt" ]; then
  note "generating a CR LF corpus of $size_mb MiB"
  rm -f "$corpus_meta"
  "$generator" corpus "$pool" "$data/corpus.tmp" "$size_mb" >"$corpus_meta.tmp"
  mv "$data/corpus.tmp" "$data/corpus.txt"
  { echo "$corpus_key"; cat "$corpus_meta.tmp"; } >"$corpus_meta"
  rm -f "$corpus_meta.tmp"
fi
[ "$(wc -c <"$data/corpus.txt")" = "$(meta_get "$corpus_meta" bytes)" ] ||
  die "$data/corpus.txt does not have the size its stamp records; remove $data"

# make_tree NAME FILES MEBIBYTES: the tree $data/NAME (and its stamp
# $data/NAME.meta), made unless it is there for these parameters.
make_tree() {
  local name=$1 files=$2 mb=$3
  local meta=$data/$name.meta key="tree $2 $3 gen $gen_sum pool $pool_sum"
  if ! meta_is "$meta" "$key" || [ ! -d "$data/$name" ]; then
    note "generating $files files ($mb MiB) in $name"
    rm -rf "$meta" "${data:?}/$name" "$data/$name.tmp"
    "$generator" tree "$pool" "$data/$name.tmp" "$files" "$mb" >"$meta.tmp"
    mv "$data/$name.tmp" "$data/$name"
    { echo "$key"; cat "$meta.tmp"; } >"$meta"
    rm -f "$meta.tmp"
  fi
}
tree_meta=$data/tree.meta
make_tree tree "$tree_files" "$tree_mb"
# The tree of small files: the same shape, a KiB a file; and, when asked,
# one of ten times as many.
small_meta=$data/small-tree.meta
make_tree small-tree "$small_files" "$small_mb"
big_meta=$data/big-tree.meta
[ "$big_tree" = 1 ] && make_tree big-tree "$big_files" "$big_mb"

# As many file arguments as the host's ARG_MAX holds: each name is six bytes,
# a NUL and an 8-byte pointer; the environment and 64 KiB of room come first.
arg_max=$(getconf ARG_MAX)
env_bytes=$(env | awk '{ n += length($0) + 1 + 8 } END { print n + 0 }')
fit=$(((arg_max - env_bytes - 65536) / 15))
if [ "$args_files" -gt "$fit" ]; then
  note "ARG_MAX ($arg_max) holds only $fit file arguments of 6 bytes"
  args_files=$fit
fi
args_meta=$data/args.meta
args_key="args $args_files gen $gen_sum pool $pool_sum"
if ! meta_is "$args_meta" "$args_key" || [ ! -d "$data/args" ]; then
  note "generating $args_files small files for the many-arguments row"
  rm -rf "$args_meta" "$data/args" "$data/args.tmp"
  "$generator" args "$pool" "$data/args.tmp" "$args_files" >"$args_meta.tmp"
  mv "$data/args.tmp" "$data/args"
  { echo "$args_key"; cat "$args_meta.tmp"; } >"$args_meta"
  rm -f "$args_meta.tmp"
fi

lines=$(meta_get "$corpus_meta" lines)
corpus_bytes=$(meta_get "$corpus_meta" bytes)
common_lines=$(meta_get "$corpus_meta" common)
tree_bytes=$(meta_get "$tree_meta" bytes)

# ---- Sameness, before any timing: litseek must select the lines grep
# selects. Counts through litseek's count line ("N lines."); where the lines
# are printed, the printed bytes too, with litseek's name prefix rewritten
# into grep's form.

ls_run() { env 'NO(C)=1' "$litseek" "$@"; }
# The number in litseek's count line, or a failure when the line is not one.
ls_count() {
  local out
  out=$(ls_run "$@" | tr -d '\n')
  [[ "$out" =~ ^([0-9]+)\ lines\.$'\r'$ ]] || die "litseek $* printed no count line: '$out'"
  echo "${BASH_REMATCH[1]}"
}
same() {  # what, litseek's count, grep's count, the count the data fixes
  [ "$2" = "$3" ] || die "$1: litseek selects $2 lines, grep $3"
  [ -z "${4:-}" ] || [ "$3" = "$4" ] || die "$1: grep selects $3 lines, the data plants $4"
  note "same lines: $1 ($2)"
}
same_bytes() {  # what, then two files
  cmp -s "$2" "$3" || die "$1: litseek's printed lines differ from grep's ($2, $3)"
  note "same bytes: $1"
}

cd "$data"
check_dir=$results/check
mkdir -p "$check_dir"

same "rare literal" "$(ls_count -c "$rare" corpus.txt)" \
  "$(grep -F -c "$rare" corpus.txt)" 100
ls_run "$rare" corpus.txt | sed 's/^corpus\.txt //' >"$check_dir/rare.ls"
grep -F "$rare" corpus.txt >"$check_dir/rare.grep"
same_bytes "rare literal, printed" "$check_dir/rare.ls" "$check_dir/rare.grep"

same "1% literal" "$(ls_count -lc "$common" corpus.txt)" \
  "$(grep -F -c "$common" corpus.txt)" "$common_lines"
ls_run -l "$common" corpus.txt | sed 's/^corpus\.txt(\([0-9]*\)) /\1:/' >"$check_dir/common.ls"
grep -F -n "$common" corpus.txt >"$check_dir/common.grep"
same_bytes "1% literal, line numbers" "$check_dir/common.ls" "$check_dir/common.grep"

word_lines=$(grep -F -c "$word" corpus.txt)
same "common word" "$(ls_count -c "$word" corpus.txt)" "$word_lines"
word_share=$(awk -v a="$word_lines" -v b="$lines" 'BEGIN { printf "%.1f", 100 * a / b }')

same "rare literal, ignore case" "$(ls_count -ic "$rare_folded" corpus.txt)" \
  "$(grep -F -i -c "$rare_folded" corpus.txt)" 100
same "1% literal, whole word" "$(ls_count -wc "$common" corpus.txt)" \
  "$(grep -F -w -c "$common" corpus.txt)" "$common_lines"
same "invert, 1% literal" "$(ls_count -vc "$common" corpus.txt)" \
  "$(grep -F -v -c "$common" corpus.txt)" "$((lines - common_lines))"
same "absent literal" "$(ls_count -c "$absent" corpus.txt)" \
  "$(grep -F -c "$absent" corpus.txt)" 0
# The floor must read the whole file and find nothing.
floor_out=$("$floor" corpus.txt)
[ "$floor_out" = "bytes $corpus_bytes found 0" ] ||
  die "the floor printed '$floor_out', not 'bytes $corpus_bytes found 0'"
note "floor reads the corpus: $floor_out"

ls_run -rn "$rare" tree | tr -d '\r' | sort >"$check_dir/tree.ls"
grep -F -r -l "$rare" tree | sort >"$check_dir/tree.grep"
same "names, recursive" "$(wc -l <"$check_dir/tree.ls")" "$(wc -l <"$check_dir/tree.grep")" \
  "$(meta_get "$tree_meta" rare_files)"
same_bytes "names, recursive" "$check_dir/tree.ls" "$check_dir/tree.grep"
# Every file of the tree holds a line, so the empty pattern names them all.
ls_run -rn '' tree | tr -d '\r' | sort >"$check_dir/tree-all.ls"
grep -F -r -l '' tree | sort >"$check_dir/tree-all.grep"
same "every file, recursive" "$(wc -l <"$check_dir/tree-all.ls")" \
  "$(wc -l <"$check_dir/tree-all.grep")" "$(meta_get "$tree_meta" files)"
same_bytes "every file, recursive" "$check_dir/tree-all.ls" "$check_dir/tree-all.grep"

# check_tree NAME META: litseek names exactly the files grep names in the
# tree, for the rare literal and for the empty pattern (every file).
check_tree() {
  local name=$1 meta=$2
  ls_run -rn "$rare" "$name" | tr -d '\r' | sort >"$check_dir/$name.ls"
  grep -F -r -l "$rare" "$name" | sort >"$check_dir/$name.grep"
  same "names, recursive, $name" "$(wc -l <"$check_dir/$name.ls")" \
    "$(wc -l <"$check_dir/$name.grep")" "$(meta_get "$meta" rare_files)"
  same_bytes "names, recursive, $name" "$check_dir/$name.ls" "$check_dir/$name.grep"
  ls_run -rn '' "$name" | tr -d '\r' | sort >"$check_dir/$name-all.ls"
  grep -F -r -l '' "$name" | sort >"$check_dir/$name-all.grep"
  same "every file, recursive, $name" "$(wc -l <"$check_dir/$name-all.ls")" \
    "$(wc -l <"$check_dir/$name-all.grep")" "$(meta_get "$meta" files)"
  same_bytes "every file, recursive, $name" "$check_dir/$name-all.ls" "$check_dir/$name-all.grep"
  same "absent literal, recursive, $name" "$(ls_run -rn "$absent" "$name" | wc -l)" \
    "$(grep -F -r -l "$absent" "$name" | wc -l)" 0
}
check_tree small-tree "$small_meta"
[ "$big_tree" = 1 ] && check_tree big-tree "$big_meta"

# The output-heavy row prints about a third of the corpus: compare it as a
# stream rather than keep a copy.
cmp -s <(ls_run "$word" corpus.txt | sed 's/^corpus\.txt //') <(grep -F "$word" corpus.txt) ||
  die "common word, printed: litseek's printed lines differ from grep's"
note "same bytes: common word, printed"

# The names are f and five digits: none can be taken for an option.
# shellcheck disable=SC2035
(
  cd args
  same "$args_files file arguments" "$(ls_count -c "$rare" *)" \
    "$(grep -F -h -c "$rare" * | awk '{ n += $1 } END { print n + 0 }')" \
    "$(meta_get "$args_meta" rare_files)"
  ls_run "$rare" * | sed 's/ /:/' >"$check_dir/args.ls"
  grep -F "$rare" * >"$check_dir/args.grep"
  same_bytes "$args_files file arguments, printed" "$check_dir/args.ls" "$check_dir/args.grep"
)

# ---- Timing.

q() { printf '%q' "$1"; }
L=$(q "$litseek")
F=$(q "$floor")

rows=()
# row TITLE DIR KIND LITSEEK GREP RG-OPTIONS [HYPERFINE-OPTIONS]: one
# workload, run in DIR under $data; ripgrep runs as "rg -F -uuu -a -j1
# RG-OPTIONS" and as "rg -F -uuu -a RG-OPTIONS" (its default threads). KIND
# is "file" for a row of corpus.txt alone (litseek's resident set is measured
# with LITSEEK_THREADS=1 too), "absent" for the row that also times litseek
# with LITSEEK_THREADS=1 and the floor, "many" for a row of many files.
row() { rows+=("$1"$'\t'"$2"$'\t'"$3"$'\t'"$4"$'\t'"$5"$'\t'"$6"$'\t'"${7:-}"); }
row "rare literal (100 lines), print lines" . file \
  "$L $rare corpus.txt" "grep -F $rare corpus.txt" "$rare corpus.txt"
row "1% literal, line numbers" . file \
  "$L -l $common corpus.txt" "grep -F -n $common corpus.txt" "-n $common corpus.txt"
row "count lines with '$word' ($word_share% of lines)" . file \
  "$L -c $word corpus.txt" "grep -F -c $word corpus.txt" "-c $word corpus.txt"
row "rare literal, ignore case" . file \
  "$L -i $rare_folded corpus.txt" "grep -F -i $rare_folded corpus.txt" \
  "-i $rare_folded corpus.txt"
row "1% literal, whole word" . file \
  "$L -w $common corpus.txt" "grep -F -w $common corpus.txt" "-w $common corpus.txt"
row "invert + count, 1% literal" . file \
  "$L -vc $common corpus.txt" "grep -F -v -c $common corpus.txt" "-v -c $common corpus.txt"
# grep and ripgrep end with status 1 when they count no line.
row "absent literal, count" . absent \
  "$L -c $absent corpus.txt" "grep -F -c $absent corpus.txt" "-c $absent corpus.txt" \
  --ignore-failure
tree_title="names of files, recursive, $tree_files files in a mixed tree"
row "$tree_title ($((tree_bytes / 1048576)) MiB)" . many \
  "$L -rn $rare tree" "grep -F -r -l $rare tree" "-l $rare tree"
# The small trees: the rare literal is in every 100th file (1% of them),
# the absent one in none, so that every file is read to its end.
tree_rows() {  # NAME FILES META
  local title="names of files, recursive, $2 small files ($(($(meta_get "$3" bytes) / 1048576)) MiB)"
  row "$title, rare literal (1% of files)" . many \
    "$L -rn $rare $1" "grep -F -r -l $rare $1" "-l $rare $1"
  row "$title, absent literal" . many \
    "$L -rn $absent $1" "grep -F -r -l $absent $1" "-l $absent $1" --ignore-failure
}
tree_rows small-tree "$small_files" "$small_meta"
[ "$big_tree" = 1 ] && tree_rows big-tree "$big_files" "$big_meta"
row "output-heavy: print every line with '$word'" . file \
  "$L $word corpus.txt" "grep -F $word corpus.txt" "$word corpus.txt"
row "$args_files file arguments" args many \
  "$L $rare *" "grep -F $rare *" "$rare *"

# Peak resident set in KiB of one run of the command line CMD in DIR, with
# its output through a pipe. The command is exec'd by time itself, so no
# shell's memory enters the figure (taskset and env exec theirs in turn).
peak_kib() {
  local dir=$1 cmd=$2 out=$results/time.out
  (
    cd "$data/$dir"
    local argv
    eval "argv=($cmd)"
    env 'NO(C)=1' /usr/bin/time -f %M -o "$out" "${argv[@]}" 2>/dev/null | cat >/dev/null
  ) || true
  tail -n1 "$out"
}

# What each timed command on processor set K begins with.
prefix() {
  [ "${cpu_sets[$1]}" = all ] || printf 'taskset -c %s ' "${cpu_sets[$1]}"
}

# Each set's exports go to results/setK/rowN.rR.json (K from 0, in the
# order of the sets; N the row; R the round), the resident sets, measured in
# the first round, to results/setK/rowN.rss.
rm -rf "$results"/set[0-9]*
for k in "${!cpu_sets[@]}"; do
  mkdir -p "$results/set$k"
done
for ((round = 1; round <= rounds; round++)); do
  for k in "${!cpu_sets[@]}"; do
    P=$(prefix "$k")
    n=0
    for r in "${rows[@]}"; do
      n=$((n + 1))
      IFS=$'\t' read -r title dir kind lcmd gcmd ropts hopts <<<"$r"
      note "round $round/$rounds, processors ${cpu_sets[$k]}: timing $n/${#rows[@]}: $title"
      cmds=(-n litseek "$P$lcmd" -n grep "$P$gcmd")
      [ "$have_rg" = 1 ] &&
        cmds+=(-n rg1 "${P}rg -F -uuu -a -j1 $ropts" -n rg "${P}rg -F -uuu -a $ropts")
      [ "$kind" = absent ] &&
        cmds+=(-n litseek1 "${P}env LITSEEK_THREADS=1 $lcmd" -n floor "$P$F corpus.txt")
      out=$results/set$k/row$n.r$round
      # shellcheck disable=SC2086  # the row's hyperfine options, split
      (
        cd "$data/$dir"
        env 'NO(C)=1' hyperfine --warmup 1 --runs "$runs" --output=pipe --style basic $hopts \
          --export-json "$out.json" "${cmds[@]}"
      ) >"$out.log" 2>&1 || {
        cat "$out.log" >&2
        die "hyperfine failed on: $title (processors ${cpu_sets[$k]})"
      }
      if [ "$round" = 1 ]; then
        ml1=-
        [ "$kind" = many ] || ml1=$(peak_kib "$dir" "${P}env LITSEEK_THREADS=1 $lcmd")
        echo "$(peak_kib "$dir" "$P$lcmd") $ml1 $(peak_kib "$dir" "$P$gcmd")" \
          >"$results/set$k/row$n.rss"
      fi
    done
  done
done

# For each command in a row's exports FILES (one a round), a line of tabs:
# its name, the median of all its runs of all rounds, its mean CPU time
# (user + system), and its per-round medians joined by commas.
row_stats() {
  jq -r -s '
    [.[].results[]] as $all
    | ($all | map(.command) | unique[]) as $c
    | [$all[] | select(.command == $c)] as $r
    | ([$r[].times[]] | sort) as $t
    | ($t | length) as $n
    | (if $n % 2 == 1 then $t[($n - 1) / 2] else ($t[$n / 2 - 1] + $t[$n / 2]) / 2 end) as $m
    | [$c, $m, ([$r[] | .user + .system] | add / length), ([$r[].median | tostring] | join(","))]
    | @tsv' "$@"
}

floor_title="the floor: corpus.txt in 128 KiB reads, memchr over each"
for k in "${!cpu_sets[@]}"; do
  table=$results/set$k/table.md
  spread=$results/set$k/spread.md
  {
    echo "| work | litseek s (cpu) | grep s (cpu) | rg -j1 s (cpu) | rg s (cpu) |" \
      "litseek/grep | litseek/rg -j1 | litseek/rg | litseek/floor |" \
      "max RSS litseek KiB | max RSS litseek 1 thread KiB | max RSS grep KiB |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  } >"$table"
  {
    echo "| work | litseek s | rg -j1 s | litseek/rg -j1 |"
    echo "|---|---|---|---|"
  } >"$spread"
  n=0
  for r in "${rows[@]}"; do
    n=$((n + 1))
    IFS=$'\t' read -r title dir kind _ <<<"$r"
    files=()
    for ((round = 1; round <= rounds; round++)); do
      files+=("$results/set$k/row$n.r$round.json")
    done
    row_stats "${files[@]}" >"$results/set$k/row$n.stats"
    awk -v title="$title" -v kind="$kind" -v floor_title="$floor_title" \
      -v table="$table" -v spread="$spread" -v statsf="$results/set$k/row$n.stats" '
      FILENAME == statsf {
        split($0, f, "\t")
        med[f[1]] = f[2]
        cpu[f[1]] = f[3]
        per[f[1]] = f[4]
        next
      }
      { ml = $1; ml1 = $2; mg = $3 }
      # A command'"'"'s cell, or IF_NONE when the row has no such command.
      function secs(c, if_none) {
        return (c in med) ? sprintf("%.3f (%.3f)", med[c], cpu[c]) : if_none
      }
      function ratio(a, b, if_none) {
        return (a in med) && (b in med) ? sprintf("%.2f", med[a] / med[b]) : if_none
      }
      # The least and the greatest of a command'"'"'s per-round medians.
      function range(c,    v, k, i, lo, hi) {
        if (!(c in per)) return "n/a"
        k = split(per[c], v, ",")
        lo = hi = v[1] + 0
        for (i = 2; i <= k; i++) {
          if (v[i] + 0 < lo) lo = v[i] + 0
          if (v[i] + 0 > hi) hi = v[i] + 0
        }
        return sprintf("%.3f-%.3f", lo, hi)
      }
      # The same of the ratio of two commands'"'"' medians, round by round.
      function ratio_range(a, b,    x, y, k, i, q, lo, hi) {
        if (!(a in per) || !(b in per)) return "n/a"
        k = split(per[a], x, ",")
        split(per[b], y, ",")
        for (i = 1; i <= k; i++) {
          q = x[i] / y[i]
          if (i == 1 || q < lo) lo = q
          if (i == 1 || q > hi) hi = q
        }
        return sprintf("%.2f-%.2f", lo, hi)
      }
      function cell(x) { return x == "-" ? "" : x }
      END {
        printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
          title, secs("litseek"), secs("grep"), secs("rg1", "n/a"), secs("rg", "n/a"),
          ratio("litseek", "grep"), ratio("litseek", "rg1", "n/a"),
          ratio("litseek", "rg", "n/a"), ratio("litseek", "floor"),
          ml, cell(ml1), mg >>table
        printf "| %s | %s | %s | %s |\n", title, range("litseek"), range("rg1"),
          ratio_range("litseek", "rg1") >>spread
        if (kind != "absent") exit
        # Timed in the same runs: litseek with one thread, and the floor.
        printf "| %s | %s | | | | %s | %s | %s | %s | | %s | |\n",
          title ", LITSEEK_THREADS=1", secs("litseek1"), ratio("litseek1", "grep"),
          ratio("litseek1", "rg1", "n/a"), ratio("litseek1", "rg", "n/a"),
          ratio("litseek1", "floor"), cell(ml1) >>table
        printf "| %s | %s | | | | | | | | | | |\n", floor_title, secs("floor") >>table
        printf "| %s | %s | | %s |\n", title ", LITSEEK_THREADS=1", range("litseek1"),
          ratio_range("litseek1", "rg1") >>spread
        printf "| %s | %s | | |\n", floor_title, range("floor") >>spread
      }' "$results/set$k/row$n.stats" "$results/set$k/row$n.rss"
  done
done

rg_version="no ripgrep"
[ "$have_rg" = 1 ] && rg_version=$(rg --version | sed -n 1p)
{
  echo "litseek benchmark: $(date -u +%Y-%m-%dT%H:%MZ)," \
    "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo);" \
    "$given_count processors available to the run ($given_list)," \
    "$(getconf _NPROCESSORS_ONLN) online"
  echo "corpus: $corpus_bytes bytes, $lines CR LF lines; '$rare' in 100 lines," \
    "'$common' in $common_lines, '$word' in $word_lines ($word_share%), '$absent' in none"
  echo "tree: $tree_files files, $tree_bytes bytes, in $(meta_get "$tree_meta" dirs)" \
    "directories below its top, files $(meta_get "$tree_meta" depth_min) to" \
    "$(meta_get "$tree_meta" depth_max) levels deep, widest directory" \
    "$(meta_get "$tree_meta" widest) entries; '$rare' in" \
    "$(meta_get "$tree_meta" rare_files) files"
  for t in small-tree big-tree; do
    [ -f "$data/$t.meta" ] && { [ "$t" = small-tree ] || [ "$big_tree" = 1 ]; } &&
      echo "$t: $(meta_get "$data/$t.meta" files) files, $(meta_get "$data/$t.meta" bytes)" \
        "bytes, in $(meta_get "$data/$t.meta" dirs) directories; '$rare' in" \
        "$(meta_get "$data/$t.meta" rare_files) files"
  done
  echo "args: $args_files file arguments of $(meta_get "$args_meta" bytes) bytes in all"
  echo "$(grep --version | sed -n 1p) (grep -F); $rg_version (rg -F -uuu -a, with -j1 and" \
    "with its default threads); $(hyperfine --version); $rounds interleaved rounds of" \
    "$runs runs after 1 warm-up, output through a pipe"
  echo "seconds: the median of all runs of all rounds, and in brackets the mean CPU time" \
    "(user + system); ratios of medians; the LITSEEK_THREADS=1 row and the floor" \
    "(bench/read_floor.cc) are timed in the absent-literal row's runs, and the former's" \
    "ratios are to that row's grep and ripgrep; peak resident sets of one run"
  for k in "${!cpu_sets[@]}"; do
    list=${cpu_sets[$k]}
    count=${cpu_counts[$k]}
    s=s
    [ "$count" = 1 ] && s=
    echo
    if [ "$list" = all ]; then
      echo "### all: $count processor$s, the run's own (no taskset)"
    else
      echo "### $list: $count processor$s (taskset -c $list)"
    fi
    echo
    cat "$results/set$k/table.md"
    echo
    echo "spread ($list): the least and the greatest of the $rounds rounds' medians, in" \
      "seconds, and of litseek/rg -j1 round by round"
    echo
    cat "$results/set$k/spread.md"
  done
} | tee "$results/report.txt"
