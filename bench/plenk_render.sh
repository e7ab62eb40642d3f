#!/usr/bin/env bash
# Whole-process timing of `plenk render` against pdftoppm and mutool on the sample drawing.
#   bench/plenk_render.sh [BUILD_DIR] [RUNS]
# BUILD_DIR defaults to build/release (configured with -DPLENK_BUILD_BENCH=ON or not: only the plenk program and the
# generated fixtures are used). Prints the median wall time of RUNS runs (default 7) for each command, then a
# breakdown of plenk's time taken from differences between commands:
#   start+open   `plenk layers` (process start, PDFium load, opening the PDF)
#   raster       render to a path with an unknown extension (renders, then fails before encoding) minus start+open
#   markups      the same with --markups minus without (loading the takeoff and burning it in)
#   png          render to .png minus the render that stops before encoding (RGB conversion, filtering, deflate,
#                writing the file)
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

# The sample takeoff made by the build, so that --markups has something to draw.
cp "$build/fixtures/sample-plan.pdf.plenk.json" "$pdf.plenk.json"

# median_ms CMD...: runs the command $runs times, prints the median wall time in milliseconds.
# With ANY=1 a failing command is timed too.
median_ms() {
  local times=() t0 t1
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || [ "${ANY:-0}" = 1 ] || { echo "failed: $*" >&2; "$@" >&2 || true; exit 1; }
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
  t[raw$dpi]=$(ANY=1 median_ms "$plenk" render "$pdf" --dpi $dpi -o "$work/p.none")
  t[rawmk$dpi]=$(ANY=1 median_ms "$plenk" render "$pdf" --dpi $dpi --markups -o "$work/p.none")
  t[png$dpi]=$(median_ms "$plenk" render "$pdf" --dpi $dpi -o "$work/p$dpi.png")
  t[mk$dpi]=$(median_ms "$plenk" render "$pdf" --dpi $dpi --markups -o "$work/p${dpi}m.png")
  row "plenk render --dpi $dpi -o p.png" "${t[png$dpi]}"
  row "plenk render --dpi $dpi --markups -o p.png" "${t[mk$dpi]}"
  row "plenk render --dpi $dpi -o p.none (no encoding)" "${t[raw$dpi]}"
  if command -v pdftoppm >/dev/null; then
    row "pdftoppm -png -r $dpi -f 1 -l 1" "$(median_ms pdftoppm -png -r $dpi -f 1 -l 1 "$pdf" "$work/pdftoppm$dpi")"
  fi
  if command -v mutool >/dev/null; then
    row "mutool draw -r $dpi -o m.png" "$(median_ms mutool draw -q -r $dpi -o "$work/mutool$dpi.png" "$pdf" 1)"
  fi
done
echo
echo "where plenk's time goes (differences of medians):"
for dpi in 150 300; do
  printf '  %s dpi: start+open %s ms, raster %s ms, markups %s ms, png %s ms\n' "$dpi" "$start" \
    "$((t[raw$dpi] - start))" "$((t[rawmk$dpi] - t[raw$dpi]))" "$((t[png$dpi] - t[raw$dpi]))"
done
echo
echo "files:"
ls -l "$work"/*.png | awk '{print "  " $5 " bytes  " $9}' | sed "s|$work/||"
