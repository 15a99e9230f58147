#!/usr/bin/env bash
# Builds the Debian packages of the agent (pg-vela) and of the reference central service
# (pg-vela-central) from the tree into build-pkg/.
#
#   bash scripts/package.sh [--revision N] [--build-dir DIR]
#
# The executables come from the build directory (default build/, configured when missing); the
# package version is the project's version with the Debian revision N (default 1), so a later
# build with a higher revision upgrades the installed one. Depends are computed from the
# executables' shared libraries with dpkg-shlibdeps, plus what the programs open or run at run
# time (libcurl, opened on the first HTTPS request; gpg, for release signatures).
set -euo pipefail
cd "$(dirname "$0")/.."

revision=1
build=build
while [ $# -gt 0 ]; do
  case $1 in
    --revision) revision=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    *) echo "usage: bash scripts/package.sh [--revision N] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
case $revision in
  ''|*[!0-9]*) echo "package.sh: --revision must be a number" >&2; exit 2 ;;
esac

upstream=$(sed -n 's/^project(pg_vela VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
version=$upstream-$revision
arch=$(dpkg --print-architecture)
maintainer="pg_vela developers <maintainers@pg-vela.org>"
# Reproducible file times and changelog date: the last commit's, else now.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
changelog_date=$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")

[ -f "$build/build.ninja" ] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" pg_vela pg_vela_central >/dev/null

out=build-pkg
stage=$out/stage
rm -rf "$stage"
mkdir -p "$stage"
rm -f "$out"/pg-vela_*.deb "$out"/pg-vela-central_*.deb

# The shared-library dependencies of one executable, as dpkg-shlibdeps computes them.
shlib_depends() {
  local work=$stage/shlibs
  mkdir -p "$work/debian"
  printf 'Source: pg-vela\n\nPackage: pg-vela\nArchitecture: any\n' >"$work/debian/control"
  (cd "$work" && dpkg-shlibdeps -O -e"$1" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

doc_files() {  # package directory, package name
  local doc=$1/usr/share/doc/$2
  install -d "$doc"
  cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: pg_vela
Upstream-Contact: $maintainer

Files: *
Copyright: 2026 the pg_vela developers
License: proprietary
 Copyright (c) 2026 the pg_vela developers. All rights reserved.
EOF
  printf '%s (%s) unstable; urgency=medium\n\n  * Built from the pg_vela tree.\n\n -- %s  %s\n' \
    "$2" "$version" "$maintainer" "$changelog_date" | gzip -9n >"$doc/changelog.Debian.gz"
  chmod 0644 "$doc/copyright" "$doc/changelog.Debian.gz"
}

man_page() {  # source, destination directory
  install -d "$2"
  gzip -9n <"$1" >"$2/$(basename "$1").gz"
  chmod 0644 "$2/$(basename "$1").gz"
}

maintainer_script() {  # package directory, name; the script on standard input
  cat >"$1/DEBIAN/$2"
  chmod 0755 "$1/DEBIAN/$2"
}

finish_package() {  # package directory, package name
  local dir=$1 name=$2
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 -r md5sum) >"$dir/DEBIAN/md5sums"
  chmod 0644 "$dir/DEBIAN/md5sums"
  find "$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$dir" "$out/${name}_${version}_${arch}.deb" >/dev/null
  echo "$out/${name}_${version}_${arch}.deb"
}

installed_size() { du -k -s --exclude=DEBIAN "$1" | cut -f1; }

# --- pg-vela: the agent ---------------------------------------------------------------------------
a=$stage/pg-vela
install -d "$a/DEBIAN" "$a/opt/pg_vela" "$a/usr/sbin" "$a/usr/share/pg-vela" "$a/lib/systemd/system" \
  "$a/etc/default" "$a/usr/share/lintian/overrides"
install -m 0755 "$build/pg_vela" "$a/opt/pg_vela/pg_vela"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$a/opt/pg_vela/pg_vela"
install -m 0755 install.sh "$a/usr/share/pg-vela/install.sh"

# The units of the default schedule's bands, written by install.sh itself into a scratch root.
units_root=$stage/units-root
mkdir -p "$units_root/run/systemd/system"
sh install.sh --root "$units_root" --region br --binary "$a/opt/pg_vela/pg_vela" >/dev/null
install -m 0644 "$units_root"/etc/systemd/system/pg_vela-* "$a/lib/systemd/system/"
bands=$(cd "$a/lib/systemd/system" && ls pg_vela-*.timer | sed 's/^pg_vela-//; s/\.timer$//' | tr '\n' ' ')

cat >"$a/usr/sbin/pg_vela-setup" <<'EOF'
#!/bin/sh
# Enrolls this host with the region of /etc/default/pg_vela (the agent runs once in the
# foreground and prints the claim block), then starts one timer per band of the schedule file.
# Run it again after editing the schedule file or /etc/default/pg_vela.
exec sh /usr/share/pg-vela/install.sh --packaged "$@"
EOF
chmod 0755 "$a/usr/sbin/pg_vela-setup"

cat >"$a/etc/default/pg_vela" <<'EOF'
# pg_vela: read by pg_vela-setup (see pg_vela(1)).
# The region this host reports to: br, au, ca or eu. The timers run only once pg_vela-setup has
# enrolled the host with it.
REGION=
# Optional: the e-mail address of the account that owns this server.
EMAIL=
# The account the scheduled runs use: empty for root, or postgres, which runs psql directly and
# costs far less CPU per statement (a few metrics of other users' processes are then not seen).
USER=
EOF
chmod 0644 "$a/etc/default/pg_vela"
echo /etc/default/pg_vela >"$a/DEBIAN/conffiles"

man_page man/pg_vela.1 "$a/usr/share/man/man1"
install -d "$a/usr/share/man/man8"
printf '.so man1/pg_vela.1\n' | gzip -9n >"$a/usr/share/man/man8/pg_vela-setup.8.gz"
doc_files "$a" pg-vela
# Every file of the agent's state lives beside its executable, which its self-update (of
# install.sh installs) rewrites in place: one directory of its own under /opt.
printf 'pg-vela: dir-or-file-in-opt [opt/pg_vela/]\npg-vela: dir-or-file-in-opt [opt/pg_vela/pg_vela]\n' \
  >"$a/usr/share/lintian/overrides/pg-vela"
chmod 0644 "$a/usr/share/lintian/overrides/pg-vela"

maintainer_script "$a" postinst <<EOF
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
  if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
  fi
  if [ ! -f /opt/pg_vela/pg_vela.toml ]; then
    echo "pg-vela: set REGION= in /etc/default/pg_vela, then run pg_vela-setup to enroll this host and start its timers."
  fi
fi
exit 0
EOF
maintainer_script "$a" prerm <<'EOF'
#!/bin/sh
set -e
# Every band's timer, those pg_vela-setup added for bands of an edited schedule included.
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
  systemctl stop 'pg_vela-*.timer' 'pg_vela-*.service' >/dev/null 2>&1 || true
fi
exit 0
EOF
maintainer_script "$a" postrm <<'EOF'
#!/bin/sh
set -e
case "$1" in
  remove|purge)
    # What pg_vela-setup made: timers it enabled, units of further bands, drop-ins, cron lines.
    rm -f /etc/cron.d/pg_vela /etc/systemd/system/timers.target.wants/pg_vela-*.timer
    rm -rf /etc/systemd/system/pg_vela-*.timer /etc/systemd/system/pg_vela-*.service \
      /etc/systemd/system/pg_vela-*.service.d
    if [ -d /run/systemd/system ]; then
      systemctl --system daemon-reload >/dev/null || true
    fi
    ;;
esac
if [ "$1" = purge ]; then
  # The agent's state beside its executable: settings, identity, schedule, their lock files,
  # tickets, spool, audit log and the transient files of a self-update.
  rm -rf /opt/pg_vela/pg_vela.* /opt/pg_vela/pg_vela-update.* /opt/pg_vela/.pg_vela-*.run
  rmdir /opt/pg_vela 2>/dev/null || true
fi
exit 0
EOF

depends=$(shlib_depends "$PWD/$a/opt/pg_vela/pg_vela")
cat >"$a/DEBIAN/control" <<EOF
Package: pg-vela
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(installed_size "$a")
Depends: ${depends:+$depends, }libcurl4, gpg
Recommends: postgresql-client, procps, sysstat, iproute2, systemd | cron
Section: database
Priority: optional
Description: run-once monitoring agent for PostgreSQL hosts
 pg_vela collects PostgreSQL and operating-system metrics once per frequency
 band (started by one systemd timer per band, or by cron), frames them into
 one payload and delivers it to its region's central ingest API.
 .
 Set REGION= in /etc/default/pg_vela and run pg_vela-setup to enroll the host
 and start the timers. The package manager upgrades the executable: the
 agent's own self-update leaves a packaged executable alone.
EOF
finish_package "$a" pg-vela

# --- pg-vela-central: the reference central service ----------------------------------------------
c=$stage/pg-vela-central
install -d "$c/DEBIAN" "$c/usr/sbin" "$c/lib/systemd/system" "$c/etc/pg_vela_central"
install -m 0755 "$build/service/pg_vela_central" "$c/usr/sbin/pg_vela_central"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$c/usr/sbin/pg_vela_central"

cat >"$c/etc/pg_vela_central/pg_vela_central.conf" <<'EOF'
# pg_vela_central: read by pg_vela_central.service (see pg_vela_central(8)).
# The unit runs: pg_vela_central --db "$PG_VELA_CENTRAL_DB" $PG_VELA_CENTRAL_OPTS
#   --operator-token-file /var/lib/pg_vela_central/operator.token
# as the system user pg_vela_central; only /var/lib/pg_vela_central is writable to it.
#
# libpq connection string; by default the local server's socket with peer authentication as
# the role pg_vela_central (createuser --createdb pg_vela_central).
PG_VELA_CENTRAL_DB=dbname=pg_vela_central
# A database password belongs here, not in the connection string (this file is mode 0640).
#PGPASSWORD=
# Listeners, certificate and the other flags, separated by blanks. The certificate and key must
# be readable by the group pg_vela_central.
PG_VELA_CENTRAL_OPTS="--https 0.0.0.0:443 --cert /etc/pg_vela_central/server.pem --key /etc/pg_vela_central/server.key --region br"
EOF
# Shipped without secrets; postinst gives it to the service's group with mode 0640 before an
# operator puts a password in.
chmod 0644 "$c/etc/pg_vela_central/pg_vela_central.conf"
echo /etc/pg_vela_central/pg_vela_central.conf >"$c/DEBIAN/conffiles"

cat >"$c/lib/systemd/system/pg_vela_central.service" <<'EOF'
[Unit]
Description=pg_vela reference central service
Documentation=man:pg_vela_central(8)
After=network-online.target postgresql.service
Wants=network-online.target

[Service]
Type=simple
User=pg_vela_central
Group=pg_vela_central
EnvironmentFile=/etc/pg_vela_central/pg_vela_central.conf
ExecStart=/usr/sbin/pg_vela_central --db ${PG_VELA_CENTRAL_DB} $PG_VELA_CENTRAL_OPTS --operator-token-file /var/lib/pg_vela_central/operator.token
# A renewed certificate or a rotated ticket key without a restart: systemctl reload (kill is
# procps').
ExecReload=/bin/kill -HUP $MAINPID
WorkingDirectory=/var/lib/pg_vela_central
StateDirectory=pg_vela_central
StateDirectoryMode=0750
UMask=0077
Restart=on-failure
RestartSec=5
# Port 443 without root, and nothing more.
AmbientCapabilities=CAP_NET_BIND_SERVICE
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
RestrictSUIDSGID=yes
RestrictNamespaces=yes
RestrictRealtime=yes
LockPersonality=yes
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6

[Install]
WantedBy=multi-user.target
EOF
chmod 0644 "$c/lib/systemd/system/pg_vela_central.service"

man_page man/pg_vela_central.8 "$c/usr/share/man/man8"
doc_files "$c" pg-vela-central

maintainer_script "$c" postinst <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
  if ! getent passwd pg_vela_central >/dev/null; then
    adduser --system --group --quiet --home /var/lib/pg_vela_central --no-create-home \
      pg_vela_central
  fi
  install -d -o pg_vela_central -g pg_vela_central -m 0750 /var/lib/pg_vela_central
  # The configuration may hold the database password: root writes it, the service reads it.
  chown root:pg_vela_central /etc/pg_vela_central/pg_vela_central.conf
  chmod 0640 /etc/pg_vela_central/pg_vela_central.conf
  if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
    # An upgrade replaces the executable: a running service moves to the new one.
    [ -z "$2" ] || systemctl try-restart pg_vela_central.service >/dev/null 2>&1 || true
  fi
fi
exit 0
EOF
maintainer_script "$c" prerm <<'EOF'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
  deb-systemd-invoke stop pg_vela_central.service >/dev/null || true
fi
exit 0
EOF
maintainer_script "$c" postrm <<'EOF'
#!/bin/sh
set -e
case "$1" in
  remove|purge)
    rm -f /etc/systemd/system/multi-user.target.wants/pg_vela_central.service
    if [ -d /run/systemd/system ]; then
      systemctl --system daemon-reload >/dev/null || true
    fi
    ;;
esac
if [ "$1" = purge ]; then
  # The operator token and whatever else the service kept; the database stays in PostgreSQL.
  rm -rf /var/lib/pg_vela_central
  rmdir /etc/pg_vela_central 2>/dev/null || true
fi
exit 0
EOF

depends=$(shlib_depends "$PWD/$c/usr/sbin/pg_vela_central")
cat >"$c/DEBIAN/control" <<EOF
Package: pg-vela-central
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(installed_size "$c")
Depends: ${depends:+$depends, }adduser, procps
Recommends: postgresql
Section: database
Priority: optional
Description: reference central service for pg_vela agents
 pg_vela_central answers what pg_vela agents send to their central API
 (ingest, health, registration, association, profile upload, update mirror),
 keeps servers, keys and metric lines in PostgreSQL, and serves a web panel.
 It runs as its own system user under a hardened systemd unit.
EOF
finish_package "$c" pg-vela-central
