#!/usr/bin/env bash
# Every parameterised test prints its row readably: a row type without PrintTo prints as
# "N-byte object <..>", which says nothing and pads every ctest line.
#   parameter_names_test.sh TEST_BINARY...
set -euo pipefail
status=0
for binary in "$@"; do
  dumps="$("$binary" --gtest_list_tests | grep -E -- '-byte object <' || true)"
  if [ -n "$dumps" ]; then
    echo "$(basename "$binary"): rows printed as bytes; give their type a PrintTo:" >&2
    echo "$dumps" >&2
    status=1
  fi
done
exit $status
