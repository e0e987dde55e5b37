#!/bin/sh
# Link launcher of the tool: runs the link command given after "--" with
# the shared libraries of the dependencies named before it replaced by their
# static archives, as one group at the end of the line. CMake's transitive
# link items would otherwise put the shared copies ahead of any archive.
#
#   static_link.sh <archive>... -- <link command>...
set -eu
archives=""
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  archives="$archives $1"
  shift
done
[ "$#" -gt 0 ] || { echo "static_link.sh: no link command after --" >&2; exit 2; }
shift
# The archives' stems (libgrpc++, libabsl_base, ...) say which shared
# libraries to drop.
stems=""
for a in $archives; do
  stems="$stems $(basename "$a" .a)"
done
cmd="$1"
shift
shared=""
set -- "$@" "--zb-end--"
while [ "$1" != "--zb-end--" ]; do
  arg="$1"
  shift
  drop=0
  base=""
  case "$arg" in
    *.so|*.so.*)
      base=$(basename "$arg")
      base=${base%%.so*}
      ;;
    -l*)
      base="lib${arg#-l}"
      ;;
  esac
  if [ -n "$base" ]; then
    for s in $stems; do
      [ "$base" = "$s" ] && drop=1 && break
    done
    # What the archives themselves need from shared libraries is named
    # again after them.
    [ "$drop" = 1 ] || shared="$shared $arg"
  fi
  [ "$drop" = 1 ] || set -- "$@" "$arg"
done
shift  # the end marker
# shellcheck disable=SC2086
exec "$cmd" "$@" -Wl,--start-group $archives -Wl,--end-group $shared
