#!/usr/bin/env bash
# Benchmark: litseek side by side with GNU grep -F and ripgrep on the same
# data, page cache warm, output through a pipe. ripgrep is timed twice: with
# one thread (rg -F -uuu -a -j1) and with its default threads. Run from the
# repository root:
#
#   bench/run.sh
#
# and for a quick run while developing (a minute or so):
#
#   BENCH_SIZE_MB=64 BENCH_TREE_FILES=3000 BENCH_ARGS_FILES=5000 bench/run.sh
#
# It builds the release binary (or brings it up to date), installs hyperfine,
# ripgrep and GNU time from the distribution when they are missing (apt-get,
# as root), makes its deterministic data under ${TMPDIR:-/tmp}/litseek-bench
# (reused while its parameters and the generator are unchanged), checks that
# litseek selects exactly the lines grep selects on every workload (and
# stops if not), then times each workload with hyperfine and measures the
# peak resident set of litseek and grep, and prints one table of medians and
# ratios with the number of processors the machine has. Nothing is written
# inside the work tree but the build folder.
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
#   BENCH_RUNS        timed runs per command (default 10, after one warm-up)
#   BENCH_TREE_FILES  files of the recursive tree (default 30000)
#   BENCH_TREE_MB     their total size in MiB (default 194 for 30000 files, in
#                     proportion for other counts, 1 at least)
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
tree_files=${BENCH_TREE_FILES:-30000}
tree_mb=${BENCH_TREE_MB:-$(((tree_files * 194 + 29999) / 30000))}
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

tree_meta=$data/tree.meta
tree_key="tree $tree_files $tree_mb gen $gen_sum pool $pool_sum"
if ! meta_is "$tree_meta" "$tree_key" || [ ! -d "$data/tree" ]; then
  note "generating $tree_files files ($tree_mb MiB) for the recursive row"
  rm -rf "$tree_meta" "$data/tree" "$data/tree.tmp"
  "$generator" tree "$pool" "$data/tree.tmp" "$tree_files" "$tree_mb" >"$tree_meta.tmp"
  mv "$data/tree.tmp" "$data/tree"
  { echo "$tree_key"; cat "$tree_meta.tmp"; } >"$tree_meta"
  rm -f "$tree_meta.tmp"
fi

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

rows=()
# row TITLE DIR LITSEEK GREP RG-OPTIONS [HYPERFINE-OPTIONS]: one workload, run
# in DIR under $data; ripgrep runs as "rg -F -uuu -a -j1 RG-OPTIONS" and as
# "rg -F -uuu -a RG-OPTIONS" (its default threads).
row() { rows+=("$1"$'\t'"$2"$'\t'"$3"$'\t'"$4"$'\t'"$5"$'\t'"${6:-}"); }
row "rare literal (100 lines), print lines" . \
  "$L $rare corpus.txt" "grep -F $rare corpus.txt" "$rare corpus.txt"
row "1% literal, line numbers" . \
  "$L -l $common corpus.txt" "grep -F -n $common corpus.txt" "-n $common corpus.txt"
row "count lines with '$word' ($word_share% of lines)" . \
  "$L -c $word corpus.txt" "grep -F -c $word corpus.txt" "-c $word corpus.txt"
row "rare literal, ignore case" . \
  "$L -i $rare_folded corpus.txt" "grep -F -i $rare_folded corpus.txt" \
  "-i $rare_folded corpus.txt"
row "1% literal, whole word" . \
  "$L -w $common corpus.txt" "grep -F -w $common corpus.txt" "-w $common corpus.txt"
row "invert + count, 1% literal" . \
  "$L -vc $common corpus.txt" "grep -F -v -c $common corpus.txt" "-v -c $common corpus.txt"
# grep and ripgrep end with status 1 when they count no line.
row "absent literal, count" . \
  "$L -c $absent corpus.txt" "grep -F -c $absent corpus.txt" "-c $absent corpus.txt" \
  --ignore-failure
tree_title="names of files, recursive, $tree_files files in a mixed tree"
row "$tree_title ($((tree_bytes / 1048576)) MiB)" . \
  "$L -rn $rare tree" "grep -F -r -l $rare tree" "-l $rare tree"
row "output-heavy: print every line with '$word'" . \
  "$L $word corpus.txt" "grep -F $word corpus.txt" "$word corpus.txt"
row "$args_files file arguments" args \
  "$L $rare *" "grep -F $rare *" "$rare *"

# The median of the command named NAME in a hyperfine CSV export.
csv_median() {
  awk -F, -v name="$2" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == "median") col = i; next }
    $1 == name && col { print $col }' "$1"
}
# Peak resident set in KiB of one run of the command line CMD in DIR, with
# its output through a pipe. The command is exec'd by time itself, so no
# shell's memory enters the figure.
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

table=$results/table.md
{
  echo "| work | litseek s | grep s | rg -j1 s | rg s | litseek/grep | litseek/rg -j1 |" \
    "litseek/rg | max RSS litseek KiB | max RSS grep KiB |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
} >"$table"
n=0
for r in "${rows[@]}"; do
  n=$((n + 1))
  IFS=$'\t' read -r title dir lcmd gcmd ropts hopts <<<"$r"
  note "timing $n/${#rows[@]}: $title"
  cmds=(-n litseek "$lcmd" -n grep "$gcmd")
  [ "$have_rg" = 1 ] && cmds+=(-n rg1 "rg -F -uuu -a -j1 $ropts" -n rg "rg -F -uuu -a $ropts")
  # shellcheck disable=SC2086  # the row's hyperfine options, split
  (
    cd "$data/$dir"
    env 'NO(C)=1' hyperfine --warmup 1 --runs "$runs" --output=pipe --style basic $hopts \
      --export-json "$results/row$n.json" --export-csv "$results/row$n.csv" "${cmds[@]}"
  ) >"$results/row$n.log" 2>&1 || {
    cat "$results/row$n.log" >&2
    die "hyperfine failed on: $title"
  }
  tl=$(csv_median "$results/row$n.csv" litseek)
  tg=$(csv_median "$results/row$n.csv" grep)
  tr1="" trn=""
  if [ "$have_rg" = 1 ]; then
    tr1=$(csv_median "$results/row$n.csv" rg1)
    trn=$(csv_median "$results/row$n.csv" rg)
  fi
  ml=$(peak_kib "$dir" "$lcmd")
  mg=$(peak_kib "$dir" "$gcmd")
  awk -v t="$title" -v l="$tl" -v g="$tg" -v r1="$tr1" -v rn="$trn" -v ml="$ml" -v mg="$mg" '
    function secs(x) { return x == "" ? "n/a" : sprintf("%.3f", x) }
    function ratio(x) { return x == "" ? "n/a" : sprintf("%.2f", l / x) }
    BEGIN {
      printf "| %s | %.3f | %.3f | %s | %s | %.2f | %s | %s | %s | %s |\n",
        t, l, g, secs(r1), secs(rn), l / g, ratio(r1), ratio(rn), ml, mg
    }' >>"$table"
done

{
  echo
  echo "litseek benchmark: $(date -u +%Y-%m-%dT%H:%MZ)," \
    "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo);" \
    "$(nproc) processors available to the run, $(getconf _NPROCESSORS_ONLN) online"
  echo "corpus: $corpus_bytes bytes, $lines CR LF lines; '$rare' in 100 lines," \
    "'$common' in $common_lines, '$word' in $word_lines ($word_share%), '$absent' in none"
  echo "tree: $tree_files files, $tree_bytes bytes, in $(meta_get "$tree_meta" dirs)" \
    "directories below its top, files $(meta_get "$tree_meta" depth_min) to" \
    "$(meta_get "$tree_meta" depth_max) levels deep, widest directory" \
    "$(meta_get "$tree_meta" widest) entries; '$rare' in" \
    "$(meta_get "$tree_meta" rare_files) files"
  echo "args: $args_files file arguments of $(meta_get "$args_meta" bytes) bytes in all"
  rg_version="no ripgrep"
  [ "$have_rg" = 1 ] && rg_version=$(rg --version | sed -n 1p)
  echo "$(grep --version | sed -n 1p) (grep -F); $rg_version (rg -F -uuu -a, with -j1 and" \
    "with its default threads); $(hyperfine --version);" \
    "median of $runs runs after 1 warm-up, output through a pipe"
  echo
  cat "$table"
} | tee "$results/report.txt"
