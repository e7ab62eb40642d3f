#!/usr/bin/env bash
# Two set-ups at once under one cache folder: the second waits for the first's step instead of removing its staging
# folder, then finds the work done; apt-get's lock held by another installation is waited for, within a limit.
# Run by ctest with the path of scripts/setup_locks.sh.
set -euo pipefail

locks=${1:?usage: setup_locks_test.sh scripts/setup_locks.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }

# One set-up of the fake step, as dev.sh runs a real one: ROLE names it in its log and its marks.
# The step stages its result in "thing.partial" beside the result, as the real ones do, and counts its runs. The
# first set-up's step holds on until the second has said it waits for the lock (or has finished without waiting,
# as a set-up without the lock would), then checks that its staging folder is still whole.
cat >"$work/setup.sh" <<'EOF'
set -euo pipefail
ROLE=$1
CACHE_DIR=$2
log() { printf 'setup: %s\n' "$*" >&2; }
source "$3"
marks=$CACHE_DIR/../marks
thing_done() { [ -f "$CACHE_DIR/thing/whole" ]; }
make_thing() {
  local stage="$CACHE_DIR/thing.partial"
  rm -rf "$stage"
  mkdir -p "$stage"
  echo "$ROLE" >"$stage/whole"
  echo "$ROLE" >>"$marks/runs"
  if [ "$ROLE" = first ]; then
    touch "$marks/first-in-step"
    for ((i = 0; i < 6000; i++)); do
      grep -q 'waiting for another set-up' "$marks/second.log" 2>/dev/null && break
      [ -f "$marks/second-finished" ] && break
      sleep 0.01
    done
    [ -f "$stage/whole" ] || { echo "the staging folder was removed under the step" >&2; exit 1; }
  fi
  rm -rf "$CACHE_DIR/thing"
  mv "$stage" "$CACHE_DIR/thing"
}
cache_step thing thing_done make_thing
EOF

# The two set-ups of one step.
cache="$work/cache"
mkdir -p "$cache" "$work/marks"
bash "$work/setup.sh" first "$cache" "$locks" 2>"$work/marks/first.log" &
first=$!
for ((i = 0; i < 6000; i++)); do
  [ -f "$work/marks/first-in-step" ] && break
  sleep 0.01
done
[ -f "$work/marks/first-in-step" ] || fail "the first set-up never reached its step"
second_status=0
bash "$work/setup.sh" second "$cache" "$locks" 2>"$work/marks/second.log" || second_status=$?
touch "$work/marks/second-finished"
first_status=0
wait "$first" || first_status=$?

[ "$first_status" -eq 0 ] || fail "the first set-up failed: $(cat "$work/marks/first.log")"
[ "$second_status" -eq 0 ] || fail "the second set-up failed: $(cat "$work/marks/second.log")"
[ "$(cat "$work/marks/runs")" = first ] || fail "the step ran as: $(tr '\n' ' ' <"$work/marks/runs")(only the first should)"
[ "$(cat "$cache/thing/whole" 2>/dev/null)" = first ] || fail "the step's result is not the first set-up's"
[ ! -e "$cache/thing.partial" ] || fail "a staging folder was left behind"
grep -q "waiting for another set-up that is installing thing into $cache" "$work/marks/second.log" ||
  fail "the second set-up did not say it waits: $(cat "$work/marks/second.log")"

# A set-up that finds the work done takes no lock and says nothing.
quiet=$(bash "$work/setup.sh" third "$cache" "$locks" 2>&1)
[ -z "$quiet" ] || fail "a set-up with nothing to do said: $quiet"
[ "$(wc -l <"$work/marks/runs")" -eq 1 ] || fail "the step ran again with its result in place"

# A set-up killed in its step lets the next one in: the lock went with the process.
rm -rf "$cache/thing"
: >"$work/marks/runs"
{
  bash -c 'CACHE_DIR=$1; log() { :; }; source "$2"; never_done() { false; }; killed_in_step() { kill -9 $$; }
           cache_step thing never_done killed_in_step' - "$cache" "$locks" || true
} 2>/dev/null
touch "$work/marks/second-finished"
bash "$work/setup.sh" after-kill "$cache" "$locks" 2>/dev/null || fail "the set-up after a killed one failed"
[ "$(cat "$cache/thing/whole" 2>/dev/null)" = after-kill ] || fail "the set-up after a killed one did not do the step"

# apt-get: a fake one on the PATH that reports the lock as held for its first calls.
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_APT_CALLS"
n=$(wc -l <"$FAKE_APT_CALLS")
if [ "$n" -le "$FAKE_APT_HELD" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
if [ -n "${FAKE_APT_FAIL:-}" ]; then echo "E: Unable to locate package nosuchpackage" >&2; exit 100; fi
echo "installed"
EOF
chmod +x "$work/bin/apt-get"

apt_case() {  # held-calls wait-limit [fail] -> runs apt_get, prints "status|calls|stdout", log in $work/apt.log
  : >"$work/apt-calls"
  local status=0 out
  out=$({
    export PATH="$work/bin:$PATH" FAKE_APT_CALLS="$work/apt-calls" FAKE_APT_HELD=$1 FAKE_APT_FAIL=${3:-}
    log() { printf 'setup: %s\n' "$*" >&2; }
    source "$locks"
    APT_LOCK_WAIT=$2
    APT_LOCK_RETRY=0.05
    apt_get install -y thing
  } 2>"$work/apt.log") || status=$?
  printf '%s|%s|%s' "$status" "$(wc -l <"$work/apt-calls")" "$out"
}

# Held for two calls: waited for, said once, then installed; apt-get itself is told how long it may wait.
r=$(apt_case 2 60)
[ "$r" = "0|3|installed" ] || fail "apt-get with its lock held twice: $r"
[ "$(grep -c 'waiting up to 60 s for another installation' "$work/apt.log")" -eq 1 ] ||
  fail "the wait for apt's lock was not said once: $(cat "$work/apt.log")"
grep -q 'held by process 4242' "$work/apt.log" || fail "the wait does not say who holds the lock: $(cat "$work/apt.log")"
grep -q -- '-o DPkg::Lock::Timeout=[0-9]* install -y thing' "$work/apt-calls" ||
  fail "apt-get was not told to wait for dpkg's lock: $(cat "$work/apt-calls")"

# Held for longer than the limit: a clear failure naming the limit.
r=$(apt_case 1000000 1)
[ "${r%%|*}" = 1 ] || fail "apt-get whose lock is never released: $r"
grep -q 'another installation held the package system.s lock for more than 1 s' "$work/apt.log" ||
  fail "no clear message when the lock was never released: $(cat "$work/apt.log")"

# Any other failure is apt-get's own, at once, with its message.
r=$(apt_case 0 60 yes)
[ "$r" = "100|1|" ] || fail "apt-get failing for another reason: $r"
grep -q 'Unable to locate package' "$work/apt.log" || fail "apt-get's own message was lost: $(cat "$work/apt.log")"

if ((failures)); then exit 1; fi
echo "setup locks: all cases passed"
