#!/usr/bin/env bash
# Whole-process timing of `plenk info` against `pdfinfo -f 1 -l N` (poppler) on sheet sets of 200, 501 and 2,000
# pages and on 138 full-size sheets of compressed line work (17 MB), and of `plenk layers` on files with many layers.
#   bench/plenk_info.sh [BUILD_DIR] [RUNS]
# BUILD_DIR defaults to build/release (the plenk program, bench-spawn of a build with -DPLENK_BUILD_BENCH=ON, and
# tests/fixtures/gen_fixtures.py are used). The two programs run in pairs, one after the other, RUNS times (default
# 11), each started by bench-spawn, which measures its wall time and peak memory; printed are the medians and the
# ratios ours/theirs. Both list every page's size; plenk also reads labels, layers, bookmarks and the takeoff file.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-11}
plenk=$build/apps/plenk/plenk
spawn=$build/bench/bench-spawn
export PLENK_PDFIUM_DIR=${PLENK_PDFIUM_DIR:-$root/vendor/pdfium/lib}
[ -x "$plenk" ] || { echo "no plenk at $plenk; build first" >&2; exit 1; }
[ -x "$spawn" ] || { echo "no bench-spawn at $spawn; configure with -DPLENK_BUILD_BENCH=ON and build it" >&2; exit 1; }
command -v pdfinfo >/dev/null || { echo "pdfinfo (poppler-utils) is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$root/bench/paired.sh"

# paired LABEL_OURS LABEL_THEIRS -- OURS... -- THEIRS...: alternates the two commands (after one unmeasured run of
# each), prints both medians and the ratios.
paired() {
  local ours_label=$1 theirs_label=$2
  shift 3
  local ours=() theirs=()
  while [ "$1" != -- ]; do ours+=("$1"); shift; done
  shift
  theirs=("$@")
  local at=() am=() bt=() bm=() r
  measure "${ours[@]}" >/dev/null
  measure "${theirs[@]}" >/dev/null
  for ((i = 0; i < runs; i++)); do
    r=($(measure "${ours[@]}")); at+=("${r[0]}"); am+=("${r[1]}")
    r=($(measure "${theirs[@]}")); bt+=("${r[0]}"); bm+=("${r[1]}")
  done
  local ta tb ma mb
  ta=$(median "${at[@]}"); tb=$(median "${bt[@]}")
  ma=$(median "${am[@]}"); mb=$(median "${bm[@]}")
  printf '  %-28s %8.1f ms %7.1f MiB\n  %-28s %8.1f ms %7.1f MiB\n  ratio ours/theirs: time %s, memory %s\n' \
    "$ours_label" "$ta" "$(awk -v k="$ma" 'BEGIN { print k / 1024 }')" \
    "$theirs_label" "$tb" "$(awk -v k="$mb" 'BEGIN { print k / 1024 }')" \
    "$(ratio "$ta" "$tb")" "$(ratio "$ma" "$mb")"
}

for set in set:200 set:501 set:2000 sheets:138; do
  kind=${set%:*} n=${set#*:}
  pdf=$work/$kind-$n.pdf
  python3 "$root/tests/fixtures/gen_fixtures.py" "--$kind" "$n" "$pdf" >/dev/null
  echo "$kind-$n.pdf ($n pages, $(($(stat -c %s "$pdf") / 1024)) KiB), median of $runs paired runs (whole process)"
  paired "plenk info" "pdfinfo -f 1 -l $n" -- "$plenk" info "$pdf" -- pdfinfo -f 1 -l "$n" "$pdf"
done

echo "plenk layers on one page with N layers, median of $runs runs"
for n in 25000 50000 100000 200000; do
  pdf=$work/layers-$n.pdf
  python3 "$root/tests/fixtures/gen_fixtures.py" --layers "$n" "$pdf" >/dev/null
  times=() peaks=()
  for ((i = 0; i < runs; i++)); do
    r=($(measure "$plenk" layers "$pdf")); times+=("${r[0]}"); peaks+=("${r[1]}")
  done
  printf '  %7s layers %8.1f ms %7.1f MiB\n' "$n" "$(median "${times[@]}")" \
    "$(awk -v k="$(median "${peaks[@]}")" 'BEGIN { print k / 1024 }')"
done
