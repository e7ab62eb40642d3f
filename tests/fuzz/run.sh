#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (ASan + UBSan) and runs one of them.
#   tests/fuzz/run.sh [target] [seconds]     target: cos (default) or drawing; seconds default 60
#   cos      the PDF object parser, the file reader and the layer reader on the bytes
#   drawing  a whole Drawing on the bytes: PDFium and our reader, page facts, labels, bookmarks, layers, segments
# Needs clang with libFuzzer (Debian: clang-16 libclang-rt-16-dev). Each target's corpus starts from the generated
# test drawings (hostile ones included) and grows in build/fuzz/corpus-<target>.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
target=${1:-cos}
secs=${2:-60}
cxx=$(command -v clang++-16 || command -v clang++)
out="$root/build/fuzz"
corpus="$out/corpus-$target"
mkdir -p "$corpus"

core=("$root/libs/core/utf8.cpp" "$root/libs/core/io_error.cpp")
case "$target" in
  cos)
    srcs=("$root/tests/fuzz/cos_fuzz.cpp" "$root/libs/pdf/cos.cpp" "$root/libs/pdf/layers.cpp")
    run_flags=(-rss_limit_mb=2048 -max_len=65536 -timeout=10)
    ;;
  drawing)
    srcs=("$root/tests/fuzz/drawing_fuzz.cpp")
    for m in lib pdfium cos layers structure outline vectors search; do srcs+=("$root/libs/pdf/$m.cpp"); done
    # PDFium allocates freely of its own accord; the limit only stops a run away.
    run_flags=(-rss_limit_mb=3072 -max_len=262144 -timeout=20)
    ;;
  *) echo "unknown fuzz target '$target' (cos or drawing)" >&2; exit 2 ;;
esac

# libstdc++ 12 enables <expected> only for newer concept support than clang reports; the library code needs nothing
# beyond what clang 16 implements. PDFium is loaded without RTLD_DEEPBIND, which ASan refuses.
"$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -U__cpp_concepts -D__cpp_concepts=202002L -D__SANITIZE_ADDRESS__=1 -Wno-builtin-macro-redefined \
  -DPLENK_PDF_SOURCE_DIR="\"$root/libs/pdf\"" \
  -I"$root/libs" "${srcs[@]}" "${core[@]}" -lfmt -lz -ldl -o "$out/${target}_fuzz"

if [ -d "$root/build/release/fixtures" ]; then
  find "$root/build/release/fixtures" -name '*.pdf' -size -300k -exec cp -n {} "$corpus/" \;
fi
cd "$out"
"./${target}_fuzz" -max_total_time="$secs" "${run_flags[@]}" -dict="$root/tests/fuzz/pdf.dict" "$corpus"
