#!/usr/bin/env bash
# A library sees the headers of the libraries it links and no others: each row compiles one
# include with the real compile command of a file of that library (from compile_commands.json)
# and expects it to compile, or to fail because the header is not found.
#   include_layering_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"

# source file of the library | header it includes | allowed or forbidden
rows=(
  "src/http/app.cpp|http/router.h|allowed"
  "src/http/app.cpp|stages/cors.h|forbidden"
  "src/http/app.cpp|text/percent_decode.h|forbidden"
  "src/stages/cors.cpp|http/router.h|allowed"
  "src/stages/cors.cpp|stages/pprof/pprof.h|forbidden"
  "src/stages/cors.cpp|stages/idempotency/redis/redis_url.h|forbidden"
  "src/stages/cors.cpp|routers/ansprechpartner/ansprechpartner.h|forbidden"
  "src/stages/pprof/pprof.cpp|text/percent_decode.h|allowed"
  "src/stages/pprof/pprof.cpp|stages/cors.h|forbidden"
  "src/stages/idempotency/redis/redis_store.cpp|stages/idempotency/key_owner.h|allowed"
  "src/stages/idempotency/redis/redis_store.cpp|stages/pprof/pprof.h|forbidden"
  "src/routers/ansprechpartner/ansprechpartner.cpp|http/app.h|allowed"
  "src/routers/ansprechpartner/ansprechpartner.cpp|stages/cors.h|forbidden"
  "src/routers/ansprechpartner/ansprechpartner.cpp|model/ansprechpartner.h|forbidden"
  "src/persistence/startup.cpp|model/table.h|allowed"
  "src/persistence/startup.cpp|http/errors.h|forbidden"
  "src/main/middlewares.cpp|stages/pprof/pprof.h|allowed"
  "src/main/middlewares.cpp|persistence/startup.h|forbidden"
  "src/main/middlewares.cpp|model/ansprechpartner.h|forbidden"
  "src/main/database_module.cpp|persistence/startup.h|allowed"
  "src/main/database_module.cpp|main/settings.h|forbidden"
)

# The compile command of a file, made to check the syntax of standard input instead.
command_for() {
  local file="$src/$1" line
  line="$(grep -F -B1 "\"file\": \"$file\"" "$build/compile_commands.json" | grep -m1 '"command":')" ||
    { echo "no compile command for $1" >&2; return 1; }
  line="${line#*\"command\": \"}"
  line="${line%\",}"
  # JSON's escapes undone: what remains is the shell command.
  line="$(sed -e 's/\\\\/\x01/g' -e 's/\\"/"/g' -e 's/\x01/\\/g' <<<"$line")"
  # Everything before the output: the compiler, its definitions, include roots and flags.
  echo "${line%% -o *}"
}

status=0
for row in "${rows[@]}"; do
  IFS='|' read -r file header expected <<<"$row"
  command="$(command_for "$file")"
  output="$(cd "$build" && printf '#include "%s"\n' "$header" |
    eval "$command -fsyntax-only -x c++ -" 2>&1)" && outcome=allowed || outcome=failed
  if [ "$outcome" = failed ]; then
    if grep -qF "$header: No such file or directory" <<<"$output"; then
      outcome=forbidden
    else
      outcome="failed otherwise: $output"
    fi
  fi
  if [ "$outcome" != "$expected" ]; then
    echo "$file including $header: $outcome, expected $expected" >&2
    status=1
  fi
done
exit $status
