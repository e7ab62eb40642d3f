# Locks that let set-ups run at once on one machine (two clones sharing one cache folder, or a build and a test of
# one clone) without undoing each other's work. Sourced by dev.sh, and by tests/setup/setup_locks_test.sh; the caller
# defines log() and CACHE_DIR.

# How long apt-get waits for the package system's lock that another installation holds, and how often it asks again.
APT_LOCK_WAIT=600
APT_LOCK_RETRY=5

# cache_step NAME DONE WORK: runs the function WORK unless the function DONE finds its result in place, holding the
# lock "$CACHE_DIR/.NAME.lock" while it runs. Another set-up holding the lock is waited for, and DONE is asked again
# once the lock is ours: the other one has then usually done the work. The lock goes with the process, so a set-up
# that fails or is killed in WORK lets the next one in.
cache_step() {
  local name=$1 done_fn=$2 work_fn=$3 fd
  if "$done_fn"; then return 0; fi
  mkdir -p "$CACHE_DIR"
  exec {fd}>>"$CACHE_DIR/.$name.lock"
  if ! flock -n "$fd"; then
    log "waiting for another set-up that is installing $name into $CACHE_DIR"
    flock "$fd"
  fi
  # Called on its own line, so that an error in WORK still ends the set-up.
  if ! "$done_fn"; then
    "$work_fn"
  fi
  exec {fd}>&-
}

# apt-get with the arguments given, as root. When another installation holds the package system's lock, apt-get
# waits for it, and so does this function for the lock of the package lists, up to APT_LOCK_WAIT seconds in all;
# then it gives up with a message that says so.
apt_get() {
  local sudo=() err rc held told=0 deadline=$((SECONDS + APT_LOCK_WAIT))
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  err=$(mktemp)
  while :; do
    rc=0
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get -o "DPkg::Lock::Timeout=$(( deadline > SECONDS ? deadline - SECONDS : 0 ))" "$@" 2>"$err" || rc=$?
    held=$(grep -m1 -E 'Could not get lock|Unable to acquire|Unable to lock' "$err" || true)
    if [ "$rc" -eq 0 ] || [ -z "$held" ]; then
      cat "$err" >&2
      rm -f "$err"
      return "$rc"
    fi
    if ((SECONDS >= deadline)); then
      rm -f "$err"
      log "another installation held the package system's lock for more than $APT_LOCK_WAIT s (${held#E: });" \
        "run 'scripts/dev.sh setup' again once it has finished"
      return 1
    fi
    if ((!told)); then
      log "waiting up to $APT_LOCK_WAIT s for another installation to release the package system's lock (${held#E: })"
      told=1
    fi
    sleep "$APT_LOCK_RETRY"
  done
}
