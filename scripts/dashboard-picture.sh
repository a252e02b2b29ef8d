#!/bin/sh
# Takes the documentation's picture of the dashboard: karveld beside six
# named simulated units in a private network, the page in headless
# Chromium (tests/web/browser_test.cpp, its Picture case).
#   scripts/dashboard-picture.sh [BUILD]
set -eu
build=${1:-build}
cmake --build "$build" --target browser_test karveld >/dev/null
KARVEL_PICTURE="$(pwd)/docs/karveld-dashboard.png" \
  "$build/tests/web/browser_test" --gtest_also_run_disabled_tests --gtest_filter='BrowserTest.DISABLED_Picture'
echo "dashboard-picture: docs/karveld-dashboard.png"
