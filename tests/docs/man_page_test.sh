#!/usr/bin/env bash
# The manual page: formats without a single warning, has the sections an operator looks
# for, and names every setting the service reads from its environment.
#   man_page_test.sh SOURCE_DIR
set -euo pipefail
src="$1"
page="$src/docs/ansprechpartner.8"
status=0

if command -v man >/dev/null; then
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
else
  warnings="$(groff -ww -man -Tutf8 -z "$page" 2>&1)"
fi
if [ -n "$warnings" ]; then
  echo "formatting warnings:" >&2
  echo "$warnings" >&2
  status=1
fi

for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES "EXIT STATUS" SIGNALS EXAMPLES "SEE ALSO"; do
  grep -qx "\.SH \"\?$section\"\?" "$page" || { echo "no section $section" >&2; status=1; }
done

# Every DB_* name in the settings code is explained.
for name in $(grep -o '"DB_[A-Z_]*"' "$src/src/main/settings.cpp" | tr -d '"' | sort -u); do
  grep -q "^\.B $name\$" "$page" || { echo "setting $name is not described" >&2; status=1; }
done
exit $status
