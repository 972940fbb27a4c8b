#!/usr/bin/env bash
# The Windows suite: cross-builds the 32-bit (i686) and 64-bit (x86_64) programs with MinGW-w64 and
# runs the unit tests and the end-to-end tests of each under wine, headless.
#
#   tests/windows/run.sh [BUILD_DIR] [ARCH...]     default: build-windows, i686 x86_64
#
# One wineserver serves the whole run; its prefix and temporary files stay inside BUILD_DIR, and
# it is stopped at the end, also after a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build-windows}
shift || true
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(i686 x86_64)
mkdir -p "$build"
build=$(cd "$build" && pwd)

for tool in wine wineserver i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix; do
  command -v "$tool" >/dev/null || { echo "windows: $tool is not installed" >&2; exit 1; }
done

export WINEPREFIX="$build/wine-prefix"
export TMPDIR="$build/tmp"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX" "$TMPDIR"

stop_wineserver() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
trap stop_wineserver EXIT

JOBS=${JOBS:-2}
make -C "$root" windows WINDOWS_BUILD="$build" WINDOWS_ARCHES="${arches[*]}" JOBS="$JOBS"
if [[ " ${arches[*]} " == *" i686 "* ]] &&
   ! file "$build/mivrel.exe" | grep -q 'PE32 executable (console) Intel 80386'; then
  echo "windows: $build/mivrel.exe is not a 32-bit Windows console program" >&2
  exit 1
fi

wineserver -p
# the first start fills the prefix (a few seconds); every later one finds it ready
wineboot -i >/dev/null 2>&1 || true

# A 32-bit program under a wine without its 32-bit part exits 0 and prints nothing: look at the
# output, not the exit status.
for arch in "${arches[@]}"; do
  listed=$("$root/tests/windows/wine-run" "$build/$arch/tests/unit_tests.exe" --gtest_list_tests \
           </dev/null 2>/dev/null || true)
  if ! grep -q '^NetLayer\.' <<<"$listed"; then
    echo "windows: the $arch unit tests print nothing under wine (for i686: is wine32 installed?)" >&2
    exit 1
  fi
done

status=0
for arch in "${arches[@]}"; do
  echo "== Windows $arch under wine"
  (cd "$build/$arch" && ctest --output-on-failure -j"$JOBS") || status=1
done
exit $status
