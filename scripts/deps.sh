#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Tamblework need.
# Only missing packages are installed; on a machine that has them all this does nothing.
set -euo pipefail

packages=(
  # build tools
  build-essential cmake pkg-config
  # Qt 6: Widgets, Multimedia, MultimediaWidgets, Test
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev libgl-dev qt6-qpa-plugins
  # FFmpeg libraries and the command line (the benchmark compares against it)
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  # the media player's backend: GStreamer with the ASF demuxer and the libav decoders
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-libav
  # the window's font (Helvetica metrics)
  fonts-urw-base35
  # the checks of the desktop entry, the AppStream file and the manual pages (.ci/run)
  desktop-file-utils appstream man-db
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
