#!/usr/bin/env bash
# Runs the end-to-end tests (the suites in tests/e2e/, the long ones left
# out) with every litseek run under valgrind's memcheck, in the given build
# folder (default build-valgrind/, a plain build: valgrind and the
# sanitizers do not mix). Each run's report goes to a log of its own in
# <folder>/valgrind-logs; a run with an error also ends with status 99,
# which fails its test. Exits 0 only when every test passed and no log
# holds an error.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-valgrind}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLITSEEK_SANITIZE=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"

logs=$(mkdir -p "$dir/valgrind-logs" && cd "$dir/valgrind-logs" && pwd)
rm -f "$logs"/*.log
# run_litseek runs LITSEEK_WRAPPER with the binary as its first argument.
# The wrapper is bash, and it calls valgrind's own binary where Debian puts
# a sh launcher in front of it: dash drops NO(C) from the environment it
# hands on, and every run would write the banner. The log is opened on
# descriptor 200 before valgrind starts: with --log-file valgrind would
# open it on the lowest free descriptor and keep that one, which shifts the
# handles the program gets (the wild-descriptor tests) and, when a run
# starts with descriptor 1 closed, takes the place of standard output.
memcheck=$(command -v valgrind.bin || command -v valgrind)
wrapper="$logs/memcheck"
{
  echo '#!/usr/bin/env bash'
  echo 'export GLIBCXX_FORCE_NEW=1'
  echo "exec 200>>'$logs/'\$\$.log"
  echo "exec '$memcheck' -q --tool=memcheck --error-exitcode=99 --leak-check=no --log-fd=200 \"\$@\""
} >"$wrapper"
chmod +x "$wrapper"

# Every suite defined in tests/e2e/, by name; the long tests stay out.
suites=$(sed -n 's/^TEST\(_F\)\?(\([A-Za-z0-9]*\),.*/\2.*/p' tests/e2e/*_test.cc | sort -u | paste -sd: -)
status=0
LITSEEK_WRAPPER="$wrapper" "$dir/tests/litseek_tests" --gtest_filter="$suites:-*Long*" || status=$?

runs=$(find "$logs" -name '*.log' | wc -l)
bad=$(grep -l '^==[0-9]*==' "$logs"/*.log 2>/dev/null | sort || true)
if [ -n "$bad" ]; then
  # The first report in full, then each kind of error with its place.
  first=$(echo "$bad" | head -n 1)
  echo "== $first"
  cat "$first"
  echo "== errors by kind and first frame, over all runs"
  for f in $bad; do
    awk '/^==[0-9]+== [A-Z]/ { kind = $0; sub(/^==[0-9]+== /, "", kind); getline;
         sub(/^==[0-9]+== +(at|by) (0x[0-9A-F]+: )?/, ""); print kind " at " $0 }' "$f"
  done | sort | uniq -c
  echo "valgrind reported errors in $(echo "$bad" | wc -l) of $runs runs" >&2
  exit 1
fi
echo "valgrind: $runs runs, no error reported"
exit "$status"
