#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, skipping those
# already present.
set -euo pipefail
packages=(cmake ninja-build g++ gcc clang pkg-config libssl-dev libutf8proc-dev libgtest-dev libsqlite3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
