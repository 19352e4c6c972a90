#!/usr/bin/env bash
# The floors of src/ and what each may include of ours:
#   base  nothing of ours          dos   base
#   io    dos, base                args  dos, base
#   core  io, args, dos, base (and itself)
# Every floor may include its own headers. No file outside src/dos/ includes
# a POSIX header, and inside src/dos/ only host.cc, which is the host table,
# calls the system calls a test fakes. Prints each breach; exit 1 if any.
set -euo pipefail
cd "$(dirname "$0")/../src"
status=0
breach() { echo "layers: $*"; status=1; }

allowed() {
  case $1 in
    base) echo "base" ;;
    dos) echo "dos base" ;;
    io | args) echo "$1 dos base" ;;
    core) echo "core io args dos base" ;;
  esac
}

for floor in base dos io args core; do
  [ -d "$floor" ] || breach "no folder src/$floor"
done
for file in */*.h */*.cc main.cc; do
  [ -f "$file" ] || continue
  floor=${file%%/*}
  [ "$file" = main.cc ] && floor=main
  while IFS= read -r inc; do
    target=${inc%%/*}
    [ "$inc" = "$target" ] && continue  # a generated header such as version.h
    if [ "$floor" != main ] && ! grep -qw -- "$target" <<<"$(allowed "$floor")"; then
      breach "$file includes \"$inc\": $floor may not include $target"
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
  if [ "$floor" != dos ] &&
    grep -nE '^#include <(unistd\.h|fcntl\.h|sys/[^>]*|signal\.h|poll\.h|dirent\.h)>' "$file"; then
    breach "$file includes a POSIX header outside src/dos/"
  fi
done
for file in dos/*.cc; do
  [ "$file" = dos/host.cc ] && continue
  if grep -nE '(^|[^_[:alnum:].>])::(read|write|open|openat|close|lseek|fstat|stat|lstat|isatty|opendir|readdir|getdents64)\(' "$file"; then
    breach "$file calls the host directly instead of through the host table"
  fi
done
[ $status = 0 ] && echo "layers: every include and host call is on its floor"
exit $status
