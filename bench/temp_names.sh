#!/usr/bin/env bash
# Whole commands in a folder crowded with names of the form our writers give their temporary files
# ("a.pdf.plenk-k3d9x2mq7cae.tmp": another drawing's, which no command here removes), this build's plenk against
# another one (an earlier build, for before and after) on the same folder.
#   bench/temp_names.sh OTHER_PLENK [BUILD_DIR] [RUNS] [NAMES]
# BUILD_DIR defaults to build/release (its plenk is "ours"; its bench-spawn is used when it was configured with
# -DPLENK_BUILD_BENCH=ON, else bench/spawn.c is compiled for the run), RUNS to 11, NAMES to 100000. Rows: a page
# edit in place (rotate), a new output of a drawing (extract, with its takeoff file), the lists (export --csv) and a
# render (render -o png). Each row runs both programs alternately (ours, theirs, ours, theirs...) after one
# unmeasured run of each, every run started by bench-spawn, which measures its wall time and peak memory; printed
# are the medians and the ratios ours/theirs (below 1: ours is faster).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
theirs=${1:?usage: bench/temp_names.sh OTHER_PLENK [BUILD_DIR] [RUNS] [NAMES]}
build=${2:-$root/build/release}
runs=${3:-11}
names=${4:-100000}
ours=$build/apps/plenk/plenk
export PLENK_PDFIUM_DIR=${PLENK_PDFIUM_DIR:-$root/vendor/pdfium/lib}
[ -x "$ours" ] || { echo "no plenk at $ours; build first" >&2; exit 1; }
[ -x "$theirs" ] || { echo "no plenk at $theirs" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
spawn=$build/bench/bench-spawn
if [ ! -x "$spawn" ]; then
  spawn=$work/bench-spawn
  cc -O2 -o "$spawn" "$root/bench/spawn.c"
fi

source "$root/bench/paired.sh"

folder=$work/plans
mkdir "$folder"
cp "$build/fixtures/drawing-set.pdf" "$folder/plan.pdf"
python3 - "$folder" "$names" <<'PY'
import os, random, sys
folder, n = sys.argv[1], int(sys.argv[2])
alphabet = "abcdefghijklmnopqrstuvwxyz234567"
rng = random.Random(42)
for _ in range(n):
    part = "".join(rng.choice(alphabet) for _ in range(12))
    open(os.path.join(folder, f"a.pdf.plenk-{part}.tmp"), "w").close()
PY

echo "$names names of our temporary form beside the drawing; median of $runs paired runs (whole process)"
printf '  %-10s %10s %10s %6s\n' "" "ours ms" "theirs ms" "ratio"
row() {
  local label=$1
  shift
  local a=() b=() r
  measure "$ours" "$@" >/dev/null
  measure "$theirs" "$@" >/dev/null
  for ((i = 0; i < runs; i++)); do
    r=($(measure "$ours" "$@")); a+=("${r[0]}")
    r=($(measure "$theirs" "$@")); b+=("${r[0]}")
  done
  local ta tb
  ta=$(median "${a[@]}"); tb=$(median "${b[@]}")
  printf '  %-10s %10.1f %10.1f %6s\n' "$label" "$ta" "$tb" "$(ratio "$ta" "$tb")"
}
row rotate rotate "$folder/plan.pdf" --pages 1
row extract extract "$folder/plan.pdf" --pages 1-2 -o "$folder/x.pdf"
row export export "$folder/plan.pdf" --csv "$folder/m.csv"
row render render "$folder/plan.pdf" --page 1 --dpi 20 -o "$folder/r.png"
