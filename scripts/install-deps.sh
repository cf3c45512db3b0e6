#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test Tesmura. Run as root.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qtkeychain-qt6-dev libsecret-1-0 libgl1-mesa-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libspdlog-dev libpugixml-dev
  libzip-dev libexpat1-dev libxlsxwriter-dev libcpp-jwt-dev libcpp-httplib-dev libgsf-1-dev
  libgtest-dev libbenchmark-dev locales
  fonts-thai-tlwg
  python3 python3-openpyxl python3-xlwt python3-xlrd dbus dbus-x11 gnome-keyring
  libreoffice-calc-nogui
  xvfb xauth strace
  zip unzip openssl ca-certificates
)
if [ "${TESMURA_WITH_FUZZ:-0}" = 1 ]; then packages+=(clang libclang-rt-14-dev); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
