#!/usr/bin/env bash
# Installs the Debian packages a build (or, with "test", a test run) needs.
# Only missing packages are installed; nothing happens when all are present.
# The test set also installs the npm packages of tests/e2e/warcio (an
# independent WARC reader) and of tests/e2e/browser (the driver of the system's
# Chromium; it fetches no browser of its own) into those directories.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build_pkgs=(g++ cmake ninja-build pkg-config libssl-dev zlib1g-dev uuid-dev
            libidn2-dev libpcre2-dev libpsl-dev publicsuffix gettext)
test_pkgs=(libgtest-dev python3-pytest python3-pytest-xdist clang libclang-rt-14-dev
           nginx-light lighttpd squid tinyproxy vsftpd openssl tmux curl util-linux time groff-base
           gzip nodejs python3.11-doc postgresql-doc-15 chromium locales)

want=("${build_pkgs[@]}")
if [ "${1:-}" = test ]; then
  want+=("${test_pkgs[@]}")
fi

# proftpd conflicts with vsftpd as a Debian package (both provide ftp-server),
# so its package is unpacked into the test tree instead of installed; the
# libraries it links against are installed normally.
proftpd_dir="$root/tests/e2e/servers/.pkgs/proftpd"
proftpd_libs=(libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3 libcap2 libacl1)
if [ "${1:-}" = test ]; then
  want+=("${proftpd_libs[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Some nodejs builds carry their own npm, which Debian's npm package conflicts with.
if [ "${1:-}" = test ] && ! command -v npm >/dev/null; then
  missing+=(npm)
fi

if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The charset tests run in a Latin-1 locale as well as in a UTF-8 one.
if [ "${1:-}" = test ] && ! locale -a 2>/dev/null | grep -qix 'de_DE.iso88591'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing locale de_DE.ISO-8859-1 (run as root to generate it)" >&2
    exit 1
  fi
  localedef -i de_DE -f ISO-8859-1 de_DE.ISO-8859-1
fi

if [ "${1:-}" = test ] && [ ! -x "$proftpd_dir/usr/sbin/proftpd" ]; then
  unpack=$(mktemp -d)
  trap 'rm -rf "$unpack"' EXIT
  # apt's download helper cannot write into a directory only root may enter.
  chmod 755 "$unpack"
  (cd "$unpack" && apt-get download -qq proftpd-core >/dev/null 2>&1) ||
    { apt-get update -qq || true; (cd "$unpack" && apt-get download -qq proftpd-core >/dev/null); }
  rm -rf "$proftpd_dir"
  mkdir -p "$proftpd_dir"
  dpkg -x "$unpack"/proftpd-core_*.deb "$proftpd_dir"
fi

if [ "${1:-}" = test ] && [ ! -x "$root/tests/e2e/warcio/node_modules/.bin/warcio" ]; then
  npm install --prefix "$root/tests/e2e/warcio" --no-package-lock --no-audit --no-fund \
    --loglevel=error >/dev/null
fi
if [ "${1:-}" = test ] && [ ! -f "$root/tests/e2e/browser/node_modules/puppeteer-core/package.json" ]; then
  PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$root/tests/e2e/browser" --no-package-lock --no-audit \
    --no-fund --loglevel=error >/dev/null
fi
