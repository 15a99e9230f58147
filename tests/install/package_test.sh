#!/usr/bin/env bash
# The Debian packages as an operator meets them: built by scripts/package.sh, checked by lintian,
# installed with dpkg -i, upgraded over themselves with a higher revision, removed and purged.
# The packaged agent refuses to update itself and says why. Installs for real: runs as root and
# leaves the machine as it found it.
#
#   bash tests/install/package_test.sh [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
source tests/install/check.sh

[ "$(id -u)" -eq 0 ] || { echo "package_test.sh installs packages: run it as root" >&2; exit 1; }
for p in pg-vela pg-vela-central; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "$p is installed on this machine already; the test would replace it" >&2
    exit 1
  fi
done
had_user=0
getent passwd pg_vela_central >/dev/null && had_user=1
cleanup() {
  dpkg --purge pg-vela pg-vela-central >/dev/null 2>&1 || true
  # Debian keeps a package's system user after purge; the test leaves none behind.
  if [ "$had_user" -eq 0 ] && getent passwd pg_vela_central >/dev/null; then
    deluser --system --quiet pg_vela_central >/dev/null 2>&1 || userdel pg_vela_central || true
    getent group pg_vela_central >/dev/null && groupdel pg_vela_central || true
  fi
  rm -rf "$out2"
}
out2=$(mktemp -d /tmp/pg_vela-pkg-test.XXXXXX)
trap cleanup EXIT

section "build"
log=$(bash scripts/package.sh --build-dir "$build" --revision 1 2>&1)
expect_status 0 $? "package.sh --revision 1" "$log"
agent_deb=$(ls build-pkg/pg-vela_*-1_*.deb)
central_deb=$(ls build-pkg/pg-vela-central_*-1_*.deb)
# The upgrade: the same tree with a higher revision, kept aside.
cp "$agent_deb" "$central_deb" "$out2/"
log=$(bash scripts/package.sh --build-dir "$build" --revision 2 2>&1)
expect_status 0 $? "package.sh --revision 2" "$log"
mv build-pkg/pg-vela_*-2_*.deb build-pkg/pg-vela-central_*-2_*.deb "$out2/"
agent_deb=$(ls "$out2"/pg-vela_*-1_*.deb) central_deb=$(ls "$out2"/pg-vela-central_*-1_*.deb)
agent_deb2=$(ls "$out2"/pg-vela_*-2_*.deb) central_deb2=$(ls "$out2"/pg-vela-central_*-2_*.deb)

section "control fields"
depends=$(dpkg-deb -f "$agent_deb" Depends)
case $depends in *libc6*libcurl4*gpg*) ;; *) fail "agent Depends lacks the computed libc6 or libcurl4/gpg: $depends" ;; esac
depends=$(dpkg-deb -f "$central_deb" Depends)
case $depends in *libpq5*adduser*procps*) ;; *) fail "service Depends lacks libpq5 (from its shared libraries) or procps (kill, for reload): $depends" ;; esac
expect_eq "$(dpkg-deb --ctrl-tarfile "$agent_deb" | tar -xO ./conffiles)" "/etc/default/pg_vela" "agent conffiles"
expect_eq "$(dpkg-deb --ctrl-tarfile "$central_deb" | tar -xO ./conffiles)" "/etc/pg_vela_central/pg_vela_central.conf" "service conffiles"

section "lintian"
for deb in "$agent_deb" "$central_deb"; do
  report=$(lintian --no-cfg "$deb" 2>&1)
  errors=$(echo "$report" | grep '^E: ')
  [ -z "$errors" ] || fail "lintian errors for $(basename "$deb"): $errors"
  echo "$report" | sed "s|^|  $(basename "$deb"): |"
done

section "units"
units=$(mktemp -d "$out2/units.XXXXXX")
dpkg-deb -x "$agent_deb" "$units"
dpkg-deb -x "$central_deb" "$units"
verify=$(verify_units "$units" "$units"/lib/systemd/system/pg_vela*) ||
  fail "systemd-analyze verify of the packaged units: $verify"
for f in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes User=pg_vela_central \
  StateDirectory=pg_vela_central 'ExecReload=/bin/kill -HUP $MAINPID'; do
  expect_line "$units/lib/systemd/system/pg_vela_central.service" "$f" "service hardening"
done

section "dpkg -i"
log=$(dpkg -i "$agent_deb" "$central_deb" 2>&1)
expect_status 0 $? "dpkg -i" "$log"
case $log in *"set REGION= in /etc/default/pg_vela, then run pg_vela-setup"*) ;; *) fail "postinst did not say how to enroll: $log" ;; esac
expect_eq "$(stat -c '%a %U:%G' /opt/pg_vela/pg_vela)" "755 root:root" "packaged executable"
expect_eq "$(/opt/pg_vela/pg_vela -version)" "pg_vela v$(sed -n 's/^project(pg_vela VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" "packaged agent runs"
expect_eq "$(stat -c '%a %U:%G' /etc/pg_vela_central/pg_vela_central.conf)" "640 root:pg_vela_central" "service configuration"
expect_eq "$(stat -c '%a %U:%G' /var/lib/pg_vela_central)" "750 pg_vela_central:pg_vela_central" "service state directory"
man -w pg_vela >/dev/null 2>&1 || fail "man pg_vela finds no page"
man -w 8 pg_vela_central >/dev/null 2>&1 || fail "man 8 pg_vela_central finds no page"
[ ! -e /etc/cron.d/pg_vela ] || fail "the package scheduled runs before enrollment"

section "the packaged agent refuses to update itself"
update=$(cd /opt/pg_vela && ./pg_vela -update 2>&1)
expect_status 1 $? "pg_vela -update" "$update"
case $update in *"Package manager : pg-vela owns /opt/pg_vela/pg_vela"*"Upgrade with    : apt-get install --only-upgrade pg-vela"*) ;;
  *) fail "-update did not name the package and the upgrade command: $update" ;; esac
cmp -s /opt/pg_vela/pg_vela "$units/opt/pg_vela/pg_vela" || fail "-update changed the packaged executable"

section "pg_vela-setup without a region"
setup=$(pg_vela-setup 2>&1)
expect_status 1 $? "pg_vela-setup without REGION" "$setup"
case $setup in *"set REGION= (br, au, ca or eu) in /etc/default/pg_vela"*) ;; *) fail "pg_vela-setup: $setup" ;; esac

section "upgrade over itself with a higher revision"
# State the agent and the operator made must survive the upgrade.
printf 'region = "br"\n' >/opt/pg_vela/pg_vela.toml
chmod 0600 /opt/pg_vela/pg_vela.toml
sed -i 's/^REGION=.*/REGION=br/' /etc/default/pg_vela
log=$(dpkg -i "$agent_deb2" "$central_deb2" 2>&1)
expect_status 0 $? "dpkg -i (upgrade)" "$log"
expect_eq "$(dpkg-query -W -f='${Version}' pg-vela)" "$(dpkg-deb -f "$agent_deb2" Version)" "upgraded agent version"
expect_eq "$(dpkg-query -W -f='${Version}' pg-vela-central)" "$(dpkg-deb -f "$central_deb2" Version)" "upgraded service version"
expect_eq "$(cat /opt/pg_vela/pg_vela.toml)" 'region = "br"' "settings kept across the upgrade"
expect_line /etc/default/pg_vela "REGION=br" "edited conffile kept across the upgrade"

section "remove, then purge"
log=$(dpkg --remove pg-vela pg-vela-central 2>&1)
expect_status 0 $? "dpkg --remove" "$log"
[ ! -e /opt/pg_vela/pg_vela ] || fail "remove left the executable"
[ -f /opt/pg_vela/pg_vela.toml ] || fail "remove took the agent's state"
[ -f /etc/default/pg_vela ] || fail "remove took the conffile"
log=$(dpkg --purge pg-vela pg-vela-central 2>&1)
expect_status 0 $? "dpkg --purge" "$log"
for p in /opt/pg_vela /etc/default/pg_vela /etc/pg_vela_central /var/lib/pg_vela_central \
  /lib/systemd/system/pg_vela-03m.timer /lib/systemd/system/pg_vela_central.service /usr/sbin/pg_vela-setup; do
  [ ! -e "$p" ] || fail "purge left $p"
done

finish
