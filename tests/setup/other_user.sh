#!/usr/bin/env bash
# Makes the account "plenk-other" that the tests of other users act as (tests/support/other_user.hpp), once, before
# the tests run: tests that made it themselves raced each other, and one could find the account in the user list
# while its group was not yet written. Also the groups of the tests of team folders: "plenk-team" and the smaller
# "plenk-small", plenk-other a member of both. Run by `scripts/dev.sh test` and by the tests' first fixture. Never
# fails: where the account or the groups can't be made, the tests that need them say why and skip.
set -u
name=plenk-other
groups=(plenk-team plenk-small)

account_whole() { getent passwd "$name" >/dev/null && getent group "$(getent passwd "$name" | cut -d: -f4)" >/dev/null; }
groups_whole() {
  local g
  for g in "${groups[@]}"; do
    getent group "$g" | cut -d: -f4 | tr ',' '\n' | grep -qx "$name" || return 1
  done
}

if account_whole && groups_whole; then
  echo "$name: present"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "$name: not made (making an account needs root); the tests that act as another user skip"
  exit 0
fi
made=present
if ! getent passwd "$name" >/dev/null; then
  made=made
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$name" >/dev/null 2>&1 ||
    echo "$name: useradd failed" >&2
fi
if account_whole; then
  echo "$name: $made"
else
  echo "$name: not made; the tests that act as another user say why"
  exit 0
fi
for g in "${groups[@]}"; do
  getent group "$g" >/dev/null || groupadd --system "$g" >/dev/null 2>&1 || echo "$g: groupadd failed" >&2
done
if usermod -a -G "$(IFS=,; echo "${groups[*]}")" "$name" >/dev/null 2>&1 && groups_whole; then
  echo "${groups[*]}: made, $name a member"
else
  echo "${groups[*]}: not made; the tests of team folders skip"
fi
exit 0
