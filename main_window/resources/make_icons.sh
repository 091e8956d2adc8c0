#!/usr/bin/env bash
# Renders the desktop's icon sizes from tamblework.svg into icons/. The 32 x 32 one is the window's
# own image, tamblework.png (make_icon.py), installed as it is: the menu shows the title bar's pixels.
# Needs rsvg-convert (Debian: librsvg2-bin). The results are committed: the build needs neither.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p icons
for size in 16 24 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" tamblework.svg --output "icons/tamblework-$size.png"
done
