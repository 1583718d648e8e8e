#!/usr/bin/env bash
# scripts/run on a build as it stands, to streaming, then Ctrl-C as a terminal
# sends it (SIGINT to the whole process group): one quiet closing line, the
# interrupt's status, and nothing of the run left outside the build's demo
# folder: no file in /tmp or the home folder, no process, no namespace.
#
# usage: ctrl_c_test.sh BUILD_DIR   (as root: the run's namespace and a /tmp of its own)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)

# A /tmp of its own, so that whatever lands there is this run's. The other
# mounts keep their propagation: the namespaces in /run/netns stay shared
# with the other tests. A checkout or build under /tmp is put back in view.
if [ "${CTRL_C_TEST_OWN_TMP:-}" != yes ]; then
  export CTRL_C_TEST_OWN_TMP=yes CTRL_C_TEST_KEEP="$root $build"
  exec unshare -m --propagation unchanged sh -c 'set -e
    mount --make-private "$(findmnt -no TARGET --target /tmp)"
    old=$(mktemp -d /run/ctrl-c-test.XXXXXX)
    mount --bind /tmp "$old"
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    for path in $CTRL_C_TEST_KEEP; do
      case "$path" in /tmp/*) mkdir -p "$path" && mount --bind "$old${path#/tmp}" "$path" ;; esac
    done
    umount -l "$old" && rmdir "$old"
    exec "$0" "$@"' "$0" "$@"
fi

mine=/tmp/ctrl-c-test
home=/tmp/home
output=$mine/run.out
mkdir -p "$mine" "$home"
: >"$output"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# This run's processes: everything the run starts inherits the home folder.
run_processes() { grep -lsxzF "HOME=$home" /proc/[0-9]*/environ | cut -d/ -f3 || true; }

# Job control: the run gets a process group of its own and SIGINT as a
# terminal's foreground job has it (not ignored, as for a plain `&`).
set -m
HOME=$home env -u DISPLAY --default-signal=INT "$root/scripts/run" --prebuilt "$build" >"$output" 2>&1 &
run=$!
set +m

deadline=$((SECONDS + 180))
until grep -q '^run: running until Ctrl-C' "$output"; do
  if ! kill -0 "$run" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "FAIL: the run did not reach streaming; its output:"
    cat "$output"
    kill -KILL -- "-$run" 2>/dev/null || true
    exit 1
  fi
  sleep 1
done
namespaces=$(for pid in $(run_processes); do ip netns identify "$pid" 2>/dev/null; done | sort -u | grep . || true)
[ -n "$namespaces" ] || fail "no process of the run is in a named network namespace"

kill -INT -- "-$run"
deadline=$((SECONDS + 60))
while kill -0 "$run" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
if kill -0 "$run" 2>/dev/null; then
  fail "the run still runs 60 s after Ctrl-C"
  kill -KILL -- "-$run" 2>/dev/null || true
fi
status=0
wait "$run" || status=$?

[ "$status" -eq 130 ] || fail "exit status $status after Ctrl-C, not 130"
closing=$(sed -n '/^run: running until Ctrl-C/,$p' "$output" | tail -n +2)
if [ "$(printf '%s\n' "$closing" | grep -c .)" -ne 1 ] || ! grep -q '^run: stopped' <<<"$closing"; then
  fail "after Ctrl-C the run printed, instead of one closing line:"
  printf '%s\n' "$closing" | head -n 30 | sed 's/^/    /'
fi

# Processes killed at the end may take a moment to go.
for _ in $(seq 50); do [ -z "$(run_processes)" ] && break; sleep 0.1; done
for pid in $(run_processes); do fail "process left: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"; done
for namespace in $namespaces; do
  ! ip netns list | awk '{print $1}' | grep -qxF "$namespace" || fail "network namespace left: $namespace"
done
# The X server's socket folder is the system's; what is in it is not.
leftovers=$(find /tmp -mindepth 1 \( -path "$mine" -o -path "$root" -o -path "$build" \) -prune \
  -o -not -path "$home" -not -path /tmp/.X11-unix -printf '%y %p\n' | sort |
  while read -r kind path; do
    # the folders above a checkout or build kept in view
    case "$root/ $build/" in "$path"/*|*" $path"/*) continue ;; esac
    printf '%s %s\n' "$kind" "$path"
  done)
[ -z "$leftovers" ] || fail "left outside the demo folder:"$'\n'"$leftovers"
stale=$(find "$build/demo" -type s -printf '%p\n'; find "$build/demo/sysext" -path '*/running/*' -printf '%p\n' 2>/dev/null)
[ -z "$stale" ] || fail "stale in the demo folder:"$'\n'"$stale"

if [ "$failures" -ne 0 ]; then
  echo "---- the run's output ----"
  cat "$output"
  exit 1
fi
echo "ok: one closing line, status 130, nothing left"
