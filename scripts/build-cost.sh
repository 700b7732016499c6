#!/usr/bin/env bash
# Usage: scripts/build-cost.sh BUILD_DIR
# The compile seconds per component and the 15 slowest translation units of
# the last build in BUILD_DIR, from its .ninja_log. The log's edge times are
# wall times: on a loaded machine they grow with the load, so compare figures
# taken at the same -j and load. A component is the folder under src/, sim/ or
# tests/; the precompiled headers count as "pch", links and generated files
# as "link".
set -euo pipefail
dir=${1:?usage: $0 BUILD_DIR}
log=$dir/.ninja_log
[[ -f $log ]] || { echo "$0: no $log (build with Ninja first)" >&2; exit 1; }

# The outputs of the build as it stands: the log keeps lines for outputs the
# build no longer has (a test file compiled alone before it joined a unity
# group, a renamed source), which would count twice.
outputs=$(mktemp)
trap 'rm -f "$outputs"' EXIT
ninja -C "$dir" -t targets all | sed -n 's/: [^:]*$//p' > "$outputs"

# One line per current output, the last build of it winning, as ninja itself
# reads the log.
times=$(awk -F'\t' '
  FNR == NR { current[$0] = 1; next }
  FNR == 1 || /^#/ { next }
  $4 in current { ms[$4] = $2 - $1 }
  END { for (out in ms) printf "%d\t%s\n", ms[out], out }
' "$outputs" "$log")

echo "$times" | awk -F'\t' '
  function component(out,   parts) {
    if (out ~ /^CMakeFiles\/[a-z_]*_pch[a-z_]*\.dir\//) return "pch"
    if (out !~ /\.o$/) return "link"
    if (match(out, /^(src|sim|tests)\/[^\/]+/)) return substr(out, RSTART, RLENGTH)
    return "other"
  }
  {
    c = component($2)
    seconds[c] += $1 / 1000
    edges[c] += 1
    if (c != "link") total += $1 / 1000
    all += $1 / 1000
  }
  END {
    printf "%-34s %9s %6s\n", "component", "seconds", "edges"
    for (c in seconds) printf "%-34s %9.1f %6d\n", c, seconds[c], edges[c] | "sort -k2,2nr"
    close("sort -k2,2nr")
    printf "%-34s %9.1f\n", "total compile (without link)", total
    printf "%-34s %9.1f\n", "total with link", all
  }
'
echo
echo "15 slowest translation units (seconds):"
echo "$times" | awk -F'\t' '$2 ~ /\.o$/ { printf "%9.1f  %s\n", $1 / 1000, $2 }' | sort -rn | head -15
