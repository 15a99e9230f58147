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
