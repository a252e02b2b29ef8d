#!/bin/sh
# The browser tests' one npm package, playwright-core, installed from the
# lock file with `npm ci` when it is missing or older than the lock. It
# drives Debian's Chromium (/usr/bin/chromium); no browser is downloaded.
set -eu
dir=$(cd "$(dirname "$0")" && pwd)
stamp="$dir/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
  echo "bootstrap: npm ci in tests/web"
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
