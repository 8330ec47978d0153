#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libsodium-dev libtomlplusplus-dev nlohmann-json3-dev
  libldns-dev libcurl4-openssl-dev libarchive-dev libicu-dev libsystemd-dev
  clang-19 libclang-rt-19-dev
  iproute2 iputils-ping iperf3 dnsutils procps util-linux python3 nftables
  miniupnpd-nftables natpmpc minisign
  # promtool, which checks velnd's metrics page in the tests (the package also brings the
  # Prometheus server, which the tests do not use).
  prometheus
  debhelper dpkg-dev lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run as root (or install them with apt-get) and try again" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
