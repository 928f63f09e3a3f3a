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

# Every setting the settings code reads is explained here and stands in the sample settings
# file, set or commented out.
sample="$src/deploy/ansprechpartner.env"
for name in $(grep -oE '"(DB|IDEMPOTENCY|DRAIN)_[A-Z_]*"' "$src/src/main/settings.cpp" | tr -d '"' | sort -u); do
  grep -q "^\.B $name\$" "$page" || { echo "setting $name is not described" >&2; status=1; }
  case "$name" in DB_PASSWORD | DB_PASSWORD_FILE) continue ;; esac  # never in that file
  grep -qE "^#?$name=" "$sample" || { echo "setting $name is not in the sample settings" >&2; status=1; }
done
# Without a connect time-out a silent database holds start-up for ever: the sample sets one.
grep -qx 'PGCONNECT_TIMEOUT=10' "$sample" || { echo "the sample settings set no PGCONNECT_TIMEOUT" >&2; status=1; }
grep -q '^\.B PGCONNECT_TIMEOUT$' "$page" || { echo "PGCONNECT_TIMEOUT is not described" >&2; status=1; }
# Every file the package installs under /usr/lib is listed under FILES.
for file in /usr/lib/systemd/system/ansprechpartner.service; do
  grep -qx "\.I $file" "$page" || { echo "$file is not under FILES" >&2; status=1; }
done
exit $status
