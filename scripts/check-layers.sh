#!/usr/bin/env bash
# Checks that no folder of a layered component includes a header of a folder
# above it: src/executor and src/rt_core by a table of levels each, src/tu_model
# by its generation folders. The tests of the executor and the runtime core
# sit above everything and are not checked; those of the tensor-unit model
# follow the folders they test. Every include of a project header names it
# from src/ in quotes, so that the tables see it.
#
# Usage: check-layers.sh [SRC]  (SRC: the folder to check, this tree's src/
# by default)
set -euo pipefail
# The tables' patterns are matched against folders, never expanded.
set -f
cd "${1:-$(dirname "$0")/../src}"

# The levels of src/executor, top first; a folder may include its own level
# and those below it. The primitive operators run most of their variants back
# through the dispatch; the entry and the graph calculator call each other
# for `SubGraph`; every arm, the dispatch included, meets the others through
# the arm base. (The tables are read through level_of's name reference.)
# shellcheck disable=SC2034
executor_levels=(
  "primitive"
  "dispatch graph"
  "commands interp/* tu ops/*"
  "ops/common"
  "arm"
)

# The levels of src/rt_core: sessions drive the driver, which runs task
# graphs; all three share the records and errors of common/.
# shellcheck disable=SC2034
rt_core_levels=(
  "session"
  "driver"
  "graph"
  "common"
)

# The level of folder $2 in the table named $1 (an exact name wins over a
# pattern); none when the table lacks it.
level_of() {
  local -n table=$1
  local i word
  for i in "${!table[@]}"; do
    for word in ${table[$i]}; do
      [ "$word" = "$2" ] && { echo "$i"; return; }
    done
  done
  for i in "${!table[@]}"; do
    for word in ${table[$i]}; do
      # shellcheck disable=SC2254
      case "$2" in $word) echo "$i"; return ;; esac
    done
  done
}

# The includes of component $1 among its own headers, as "file:line:header"
# with paths relative to the component; `--exclude-dir` leaves folders out.
# A path through "." or ".." is left to check_include_forms.
own_includes() {
  local component=$1
  shift
  (cd "$component" && grep -rn --include='*.cpp' --include='*.hpp' "$@" "^#include \"$component/" . |
    sed -e 's|^\./||' -e "s|#include \"$component/\\([^\"]*\\)\".*|\\1|" |
    grep -vE ':([^:]*/)?\.\.?/[^:]*$')
}

status=0
fail() {
  echo "$1" >&2
  status=1
}

# Component $1 against its table $2.
check_levels() {
  local component=$1 table=$2 file line header from to from_level to_level
  while IFS=: read -r file line header; do
    from=$(dirname "$file")
    to=$(dirname "$header")
    from_level=$(level_of "$table" "$from")
    to_level=$(level_of "$table" "$to")
    if [ -z "$from_level" ] || [ -z "$to_level" ]; then
      [ -z "$from_level" ] && to=$from
      fail "src/$component/$file:$line: src/$component/$to has no level: add it to the table"
    elif [ "$to_level" -lt "$from_level" ]; then
      fail "src/$component/$file:$line: $from includes $header from $to, a level above it"
    fi
  done < <(own_includes "$component" --exclude-dir='tests*')
}

# The pieces both generations share lie in src/tu_model itself, each
# generation's stages in its folder (ostraval/, tavrin/). A generation
# includes the shared pieces and its own folder; the shared pieces include
# no generation. A test under tests/ includes what the code of the folder it
# mirrors may, and the shared test helpers. The exceptions, as "file folder":
# the text forms of both generations' records meet in one shared file (and
# its test), and the first generation's engine test compares its results
# with the second generation's model.
tu_model_exceptions=(
  "text_forms.cpp ostraval" "text_forms.cpp tavrin"
  "tests/text_forms_test.cpp ostraval" "tests/text_forms_test.cpp tavrin"
  "tests/tavrin/dpe_test.cpp ostraval"
)

is_tu_model_exception() {
  local exception
  for exception in "${tu_model_exceptions[@]}"; do
    [ "$exception" = "$1 $2" ] && return 0
  done
  return 1
}

check_tu_model() {
  local file line header from to allowed
  while IFS=: read -r file line header; do
    from=$(dirname "$file")
    to=$(dirname "$header")
    case "$from" in
      tests) allowed=". tests" ;;
      tests/*) allowed=". ${from#tests/} tests $from" ;;
      *) allowed=". $from" ;;
    esac
    case " $allowed " in *" $to "*) continue ;; esac
    is_tu_model_exception "$file" "$to" && continue
    fail "src/tu_model/$file:$line: includes $header, of neither the shared pieces nor its own folder"
  done < <(own_includes tu_model)
}

# Includes the tables would not see: a relative path ("../x.hpp", "./x.hpp")
# is found beside the including file, whatever its level, and a project header
# in angle brackets (<executor/...>) is not matched as one of the project's.
check_include_forms() {
  local folders file line header top
  folders=$(find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | paste -sd'|')
  while IFS=: read -r file line header; do
    case "$header" in
      \"*) fail "src/$file:$line: includes $header by a relative path: name it from src/" ;;
      *)
        top=${header#<}
        fail "src/$file:$line: includes $header, a header of src/${top%%/*}, in angle brackets: quote it"
        ;;
    esac
  done < <(grep -rnoE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cxx' --include='*.cc' \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*(\"([^\"]*/)?\.\.?/[^\"]*\"|<(${folders:-.^})/[^>]*>)" . |
    sed -E 's|^\./||; s|^([^:]*:[^:]*):[^"<]*|\1:|')
}

check_levels executor executor_levels
check_levels rt_core rt_core_levels
check_tu_model
check_include_forms
[ $status -eq 0 ] && echo "check-layers: no folder of src/executor, src/rt_core or src/tu_model includes one above it," \
  "and every project header is included by its quoted path from src/"
exit $status
