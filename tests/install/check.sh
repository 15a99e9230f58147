# Small assertions for the shell tests of installing: each failure is printed and counted, and
# `finish` ends the test with status 1 when any check failed.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
section() { echo "== $*"; }
expect_eq() {  # got, want, what
  [ "$1" = "$2" ] || fail "$3: got [$1], want [$2]"
}
expect_status() {  # want, got, what, output
  [ "$2" -eq "$1" ] || fail "$3: status $2, want $1; output: $4"
}
expect_line() {  # file, line, what
  grep -qxF -- "$2" "$1" || fail "$3: no line [$2] in $1"
}
expect_no_line() {
  ! grep -qxF -- "$2" "$1" || fail "$3: line [$2] in $1"
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# systemd-analyze verify of unit files under a scratch root, where the executables they start
# live. The root gets a copy of the host's own units for the targets they depend on, removed
# again afterwards. Prints what verify said; status 0 only when it said nothing and succeeded.
verify_units() {  # root, unit files...
  local r=$1 said status cmd made borrowed=()
  shift
  mkdir -p "$r/usr/lib/systemd"
  cp -a /lib/systemd/system "$r/usr/lib/systemd/system"
  # A command a unit runs from another package (kill) is borrowed from this system for the check
  # and removed afterwards, with the directories made for it; one this system lacks stays missing.
  for cmd in $(sed -n 's/^Exec[A-Za-z]*=[-@:+!]*\(\/[^ ]*\).*/\1/p' "$@" | sort -u); do
    if [ ! -e "$r$cmd" ] && [ -x "$cmd" ]; then
      made=$r$cmd
      while [ ! -e "$(dirname "$made")" ]; do made=$(dirname "$made"); done
      install -D -m 0755 "$cmd" "$r$cmd"
      borrowed+=("$made")
    fi
  done
  said=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no --root="$r" "$@" 2>&1)
  status=$?
  rm -rf "${borrowed[@]}"
  rm -rf "$r/usr/lib/systemd/system"
  rmdir "$r/usr/lib/systemd" "$r/usr/lib" 2>/dev/null
  echo "$said"
  [ "$status" -eq 0 ] && [ -z "$said" ]
}
