#!/usr/bin/env bash
# Checks that no folder of src/executor includes a header of a folder above
# it. The levels, top first; a folder may include its own level and those
# below it. The primitive operators run most of their variants back through
# the dispatch; the entry and the graph calculator call each other for
# `SubGraph`; every arm, the dispatch included, meets the others through the
# arm base. The tests sit above everything and are not checked.
set -euo pipefail
# The table's patterns are matched against folders, never expanded.
set -f
cd "$(dirname "$0")/../src/executor"
levels=(
  "primitive"
  "dispatch graph"
  "commands interp/* tu ops/*"
  "ops/common"
  "arm"
)

# The level of a folder (an exact name wins over a pattern); none when the
# table lacks it.
level_of() {
  local i word
  for i in "${!levels[@]}"; do
    for word in ${levels[$i]}; do
      [ "$word" = "$1" ] && { echo "$i"; return; }
    done
  done
  for i in "${!levels[@]}"; do
    for word in ${levels[$i]}; do
      # shellcheck disable=SC2254
      case "$1" in $word) echo "$i"; return ;; esac
    done
  done
}

status=0
while IFS=: read -r file line text; do
  from=$(dirname "$file")
  header=${text#*\"executor/}
  header=${header%%\"*}
  to=$(dirname "$header")
  from_level=$(level_of "$from")
  to_level=$(level_of "$to")
  for folder in "$from:$from_level" "$to:$to_level"; do
    if [ -z "${folder#*:}" ]; then
      echo "src/executor/$file:$line: src/executor/${folder%:*} has no level: add it to the table" >&2
      status=1
      continue 2
    fi
  done
  if [ "$to_level" -lt "$from_level" ]; then
    echo "src/executor/$file:$line: $from includes $header from $to, a level above it" >&2
    status=1
  fi
done < <(grep -rn --include='*.cpp' --include='*.hpp' --exclude-dir='tests*' '^#include "executor/' . | sed 's|^\./||')
[ $status -eq 0 ] && echo "check-executor-layers: no folder of src/executor includes one above it"
exit $status
