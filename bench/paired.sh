# Shared by the shell benches: medians, ratios and one measured run. Sourced; the sourcing script sets `spawn` to a
# bench-spawn program, which starts a command and prints "<ms> <KiB> <status>" of it.

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# measure COMMAND...: "<ms> <KiB>" of one run, or fails.
measure() {
  local out
  out=$("$spawn" "$@")
  set -- $out
  [ "$3" = 0 ] || { echo "failed: $*" >&2; exit 1; }
  echo "$1 $2"
}
