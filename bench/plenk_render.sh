#!/usr/bin/env bash
# Whole-process timing of `plenk render` against pdftoppm and mutool on the sample drawing.
#   bench/plenk_render.sh [BUILD_DIR] [RUNS]
# BUILD_DIR defaults to build/release (configured with -DPLENK_BUILD_BENCH=ON or not: only the plenk program and the
# generated fixtures are used). Prints the median wall time of RUNS runs (default 7) for each command, then a
# breakdown of plenk's time taken from differences between commands:
#   start+open   `plenk layers` (process start, PDFium load, opening the PDF)
#   raster       render to .bmp (no compression) minus start+open
#   png          render to .png minus render to .bmp
#   markups      --markups minus the same render without it
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-7}
plenk=$build/apps/plenk/plenk
pdf=$build/fixtures/sample-plan.pdf
export PLENK_PDFIUM_DIR=${PLENK_PDFIUM_DIR:-$root/vendor/pdfium/lib}
[ -x "$plenk" ] || { echo "no plenk at $plenk; build first" >&2; exit 1; }
[ -f "$pdf" ] || { echo "no sample drawing at $pdf; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$pdf" "$work/plan.pdf"
pdf=$work/plan.pdf

# A takeoff with some items so that --markups has something to draw.
python3 - "$pdf.plenk.json" <<'PY'
import json, sys
marks = [{"id": f"m{i}", "page": 1, "x": 0.1 + 0.02 * (i % 40), "y": 0.2 + 0.15 * (i // 40),
          "category_id": "c1", "kind": "count"} for i in range(200)]
meas = [{"id": f"ms{i}", "page": 1, "kind": "length", "category_id": "c2",
         "points": [[0.1 + 0.01 * i, 0.1], [0.1 + 0.01 * i, 0.9]]} for i in range(40)]
data = {"categories": [{"id": "c1", "name": "Doors", "color": [220, 40, 40]},
                       {"id": "c2", "name": "Walls", "color": [40, 40, 220]}],
        "marks": marks, "measurements": meas}
json.dump(data, open(sys.argv[1], "w"))
PY

# median_ms CMD...: runs the command $runs times, prints the median wall time in milliseconds.
median_ms() {
  local times=() t0 t1
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@" >&2 || true; exit 1; }
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

row() { printf '%-52s %6s ms\n' "$1" "$2"; }

echo "sample-plan.pdf page 1, median of $runs runs (wall clock, whole process)"
start=$(median_ms "$plenk" layers "$pdf")
row "plenk layers (start + open)" "$start"
declare -A t
for dpi in 150 300; do
  t[bmp$dpi]=$(median_ms "$plenk" render "$pdf" --dpi $dpi -o "$work/p.bmp")
  t[png$dpi]=$(median_ms "$plenk" render "$pdf" --dpi $dpi -o "$work/p.png")
  t[mk$dpi]=$(median_ms "$plenk" render "$pdf" --dpi $dpi --markups -o "$work/p.png")
  row "plenk render --dpi $dpi -o p.png" "${t[png$dpi]}"
  row "plenk render --dpi $dpi --markups -o p.png" "${t[mk$dpi]}"
  row "plenk render --dpi $dpi -o p.bmp" "${t[bmp$dpi]}"
  if command -v pdftoppm >/dev/null; then
    row "pdftoppm -png -r $dpi -f 1 -l 1" "$(median_ms pdftoppm -png -r $dpi -f 1 -l 1 "$pdf" "$work/pp")"
  fi
  if command -v mutool >/dev/null; then
    row "mutool draw -r $dpi -o m.png" "$(median_ms mutool draw -q -r $dpi -o "$work/m.png" "$pdf" 1)"
  fi
done
echo
echo "where plenk's time goes (differences of medians):"
for dpi in 150 300; do
  printf '  %s dpi: start+open %s ms, raster %s ms, png %s ms, markups %s ms\n' "$dpi" "$start" \
    "$((t[bmp$dpi] - start))" "$((t[png$dpi] - t[bmp$dpi]))" "$((t[mk$dpi] - t[png$dpi]))"
done
ls -l "$work"/*.png | awk '{print "  " $5 " bytes  " $9}'
