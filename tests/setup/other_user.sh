#!/usr/bin/env bash
# Makes the accounts that the tests of other users act as (tests/support/other_user.hpp), once, before the tests
# run: tests that made them themselves raced each other, and one could find an account in the user list while its
# group was not yet written. "plenk-other" is the colleague; "plenk-owner" a second account that is not the system's
# (a drawing's owner who must be refused what the system's user never is). Each has a private group of its own.
# Also the groups of the tests of team folders: "plenk-team" and the smaller "plenk-small", both accounts members
# of both. Run by `scripts/dev.sh test` and by the tests' first fixture. Never fails: where an account or the groups
# can't be made, the tests that need them say why and skip.
set -u
names=(plenk-other plenk-owner)
groups=(plenk-team plenk-small)

account_whole() { getent passwd "$1" >/dev/null && getent group "$(getent passwd "$1" | cut -d: -f4)" >/dev/null; }
groups_whole() {
  local g
  for g in "${groups[@]}"; do
    getent group "$g" | cut -d: -f4 | tr ',' '\n' | grep -qx "$1" || return 1
  done
}

all_whole() {
  local name
  for name in "${names[@]}"; do
    account_whole "$name" && groups_whole "$name" || return 1
  done
}

if all_whole; then
  echo "${names[*]}: present"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "${names[*]}: not made (making an account needs root); the tests that act as another user skip"
  exit 0
fi
for g in "${groups[@]}"; do
  getent group "$g" >/dev/null || groupadd --system "$g" >/dev/null 2>&1 || echo "$g: groupadd failed" >&2
done
for name in "${names[@]}"; do
  made=present
  if ! getent passwd "$name" >/dev/null; then
    made=made
    useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$name" \
      >/dev/null 2>&1 || echo "$name: useradd failed" >&2
  fi
  if ! account_whole "$name"; then
    echo "$name: not made; the tests that act as it say why"
    continue
  fi
  echo "$name: $made"
  if usermod -a -G "$(IFS=,; echo "${groups[*]}")" "$name" >/dev/null 2>&1 && groups_whole "$name"; then
    echo "${groups[*]}: $name a member"
  else
    echo "${groups[*]}: $name not a member; the tests of team folders skip"
  fi
done
exit 0
