#!/usr/bin/env bash
# Installs what the build needs from Debian's packages (only what is
# missing, so a second run is quick) and builds korvid (with its libraries)
# in the release preset; the tests are built by scripts/test.sh.
# Usage: scripts/setup.sh [extra packages...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config ccache googletest libgtest-dev
          libgmock-dev libbenchmark-dev libfftw3-dev libsvtav1enc-dev libzimg-dev libsoxr-dev
          libopenh264-dev libde265-dev libdav1d-dev libmpg123-dev libfaad-dev libvo-aacenc-dev libturbojpeg0-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korvid
