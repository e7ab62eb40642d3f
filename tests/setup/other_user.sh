#!/usr/bin/env bash
# Makes the account "plenk-other" that the tests of other users act as (tests/support/other_user.hpp), once, before
# the tests run: tests that made it themselves raced each other, and one could find the account in the user list
# while its group was not yet written. Run by `scripts/dev.sh test` and by the tests' first fixture. Never fails:
# where the account can't be made, the tests that need it say why and skip.
set -u
name=plenk-other
if getent passwd "$name" >/dev/null && getent group "$(getent passwd "$name" | cut -d: -f4)" >/dev/null; then
  echo "$name: present"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "$name: not made (making an account needs root); the tests that act as another user skip"
  exit 0
fi
if ! getent passwd "$name" >/dev/null; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$name" >/dev/null 2>&1 ||
    echo "$name: useradd failed" >&2
fi
if getent passwd "$name" >/dev/null && getent group "$(getent passwd "$name" | cut -d: -f4)" >/dev/null; then
  echo "$name: made"
else
  echo "$name: not made; the tests that act as another user say why"
fi
exit 0
