#!/usr/bin/env bash
# install.sh as an operator uses it: into scratch roots (--root) with systemd and with cron, as
# root and as the postgres account, again over itself, and removed again; its refusals; and one
# real install whose first run fails to enroll.
#
#   bash tests/install/install_test.sh PG_VELA LOOPBACK_PG_VELA [PORT_LOCK]
#
# PG_VELA is the agent, LOOPBACK_PG_VELA its loopback build (endpoints on 127.0.0.x where no
# service listens, so its enrollment is refused at once). PORT_LOCK is the lock file that the
# tests' central service holds while it listens on the loopback port: the failed install holds it
# too, so no test's service can answer that enrollment. Runs as root.
set -uo pipefail
cd "$(dirname "$0")/../.."
agent=$(realpath "$1")
loopback=$(realpath "$2")
port_lock=${3:-}
source tests/install/check.sh

scratch=$(mktemp -d /tmp/pg_vela-install-test.XXXXXX)
chmod 0755 "$scratch"
trap 'rm -rf "$scratch"' EXIT

# A scratch root whose scheduler is systemd, cron or nothing.
new_root() {
  local r=$scratch/$1
  mkdir -p "$r"
  case $2 in
    systemd) mkdir -p "$r/run/systemd/system" ;;
    cron) mkdir -p "$r/etc/cron.d" ;;
  esac
  echo "$r"
}

mode_of() { stat -c '%a %U:%G' "$1"; }

# --- systemd, root ------------------------------------------------------------------------------
section "install --root with systemd"
r=$(new_root systemd systemd)
out=$(sh install.sh --root "$r" --region eu --binary "$agent" 2>&1)
expect_status 0 $? "install --root" "$out"
expect_eq "$(mode_of "$r/opt/pg_vela")" "755 root:root" "agent directory"
expect_eq "$(mode_of "$r/opt/pg_vela/pg_vela")" "755 root:root" "executable"
expect_eq "$(mode_of "$r/opt/pg_vela/install.sh")" "755 root:root" "install.sh beside it"
expect_eq "$(mode_of "$r/usr/local/share/man/man1/pg_vela.1")" "644 root:root" "man page"
expect_eq "$(mode_of "$r/etc/default/pg_vela")" "644 root:root" "defaults file"
expect_eq "$(grep '^REGION=' "$r/etc/default/pg_vela")" "REGION=eu" "region remembered"
cmp -s "$agent" "$r/opt/pg_vela/pg_vela" || fail "the installed executable differs from --binary"
[ -f "$r/opt/pg_vela/pg_vela.onconfig" ] || fail "no default schedule file"
units=$(cd "$r/etc/systemd/system" && ls)
expect_eq "$(echo $units)" "pg_vela-01m.service pg_vela-01m.timer pg_vela-03m.service pg_vela-03m.timer pg_vela-15m.service pg_vela-15m.timer pg_vela-30m.service pg_vela-30m.timer pg_vela-60m.service pg_vela-60m.timer" "one timer and service per band of the default schedule"
for u in $units; do expect_eq "$(mode_of "$r/etc/systemd/system/$u")" "644 root:root" "$u"; done
expect_line "$r/etc/systemd/system/pg_vela-03m.timer" "OnUnitActiveSec=180" "03m cycle"
expect_line "$r/etc/systemd/system/pg_vela-60m.timer" "OnUnitActiveSec=3600" "60m cycle"
expect_line "$r/etc/systemd/system/pg_vela-03m.service" "ExecStart=/opt/pg_vela/pg_vela -freq 03m" "03m start"
expect_line "$r/etc/systemd/system/pg_vela-03m.service" "TimeoutStartSec=162" "a hung 03m run ends before the next"
expect_line "$r/etc/systemd/system/pg_vela-01m.service" "TimeoutStartSec=54" "a hung 01m run ends before the next"
expect_no_line "$r/etc/systemd/system/pg_vela-03m.service" "User=postgres" "root mode has no User="
verify=$(verify_units "$r" "$r"/etc/systemd/system/*) || fail "systemd-analyze verify: $verify"

section "the ExecStart line of a unit, run by hand, performs a local-only run"
exec_start=$(sed -n 's/^ExecStart=//p' "$r/etc/systemd/system/pg_vela-15m.service")
workdir=$(sed -n 's/^WorkingDirectory=//p' "$r/etc/systemd/system/pg_vela-15m.service")
run=$(cd "$r$workdir" && LOCAL_ONLY=true $r$exec_start 2>&1)
expect_status 0 $? "ExecStart by hand" "$run"
case $run in *"#AALL"*NETWORK_DROPS*"#F"*) ;; *) fail "no 15m payload in the output of the ExecStart line: $run" ;; esac

section "a second install keeps the state byte-identical and follows the edited schedule"
d=$r/opt/pg_vela
printf 'region = "eu"\ningestkey_main = "k1"\n' >"$d/pg_vela.toml"
printf 'srvE-test\n' >"$d/pg_vela.id"
printf 'PGSV ticket\n' >"$d/pg_vela.tls.127.0.0.2"
printf '2026-01-01T00:00:00Z event=self-update result=OK\n' >"$d/pg_vela-update.audit"
chmod 0600 "$d/pg_vela.toml" "$d/pg_vela.id" "$d/pg_vela.tls.127.0.0.2"
# The operator moves the 30m metric to 05m and adds a band of 90 minutes.
sed -i -e '/^\[30m\]$/,/^\[/{/^KELVANE_BACKUP$/d}' -e 's/^\[05m\]$/[05m]\nKELVANE_BACKUP/' \
  -e 's/^\[90m\]$/[90m]\nUPTIME/' "$d/pg_vela.onconfig"
before=$(cd "$d" && for f in pg_vela.toml pg_vela.id pg_vela.tls.127.0.0.2 pg_vela-update.audit pg_vela.onconfig; do echo "$(sha256sum "$f") $(stat -c %a "$f")"; done)
inode=$(stat -c %i "$d/pg_vela")
# A name planted where an install once copied to must not redirect what root writes.
echo keep >"$scratch/victim"
ln -s "$scratch/victim" "$d/pg_vela.new"
out=$(sh install.sh --root "$r" --region eu --binary "$agent" 2>&1)
expect_status 0 $? "second install" "$out"
after=$(cd "$d" && for f in pg_vela.toml pg_vela.id pg_vela.tls.127.0.0.2 pg_vela-update.audit pg_vela.onconfig; do echo "$(sha256sum "$f") $(stat -c %a "$f")"; done)
expect_eq "$after" "$before" "state files after a second install"
[ "$(stat -c %i "$d/pg_vela")" != "$inode" ] || fail "the executable was not replaced"
expect_eq "$(cat "$scratch/victim")" "keep" "a planted link was not followed"
rm -f "$d/pg_vela.new"
units=$(cd "$r/etc/systemd/system" && ls *.timer)
expect_eq "$(echo $units)" "pg_vela-01m.timer pg_vela-03m.timer pg_vela-05m.timer pg_vela-15m.timer pg_vela-60m.timer pg_vela-90m.timer" "timers follow the edited schedule"
[ ! -e "$r/etc/systemd/system/pg_vela-30m.service" ] || fail "the 30m service outlived its band"

section "uninstall keeps the state; --purge leaves nothing"
out=$(sh install.sh --root "$r" --uninstall 2>&1)
expect_status 0 $? "uninstall" "$out"
left=$(cd "$r" && find . -type f | sort | tr '\n' ' ')
expect_eq "$left" "./etc/default/pg_vela ./opt/pg_vela/pg_vela-update.audit ./opt/pg_vela/pg_vela.id ./opt/pg_vela/pg_vela.onconfig ./opt/pg_vela/pg_vela.tls.127.0.0.2 ./opt/pg_vela/pg_vela.toml " "files after uninstall"
# What real runs leave besides: lock files of edits, the spool, a temporary of an interrupted write.
: >"$d/pg_vela.toml.lock"
mkdir -p "$d/pg_vela.spool" && : >"$d/pg_vela.spool/0001.payload"
: >"$d/pg_vela.toml.tmp-AbC123"
out=$(sh install.sh --root "$r" --uninstall --purge 2>&1)
expect_status 0 $? "uninstall --purge" "$out"
left=$(cd "$r" && find . ! -type d)
expect_eq "$left" "" "files after --purge"
[ ! -e "$r/opt/pg_vela" ] || fail "--purge left the agent's directory"

# --- cron, as postgres ---------------------------------------------------------------------------
section "install --root with cron, runs as postgres"
r=$(new_root cron cron)
out=$(sh install.sh --root "$r" --region br --user postgres --binary "$agent" 2>&1)
expect_status 0 $? "install --user postgres" "$out"
expect_eq "$(mode_of "$r/opt/pg_vela")" "755 postgres:postgres" "directory owned by the account"
expect_eq "$(mode_of "$r/opt/pg_vela/pg_vela.onconfig")" "644 postgres:postgres" "schedule file written as the account"
expect_eq "$(mode_of "$r/etc/cron.d/pg_vela")" "644 root:root" "cron file"
expect_eq "$(grep '^USER=' "$r/etc/default/pg_vela")" "USER=postgres" "account remembered"
[ ! -e "$r/etc/systemd/system" ] || fail "units written on a host without systemd"
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -t/ -k5,5V | tail -n 1)
lines=$(grep -v '^#' "$r/etc/cron.d/pg_vela" | grep -v -e '^SHELL=' -e '^PATH=')
expect_eq "$(echo "$lines" | wc -l)" 5 "one cron line per band"
expect_eq "$(echo "$lines" | grep ' -freq 03m ' | cut -d' ' -f1-6)" "*/3 * * * * postgres" "03m times and account"
echo "$lines" | grep -q " PATH=$bin:" || fail "the cluster's bin directory is not first on PATH: $lines"
# Cron's own parser: the lines, without the user field, as a user crontab.
if command -v crontab >/dev/null && ! crontab -u nobody -l >/dev/null 2>&1; then
  echo "$lines" | awk '{ $6 = ""; print }' >"$scratch/crontab"
  out=$(crontab -u nobody "$scratch/crontab" 2>&1)
  expect_status 0 $? "cron parses the lines" "$out"
  crontab -u nobody -r
else
  fail "crontab is missing or nobody has a crontab of its own; cannot check the cron lines"
fi
section "the cron line of a band, run by hand as its account"
line=$(echo "$lines" | grep ' -freq 60m ')
command=$(echo "$line" | cut -d' ' -f7- | sed "s|/opt/pg_vela|$r/opt/pg_vela|g; s| [|] logger -t [^ ]*$||")
run=$(runuser -u postgres -- env LOCAL_ONLY=true sh -c "$command" 2>&1)
expect_status 0 $? "cron line by hand" "$run"
case $run in *"DEBUG: Running as user UID=$(id -u postgres), direct psql"*) ;; *) fail "the run as postgres did not run psql directly: $run" ;; esac
case $run in *"#AALL"*DATABASE_SIZE*"#F"*) ;; *) fail "no 60m payload with PostgreSQL metrics from the cron line: $run" ;; esac
out=$(sh install.sh --root "$r" --uninstall --purge 2>&1)
expect_status 0 $? "uninstall --purge (cron)" "$out"
expect_eq "$(cd "$r" && find . ! -type d)" "" "files after --purge (cron)"

section "cron times of cycles that do and do not divide an hour"
r=$(new_root cron90 cron)
sh install.sh --root "$r" --region br --binary "$agent" >/dev/null 2>&1
sed -i -e 's/^\[90m\]$/[90m]\nUPTIME/' -e 's/^\[02h\]$/[02h]\nUPTIME/' "$r/opt/pg_vela/pg_vela.onconfig"
sh install.sh --root "$r" --region br --binary "$agent" >/dev/null 2>&1
expect_eq "$(grep -e '-freq 90m ' "$r/etc/cron.d/pg_vela" | cut -d' ' -f1-5 | tr '\n' ';')" "0 0,3,6,9,12,15,18,21 * * *;30 1,4,7,10,13,16,19,22 * * *;" "90m"
expect_eq "$(grep -e '-freq 02h ' "$r/etc/cron.d/pg_vela" | cut -d' ' -f1-5)" "0 */2 * * *" "02h"
expect_eq "$(grep -e '-freq 01m ' "$r/etc/cron.d/pg_vela" | cut -d' ' -f1-5)" "* * * * *" "01m"
expect_eq "$(grep -e '-freq 60m ' "$r/etc/cron.d/pg_vela" | cut -d' ' -f1-5)" "0 * * * *" "60m"

section "an install into its own --dir is found again without --dir"
r=$(new_root otherdir cron)
out=$(sh install.sh --root "$r" --region br --dir /srv/agent --binary "$agent" 2>&1)
expect_status 0 $? "install --dir /srv/agent" "$out"
out=$(sh install.sh --root "$r" --region br --binary "$agent" 2>&1)
expect_status 0 $? "second install without --dir" "$out"
[ ! -e "$r/opt/pg_vela" ] || fail "a second install without --dir went to /opt/pg_vela"
out=$(sh install.sh --root "$r" --uninstall --purge 2>&1)
expect_status 0 $? "uninstall --purge without --dir" "$out"
expect_eq "$(cd "$r" && find . ! -type d)" "" "files after --purge of /srv/agent"

# --- pg_vela-setup of the package ----------------------------------------------------------------
section "packaged mode (pg_vela-setup): the package's units, a drop-in for the account"
r=$(new_root packaged systemd)
mkdir -p "$r/opt/pg_vela" "$r/lib/systemd/system" "$r/etc/default"
cp "$agent" "$r/opt/pg_vela/pg_vela"
# The package ships units for the default bands; the operator's schedule adds 90m.
for b in 01m 03m 15m 30m 60m; do touch "$r/lib/systemd/system/pg_vela-$b.timer" "$r/lib/systemd/system/pg_vela-$b.service"; done
printf 'REGION=\nEMAIL=\nUSER=postgres\n' >"$r/etc/default/pg_vela"
refusal_out=$(sh install.sh --packaged --root "$r" 2>&1)
expect_status 1 $? "pg_vela-setup without REGION" "$refusal_out"
sed -i 's/^REGION=$/REGION=au/' "$r/etc/default/pg_vela"
out=$(sh install.sh --packaged --root "$r" 2>&1)
expect_status 0 $? "pg_vela-setup" "$out"
sed -i 's/^\[90m\]$/[90m]\nUPTIME/' "$r/opt/pg_vela/pg_vela.onconfig"
out=$(sh install.sh --packaged --root "$r" 2>&1)
expect_status 0 $? "pg_vela-setup after editing the schedule" "$out"
cmp -s "$agent" "$r/opt/pg_vela/pg_vela" || fail "pg_vela-setup touched the package's executable"
[ ! -e "$r/opt/pg_vela/install.sh" ] || fail "pg_vela-setup copied install.sh beside the package's executable"
expect_eq "$(cd "$r/etc/systemd/system" && find . -type f | sort | tr '\n' ' ')" "./pg_vela-01m.service.d/user.conf ./pg_vela-03m.service.d/user.conf ./pg_vela-15m.service.d/user.conf ./pg_vela-30m.service.d/user.conf ./pg_vela-60m.service.d/user.conf ./pg_vela-90m.service ./pg_vela-90m.timer " "drop-ins for packaged bands, units for the new band"
expect_line "$r/etc/systemd/system/pg_vela-03m.service.d/user.conf" "User=postgres" "drop-in account"
expect_line "$r/etc/systemd/system/pg_vela-90m.service" "User=postgres" "new band's account"
expect_eq "$(stat -c %U "$r/opt/pg_vela")" postgres "directory owned by the account"
expect_eq "$(grep -c . "$r/etc/default/pg_vela")" 3 "the package's defaults file keeps its lines"

section "the man pages render without warnings"
for page in man/pg_vela.1 man/pg_vela_central.8; do
  said=$(LC_ALL=C.UTF-8 groff -ww -man -z "$page" 2>&1; LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  expect_eq "$said" "" "warnings of $page"
done

# --- refusals -------------------------------------------------------------------------------------
section "refusals"
r=$(new_root refuse systemd)
none=$(new_root none none)
cp "$agent" "$scratch/pg_vela"
chmod 0755 "$scratch/pg_vela"
printf '#!/bin/sh\necho hello\n' >"$scratch/not_an_agent"
chmod 0755 "$scratch/not_an_agent"
cp install.sh "$scratch/install.sh"
refusal() {  # name, expected status, expected text, command...
  local name=$1 status=$2 text=$3
  shift 3
  local got
  got=$("$@" 2>&1)
  expect_status "$status" $? "$name" "$got"
  case $got in *"$text"*) ;; *) fail "$name: no \"$text\" in: $got" ;; esac
}
refusal "not root" 1 "must run as root" runuser -u nobody -- sh "$scratch/install.sh" --region br
refusal "unknown region" 2 "unknown region: xx" sh install.sh --root "$r" --region xx --binary "$agent"
refusal "no region" 2 "--region is required" sh install.sh --root "$r" --binary "$agent"
refusal "no systemd and no cron" 1 "neither systemd nor cron" sh install.sh --root "$none" --region br --binary "$agent"
refusal "binary without a version" 1 "does not print its version" sh install.sh --root "$r" --region br --binary "$scratch/not_an_agent"
refusal "missing binary" 1 "no such file" sh install.sh --root "$r" --region br --binary "$scratch/nothing"
refusal "relative --dir" 2 "absolute path" sh install.sh --root "$r" --region br --dir opt/x --binary "$agent"
refusal "unknown account" 1 "no such account" sh install.sh --root "$r" --region br --user no_such_user_x --binary "$agent"
expect_eq "$(cd "$r" && find . ! -type d)" "" "refusals wrote nothing"

# --- a real install whose enrollment fails -------------------------------------------------------
section "real install: a failed enrollment stops the install with the agent's status"
if [ "$(id -u)" -ne 0 ]; then
  fail "the real install needs root"
else
  host_defaults_before=$(cat /etc/default/pg_vela 2>/dev/null || echo absent)
  cron_before=$(cat /etc/cron.d/pg_vela 2>/dev/null || echo absent)
  dir=$scratch/real/pg_vela
  if [ -n "$port_lock" ]; then
    out=$(flock "$port_lock" sh install.sh --region br --binary "$loopback" --dir "$dir" 2>&1)
  else
    out=$(sh install.sh --region br --binary "$loopback" --dir "$dir" 2>&1)
  fi
  status=$?
  [ "$status" -ne 0 ] || fail "an install whose enrollment failed succeeded: $out"
  case $out in *"the first run of pg_vela failed (status $status); nothing is scheduled"*) ;; *) fail "no failure line: $out" ;; esac
  expect_eq "$(cat /etc/default/pg_vela 2>/dev/null || echo absent)" "$host_defaults_before" "defaults untouched by a failed install"
  expect_eq "$(cat /etc/cron.d/pg_vela 2>/dev/null || echo absent)" "$cron_before" "nothing scheduled by a failed install"
  # Without --purge, which would also take /etc/default/pg_vela of an install on this host.
  out=$(sh install.sh --uninstall --dir "$dir" 2>&1)
  expect_status 0 $? "uninstall after the failed install" "$out"
  [ ! -e "$dir/pg_vela" ] || fail "uninstall left the executable"
  rm -rf "$scratch/real"
fi

finish
