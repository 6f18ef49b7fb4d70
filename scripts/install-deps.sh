#!/usr/bin/env bash
# Installs every build, test and benchmark dependency of vek from Debian 12's packages.
# Idempotent: packages already installed are skipped, so a second run takes a second or two.
# The valijson headers are unpacked into a build-local prefix (third_party/prefix, not committed)
# because Debian's libvalijson-dev pulls in Qt5, Poco and other adapters' libraries.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="${VEK_DEPS_PREFIX:-$here/third_party/prefix}"

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libcrypt-dev zlib1g-dev
  libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libsimdjson-dev
  libboost-dev libfmt-dev libyaml-cpp-dev
  # /metrics: the text serializer of prometheus-cpp's core library
  prometheus-cpp-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the fuzz targets and the sanitizer build: clang 16 with its libFuzzer and sanitizer runtimes
  clang-16 libclang-rt-16-dev llvm-16
  clang-format
  # the architecture tests: declarations of the public headers (scripts/check_case_pairs.sh)
  # and the shell scripts' checker (scripts/check_shell.sh)
  universal-ctags shellcheck
  curl openssl jq hyperfine wrk time
  # the proof campaigns (tests/campaign): standard library only
  python3
  # the Debian package and its tests: dpkg-shlibdeps, the postinst's adduser, systemd-analyze,
  # groff and man for the manual page, the shells whose completions are tested
  dpkg-dev adduser systemd groff-base man-db bash-completion zsh
  # Debian's package checker, run on the built .deb, and hardening-check (devscripts), run on
  # the programs it ships
  lintian devscripts
  # the browser tests of the Swagger page and the dashboard (driven by npm's playwright-core)
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all Debian packages present"
fi

# valijson: headers only, taken from the Debian package without its dependency tree.
if [ ! -f "$prefix/include/valijson/validator.hpp" ]; then
  echo "install-deps: unpacking valijson headers into $prefix"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download libvalijson-dev >/dev/null 2>&1 || {
     "${sudo_cmd[@]}" apt-get update -qq && apt-get download libvalijson-dev; })
  dpkg-deb -x "$tmp"/libvalijson-dev_*.deb "$tmp/x"
  mkdir -p "$prefix/include"
  cp -r "$tmp/x/usr/include/valijson" "$prefix/include/"
else
  echo "install-deps: valijson headers present"
fi

# promtool, Prometheus's checker of the exposition format and of alerting rules, and the
# prometheus server itself, which the fleet test runs on loopback with a temporary TSDB: only the
# two programs are taken from Debian's prometheus package (static Go binaries needing only libc),
# so no service, configuration or system user is installed.
prom_tools=()
for tool in promtool prometheus; do
  if [ ! -x "$prefix/bin/$tool" ] && ! command -v "$tool" >/dev/null 2>&1; then
    prom_tools+=("$tool")
  fi
done
if [ "${#prom_tools[@]}" -gt 0 ]; then
  echo "install-deps: unpacking ${prom_tools[*]} into $prefix/bin"
  ptmp="$(mktemp -d)"
  (cd "$ptmp" && apt-get download prometheus >/dev/null 2>&1 || {
     "${sudo_cmd[@]}" apt-get update -qq && apt-get download prometheus; })
  dpkg-deb -x "$ptmp"/prometheus_*.deb "$ptmp/x"
  mkdir -p "$prefix/bin"
  for tool in "${prom_tools[@]}"; do
    cp "$ptmp/x/usr/bin/$tool" "$prefix/bin/"
  done
  rm -rf "$ptmp"
else
  echo "install-deps: promtool and prometheus present"
fi

# VictoriaMetrics, the long-term store that the fleet's Prometheus remote-writes into and that
# the backfill test imports a store's history into: only its server program is taken from
# Debian's victoria-metrics package (a Go binary needing libc and libzstd1, which it installs),
# so no service is started and no system user or data directory is made; the tests start it
# on 127.0.0.1 with a temporary data directory.
if [ ! -x "$prefix/bin/victoria-metrics" ] && ! command -v victoria-metrics >/dev/null 2>&1; then
  echo "install-deps: unpacking victoria-metrics into $prefix/bin"
  if ! dpkg-query -W -f='${Status}' libzstd1 2>/dev/null | grep -q "install ok installed"; then
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends libzstd1
  fi
  vtmp="$(mktemp -d)"
  (cd "$vtmp" && apt-get download victoria-metrics >/dev/null 2>&1 || {
     "${sudo_cmd[@]}" apt-get update -qq && apt-get download victoria-metrics; })
  dpkg-deb -x "$vtmp"/victoria-metrics_*.deb "$vtmp/x"
  mkdir -p "$prefix/bin"
  cp "$vtmp/x/usr/bin/victoria-metrics" "$prefix/bin/"
  rm -rf "$vtmp"
else
  echo "install-deps: victoria-metrics present"
fi

# ---------------------------------------------------------------------------------------------
# npm: the Swagger UI files embedded in vek_server at build time (swagger-ui-dist 5.x), the
# dashboard's chart library (uplot, embedded the same way), the Swagger document validator of the
# server tests (@apidevtools/swagger-parser) and playwright-core for the browser tests (it drives
# the chromium installed above and never downloads a browser), installed into the repository's
# node_modules/ (not committed) exactly as package-lock.json pins them.
# Install scripts are not run: none is needed, and one of them only reports usage over the net.
if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: installing nodejs and npm"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
if [ -L "$here/node_modules" ]; then
  # Another checkout's packages, linked in: npm ci would empty the directory behind the link.
  echo "install-deps: node_modules links to $(readlink -f "$here/node_modules"); left alone"
elif [ ! -f "$here/node_modules/.package-lock.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  echo "install-deps: installing npm packages into $here/node_modules"
  (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund)
else
  echo "install-deps: npm packages present"
fi
