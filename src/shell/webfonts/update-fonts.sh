#!/usr/bin/env bash
# Refreshes ui/fonts/ from the geist package pinned here. The variable fonts
# carry every weight from 100 to 900 in one file each.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
[[ -d node_modules/geist ]] || npm ci --no-audit --no-fund
fonts="$here/../../../ui/fonts"
mkdir -p "$fonts"
cp node_modules/geist/dist/fonts/geist-sans/Geist-Variable.woff2 "$fonts/Geist.woff2"
cp node_modules/geist/dist/fonts/geist-mono/GeistMono-Variable.woff2 "$fonts/GeistMono.woff2"
cp node_modules/geist/LICENSE.txt "$here/OFL.txt"
