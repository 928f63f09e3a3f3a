#!/usr/bin/env bash
# src/README.md lists every folder and file of src/, one line each, and lists nothing that is not
# there. Its tree is the first fenced block that starts with "src/": two blanks of indentation per
# level, a folder ends in "/", "name.{h,cpp}" stands for both files.
#   src_readme_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
listed="$(awk '
  /^```/ { if (inside) exit; fence = 1; next }
  fence && !inside { if ($0 == "src/") { inside = 1; folder[0] = "src/" } ; fence = 0; next }
  !inside { next }
  {
    match($0, /^ */); depth = RLENGTH / 2; entry = $1
    path = ""
    for (i = 0; i < depth; i++) path = path folder[i]
    if (entry ~ /\/$/) { folder[depth] = entry; print path entry; next }
    if (match(entry, /\{[^}]*\}/)) {
      n = split(substr(entry, RSTART + 1, RLENGTH - 2), ext, ",")
      for (i = 1; i <= n; i++) print path substr(entry, 1, RSTART - 1) ext[i] substr(entry, RSTART + RLENGTH)
    } else {
      print path entry
    }
  }' src/README.md | sort)"
present="$( (find src -mindepth 1 -type d -printf '%p/\n'; find src -type f) | sort)"
status=0
missing="$(comm -13 <(echo "$listed") <(echo "$present"))"
stale="$(comm -23 <(echo "$listed") <(echo "$present"))"
if [ -n "$missing" ]; then echo "in src/ but not in src/README.md:" >&2; echo "$missing" >&2; status=1; fi
if [ -n "$stale" ]; then echo "in src/README.md but not in src/:" >&2; echo "$stale" >&2; status=1; fi
[ -n "$listed" ] || { echo "no tree found in src/README.md" >&2; status=1; }
exit $status
