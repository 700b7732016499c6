#!/usr/bin/env bash
# Checks that every C++ file is formatted by the tree's .clang-format, with
# the one clang-format version the tree was formatted with (another version
# formats some constructs differently), those git does not track yet among
# them (the ignored ones left out). `--fix` formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
pinned="14."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is not installed (bash scripts/install-deps.sh installs it)" >&2
  exit 1
fi
version=$(clang-format --version)
case "$version" in
  *"clang-format version $pinned"*) ;;
  *) echo "check-format: clang-format $pinned* is required, found: $version" >&2; exit 1 ;;
esac
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cxx')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" clang-format -i
  exit 0
fi
# One process a file, so the names of the files that differ come out whole.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" sh -c 'clang-format --dry-run --Werror "$1" >/dev/null 2>&1 || echo "$1"' sh |
  sort)
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "check-format: ${#unformatted[@]} file(s) differ from .clang-format:" >&2
  printf '  %s\n' "${unformatted[@]:0:20}" >&2
  [ ${#unformatted[@]} -le 20 ] || echo "  ..." >&2
  echo "Fix them with: bash scripts/check-format.sh --fix   (or git clang-format for changed lines only)" >&2
  exit 1
fi
