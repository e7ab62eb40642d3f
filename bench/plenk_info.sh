#!/usr/bin/env bash
# Whole-process timing of `plenk info` against `pdfinfo -f 1 -l N` (poppler) on sheet sets of 200 and 2,000 pages,
# and of `plenk layers` on files with many layers.
#   bench/plenk_info.sh [BUILD_DIR] [RUNS]
# BUILD_DIR defaults to build/release (only the plenk program and tests/fixtures/gen_fixtures.py are used). The two
# programs run in pairs, one after the other, RUNS times (default 11); printed are the median wall times and the
# ratio ours/theirs. Both list every page's size; plenk also reads labels, layers, bookmarks and the takeoff file.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-11}
plenk=$build/apps/plenk/plenk
export PLENK_PDFIUM_DIR=${PLENK_PDFIUM_DIR:-$root/vendor/pdfium/lib}
[ -x "$plenk" ] || { echo "no plenk at $plenk; build first" >&2; exit 1; }
command -v pdfinfo >/dev/null || { echo "pdfinfo (poppler-utils) is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# paired LABEL_OURS LABEL_THEIRS -- OURS... -- THEIRS...: alternates the two commands, prints both medians and the
# ratio.
paired() {
  local ours_label=$1 theirs_label=$2
  shift 3
  local ours=() theirs=()
  while [ "$1" != -- ]; do ours+=("$1"); shift; done
  shift
  theirs=("$@")
  local a=() b=() t0
  for ((i = 0; i < runs; i++)); do
    t0=$(now_ms); "${ours[@]}" >/dev/null; a+=($(($(now_ms) - t0)))
    t0=$(now_ms); "${theirs[@]}" >/dev/null; b+=($(($(now_ms) - t0)))
  done
  local ma mb
  ma=$(median "${a[@]}")
  mb=$(median "${b[@]}")
  printf '  %-40s %6s ms\n  %-40s %6s ms\n  ratio ours/theirs %s\n' "$ours_label" "$ma" "$theirs_label" "$mb" \
    "$(awk -v a="$ma" -v b="$mb" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
}

for n in 200 2000; do
  pdf=$work/set-$n.pdf
  python3 "$root/tests/fixtures/gen_fixtures.py" --set "$n" "$pdf" >/dev/null
  echo "set-$n.pdf ($n pages), median of $runs paired runs (wall clock, whole process)"
  paired "plenk info" "pdfinfo -f 1 -l $n" -- "$plenk" info "$pdf" -- pdfinfo -f 1 -l "$n" "$pdf"
done

echo "plenk layers on one page with N layers, median of $runs runs"
for n in 25000 50000 100000 200000; do
  pdf=$work/layers-$n.pdf
  python3 "$root/tests/fixtures/gen_fixtures.py" --layers "$n" "$pdf" >/dev/null
  times=()
  for ((i = 0; i < runs; i++)); do
    t0=$(now_ms); "$plenk" layers "$pdf" >/dev/null; times+=($(($(now_ms) - t0)))
  done
  printf '  %7s layers %6s ms\n' "$n" "$(median "${times[@]}")"
done
