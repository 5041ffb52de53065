#!/bin/sh
# Runs the recorder tests that make large files where /dev/shm is small or cannot be
# written, as in a container: with 64 MB (a container's default size) or read-only. They
# pass or skip there, never fail for want of room, and leave nothing behind in the folder
# they run in. Skipped (77) where no user namespace of its own can be made.
# Usage: small-shared-memory.sh <mount options of /dev/shm> <test program> <gtest filter>
options=$1
program=$2
filter=$3
unshare --user --map-root-user --mount true 2>/dev/null || { echo "no user namespace of its own"; exit 77; }
here=$(mktemp -d) || exit 1
cd "$here" || exit 1
unshare --user --map-root-user --mount --propagation private /bin/sh -c \
  'mount -t tmpfs -o "$2" tmpfs /dev/shm && exec "$0" --gtest_filter="$1"' "$program" "$filter" "$options"
status=$?
left=$(ls -A "$here")
cd / && rm -rf "$here"
if [ -n "$left" ]; then
  echo "left behind in the folder the tests ran in: $left"
  exit 1
fi
exit $status
