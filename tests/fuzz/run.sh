#!/usr/bin/env bash
# Builds the fuzz target of the PDF object reader with clang's libFuzzer (ASan + UBSan) and runs it.
#   tests/fuzz/run.sh [seconds]        default 60
# Needs clang with libFuzzer (Debian: clang-16 libclang-rt-16-dev). The corpus starts from the
# generated test drawings and grows in build/fuzz/corpus.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
secs=${1:-60}
cxx=$(command -v clang++-16 || command -v clang++)
out="$root/build/fuzz"
mkdir -p "$out/corpus"
# libstdc++ 12 enables <expected> only for newer concept support than clang reports; the library
# code needs nothing beyond what clang 16 implements.
"$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
  -I"$root/libs" "$root/tests/fuzz/cos_fuzz.cpp" "$root/libs/pdf/cos.cpp" "$root/libs/pdf/layers.cpp" \
  -lfmt -lz -o "$out/cos_fuzz"
if [ -d "$root/build/release/fixtures" ]; then
  find "$root/build/release/fixtures" -name '*.pdf' -size -300k -exec cp -n {} "$out/corpus/" \;
fi
cd "$out"
./cos_fuzz -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
  -dict="$root/tests/fuzz/pdf.dict" corpus
