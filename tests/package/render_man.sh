#!/bin/sh
# Renders every man page with man and with groff, warnings on; any warning
# fails. Also checks that each export of karvel.h has its page.
set -u
pages=$1
header=$2
failed=0
for page in "$pages"/*.[138]; do
  warnings=$( { LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" >/dev/null; } 2>&1
              { groff -man -ww -z "$page"; } 2>&1 )
  if [ -n "$warnings" ]; then
    echo "$page:"
    echo "$warnings"
    failed=1
  fi
done
for export in $(sed -n 's/^KARVEL_API int KARVEL_CALL \([A-Za-z_]*\)(.*/\1/p' "$header"); do
  [ -f "$pages/$export.3" ] || { echo "no page for $export"; failed=1; }
done
count=$(ls "$pages"/*.3 | wc -l)
[ "$count" = 12 ] || { echo "$count pages in section 3, not 12"; failed=1; }
[ $failed = 0 ] && echo "$(ls "$pages"/*.[138] | wc -l) pages rendered without warnings"
exit $failed
