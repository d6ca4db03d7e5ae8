#!/usr/bin/env bash
# Installs the Debian packages the build needs, and any named as arguments, when they are missing
# (run as root on Debian 12).
set -euo pipefail
packages=(clang-19 lld-19 llvm-19 cmake ninja-build libboost-context-dev liburing-dev
          libgtest-dev libgmock-dev libbenchmark-dev pkg-config
          libclang-rt-19-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]}; run as root or install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
