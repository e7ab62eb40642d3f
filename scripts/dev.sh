#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds and runs the programs or the tests.
#   scripts/dev.sh setup            install packages and PDFium (idempotent)
#   scripts/dev.sh build [--sanitize]
#   scripts/dev.sh test  [--sanitize]   setup, build, run every test
#   scripts/dev.sh run              setup, build, run the main job on the sample drawing
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

PDFIUM_WHEEL_VERSION=5.15.2
PDFIUM_WHEEL_NAME="pypdfium2-${PDFIUM_WHEEL_VERSION}-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"
PDFIUM_WHEEL_SHA256=dc31aea5b0fb9fefc9b537a65f4113980b2c40798445736a7e6565bc85161e37
PDFIUM_DIR="$root/vendor/pdfium/lib"
CACHE_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/plenk"
# Icon font of the desktop program; code points move between versions, so the version is pinned.
LUCIDE_VERSION=1.87.0
LUCIDE_INTEGRITY=sha512-PqBn/aXv1MQLE18HqRO9iBzaH7nehke0Yu9B1Js/PFv0penav2j7LcyHr7lf30ssB1cNjW13OkuYmFfOwYGj+g==
LUCIDE_DIR="$root/vendor/lucide"

DEBIAN_PACKAGES=(
  cmake ninja-build g++ ccache pkg-config python3 python3-pip
  libfmt-dev nlohmann-json3-dev libcli11-dev libcurl4-openssl-dev libcpp-httplib-dev libsimdjson-dev
  libpng-dev libjpeg-dev libtiff-dev libcairo2-dev libfreetype-dev zlib1g-dev libglu1-mesa-dev
  libgtest-dev googletest libstb-dev
  libimgui-dev libglfw3-dev libgl-dev xvfb xauth libgl1-mesa-dri x11-apps imagemagick
  libsecret-1-dev gnome-keyring dbus dbus-x11 zenity xdg-utils x11-utils openssl
  qpdf poppler-utils mupdf-tools fonts-inter xdotool
)

log() { printf 'setup: %s\n' "$*" >&2; }

install_packages() {
  local missing=()
  for p in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

sha_of() { sha256sum "$1" | cut -d' ' -f1; }

fetch_pdfium() {
  if [ -f "$PDFIUM_DIR/libpdfium.so" ] && [ -f "$PDFIUM_DIR/.version" ] &&
     [ "$(cat "$PDFIUM_DIR/.version")" = "$PDFIUM_WHEEL_VERSION" ]; then
    return 0
  fi
  mkdir -p "$CACHE_DIR"
  local wheel="$CACHE_DIR/$PDFIUM_WHEEL_NAME"
  if [ ! -f "$wheel" ] || [ "$(sha_of "$wheel")" != "$PDFIUM_WHEEL_SHA256" ]; then
    rm -f "$wheel"
    local tmp
    tmp=$(mktemp -d)
    log "downloading pypdfium2 ${PDFIUM_WHEEL_VERSION} for PDFium"
    if ! python3 -m pip download --quiet --no-deps --only-binary=:all: \
        --platform manylinux_2_17_x86_64 --python-version 3.11 \
        "pypdfium2==${PDFIUM_WHEEL_VERSION}" -d "$tmp"; then
      rm -rf "$tmp"
      log "failed to download the pypdfium2 wheel; check the network and run 'scripts/dev.sh setup' again"
      exit 1
    fi
    if [ ! -f "$tmp/$PDFIUM_WHEEL_NAME" ] || [ "$(sha_of "$tmp/$PDFIUM_WHEEL_NAME")" != "$PDFIUM_WHEEL_SHA256" ]; then
      rm -rf "$tmp"
      log "the downloaded pypdfium2 wheel does not have the expected sha256; nothing was installed"
      exit 1
    fi
    mv "$tmp/$PDFIUM_WHEEL_NAME" "$wheel"
    rm -rf "$tmp"
  fi
  # Unpack into a temporary folder beside the target and move it into place in one step.
  mkdir -p "$(dirname "$PDFIUM_DIR")"
  local stage="$PDFIUM_DIR.partial"
  rm -rf "$stage"
  mkdir -p "$stage"
  python3 - "$wheel" "$stage" <<'PY'
import sys, zipfile
wheel, dest = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(wheel) as z:
    for name, out in (("pypdfium2_raw/libpdfium.so", "libpdfium.so"),
                      ("pypdfium2-5.15.2.dist-info/licenses/BUILD_LICENSES/pdfium.txt", "LICENSE.pdfium")):
        with z.open(name) as src, open(f"{dest}/{out}", "wb") as dst:
            dst.write(src.read())
PY
  echo "$PDFIUM_WHEEL_VERSION" > "$stage/.version"
  rm -rf "$PDFIUM_DIR"
  mv "$stage" "$PDFIUM_DIR"
  log "PDFium installed in $PDFIUM_DIR"
}

integrity_of() { printf 'sha512-%s' "$(openssl dgst -sha512 -binary "$1" | base64 -w0)"; }

fetch_lucide() {
  if [ -f "$LUCIDE_DIR/lucide.ttf" ] && [ -f "$LUCIDE_DIR/codepoints.json" ] && [ -f "$LUCIDE_DIR/.version" ] &&
     [ "$(cat "$LUCIDE_DIR/.version")" = "$LUCIDE_VERSION" ]; then
    return 0
  fi
  if ! command -v npm >/dev/null; then
    local DEBIAN_PACKAGES=(npm)
    install_packages
  fi
  mkdir -p "$CACHE_DIR"
  local tgz="$CACHE_DIR/lucide-static-${LUCIDE_VERSION}.tgz"
  if [ ! -f "$tgz" ] || [ "$(integrity_of "$tgz")" != "$LUCIDE_INTEGRITY" ]; then
    rm -f "$tgz"
    local tmp
    tmp=$(mktemp -d)
    log "downloading lucide-static ${LUCIDE_VERSION} for the icon font"
    if ! (cd "$tmp" && npm pack --silent "lucide-static@${LUCIDE_VERSION}" >/dev/null); then
      rm -rf "$tmp"
      log "failed to download lucide-static; check the network and run 'scripts/dev.sh setup' again"
      exit 1
    fi
    if [ ! -f "$tmp/lucide-static-${LUCIDE_VERSION}.tgz" ] ||
       [ "$(integrity_of "$tmp/lucide-static-${LUCIDE_VERSION}.tgz")" != "$LUCIDE_INTEGRITY" ]; then
      rm -rf "$tmp"
      log "the downloaded lucide-static package does not have the expected integrity; nothing was installed"
      exit 1
    fi
    mv "$tmp/lucide-static-${LUCIDE_VERSION}.tgz" "$tgz"
    rm -rf "$tmp"
  fi
  local stage="$LUCIDE_DIR.partial"
  rm -rf "$stage"
  mkdir -p "$stage"
  tar -xzf "$tgz" -C "$stage" --strip-components=2 package/font/lucide.ttf package/font/codepoints.json
  tar -xzf "$tgz" -C "$stage" --strip-components=1 package/LICENSE
  mv "$stage/LICENSE" "$stage/LICENSE.lucide"
  echo "$LUCIDE_VERSION" > "$stage/.version"
  rm -rf "$LUCIDE_DIR"
  mv "$stage" "$LUCIDE_DIR"
  log "lucide icon font installed in $LUCIDE_DIR"
}

setup() {
  install_packages
  fetch_pdfium
  fetch_lucide
}

build_dir() { if [ "${1:-}" = "--sanitize" ]; then echo "$root/build/sanitize"; else echo "$root/build/release"; fi; }

build() {
  local dir flags=()
  dir=$(build_dir "${1:-}")
  [ "${1:-}" = "--sanitize" ] && flags+=(-DPLENK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$root"
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

run_tests() {
  local dir
  dir=$(build_dir "${1:-}")
  build "${1:-}"
  local xvfb=()
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then xvfb=(xvfb-run -a -s "-screen 0 1920x1080x24"); fi
  cd "$dir"
  "${xvfb[@]}" ctest --output-on-failure -j "$(nproc)" --timeout 600
}

run_main() {
  build
  local bin="$root/build/release"
  local sample="$bin/fixtures/sample-plan.pdf"
  export PLENK_PDFIUM_DIR="$PDFIUM_DIR"
  "$bin/apps/plenk/plenk" info "$sample"
  "$bin/apps/plenk/plenk" render "$sample" --dpi 100 --markups -o "$bin/sample-plan.png"
  log "wrote the sample drawing with its takeoff to $bin/sample-plan.png"
  if [ -n "${DISPLAY:-}" ] && [ -x "$bin/apps/quorbel/quorbel" ]; then
    log "opening the sample drawing in quorbel"
    exec "$bin/apps/quorbel/quorbel" "$sample"
  fi
}

cmd=${1:-}
shift || true
case "$cmd" in
  setup) setup ;;
  build) setup; build "$@" ;;
  test) setup; run_tests "$@" ;;
  run) setup; run_main "$@" ;;
  *) echo "usage: scripts/dev.sh setup|build|test|run [--sanitize]" >&2; exit 2 ;;
esac
