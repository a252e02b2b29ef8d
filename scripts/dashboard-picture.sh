#!/bin/sh
# Takes the documentation's pictures of the dashboard: karveld beside six
# named simulated units in a private network, an hour of history seeded
# before the page opens, the page in headless Chromium
# (tests/web/browser_test.cpp, its Picture case), at a desktop's width and
# at a phone's (the cards, the gate's cover, then one unit's history).
#   scripts/dashboard-picture.sh [BUILD]
set -eu
build=${1:-build}
cmake --build "$build" --target browser_test karveld >/dev/null
KARVEL_PICTURE="$(pwd)/docs/karveld-dashboard.png" \
  "$build/tests/web/browser_test" --gtest_also_run_disabled_tests --gtest_filter='BrowserTest.DISABLED_Picture'
echo "dashboard-picture: docs/karveld-dashboard.png docs/karveld-dashboard-phone.png" \
  "docs/karveld-dashboard-phone-cover.png docs/karveld-dashboard-phone-history.png"
