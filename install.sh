#!/bin/sh
# Installs the pg_vela agent on a PostgreSQL host and schedules one run per frequency band.
#
#   sudo sh install.sh --region br|au|ca|eu [--email ADDR] [--binary PATH] [--dir /opt/pg_vela]
#                      [--user NAME] [--root DIR]
#   sudo sh install.sh --uninstall [--purge] [--dir /opt/pg_vela] [--root DIR]
#
# The executable goes into a directory of its own (default /opt/pg_vela) where the agent keeps
# every file of its state and where its self-update rewrites it. The agent then runs once in the
# foreground with -region (and -email), so that the operator sees the enrollment and the claim
# block; when that run fails the install stops with the agent's status and nothing is scheduled.
# Every band that has metrics in the schedule file beside the executable gets a systemd timer and
# a oneshot service, or, on a host without systemd, a line in /etc/cron.d/pg_vela.
#
# Running it again upgrades the executable in place and rewrites the scheduler entries from the
# current schedule file; settings, identity, schedule, ticket and audit files are left alone.
#
# --user NAME runs the scheduled runs as that account (postgres, typically) instead of root: the
# agent then runs psql directly instead of through "su -", and the cluster's own bin directory
# comes first on the runs' PATH. The directory and its files are owned by that account.
#
# --root DIR installs into a scratch root (tests, image builds): the executable is not run for an
# enrollment and no scheduler is called. The scheduler is chosen by what the root holds
# (DIR/run/systemd/system, DIR/etc/cron.d), as it is by what the host holds without --root.
#
# --packaged is what pg_vela-setup of the Debian package runs: the package owns the executable,
# so it is not copied; region, e-mail and user come from /etc/default/pg_vela.
#
# Uninstalling removes the scheduler entries and the executable; --purge also removes the
# agent's state files. PostgreSQL is never touched.
set -eu

prog=install.sh
region="" email="" binary="" dir=/opt/pg_vela user="" root="" mode=install purge=0 packaged=0
dir_given=0
user_given=0 email_given=0

die() {
  status=$1
  shift
  echo "$prog: $*" >&2
  exit "$status"
}
say() { echo "$prog: $*"; }

usage() {
  cat <<'EOF'
Usage: sudo sh install.sh --region br|au|ca|eu [--email ADDR] [--binary PATH] [--dir DIR]
                          [--user NAME] [--root DIR]
       sudo sh install.sh --uninstall [--purge] [--dir DIR] [--root DIR]
EOF
}

need_value() {
  [ "$2" -ge 2 ] || die 2 "$1 needs a value"
}

while [ $# -gt 0 ]; do
  case $1 in
    --region) need_value "$1" $#; region=$2; shift 2 ;;
    --region=*) region=${1#*=}; shift ;;
    --email) need_value "$1" $#; email=$2; email_given=1; shift 2 ;;
    --email=*) email=${1#*=}; email_given=1; shift ;;
    --binary) need_value "$1" $#; binary=$2; shift 2 ;;
    --binary=*) binary=${1#*=}; shift ;;
    --dir) need_value "$1" $#; dir=$2; dir_given=1; shift 2 ;;
    --dir=*) dir=${1#*=}; dir_given=1; shift ;;
    --user) need_value "$1" $#; user=$2; user_given=1; shift 2 ;;
    --user=*) user=${1#*=}; user_given=1; shift ;;
    --root) need_value "$1" $#; root=$2; shift 2 ;;
    --root=*) root=${1#*=}; shift ;;
    --uninstall) mode=uninstall; shift ;;
    --purge) purge=1; shift ;;
    --packaged) packaged=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die 2 "unknown argument: $1" ;;
  esac
done

# Paths end up in unit files and cron lines: keep them to plain characters.
case $dir in
  /*) ;;
  *) die 2 "--dir must be an absolute path: $dir" ;;
esac
case $dir in
  *[!A-Za-z0-9/._-]*) die 2 "--dir may hold only letters, digits and / . _ -: $dir" ;;
esac
dir=${dir%/}
[ -n "$dir" ] || die 2 "--dir must not be /"
if [ -n "$root" ]; then
  [ -d "$root" ] || die 2 "--root $root is not a directory"
  root=$(cd "$root" && pwd)
  [ "$root" != / ] || root=""
fi
if [ "$(id -u)" -ne 0 ] && [ -z "$root" ]; then
  die 1 "must run as root (sudo sh install.sh ...)"
fi

exe=$dir/pg_vela
defaults=/etc/default/pg_vela
units=/etc/systemd/system
packaged_units=/lib/systemd/system
cronfile=/etc/cron.d/pg_vela
man1=/usr/local/share/man/man1

# --- the scheduler ---------------------------------------------------------------------------

scheduler() {
  if [ -d "$root/run/systemd/system" ]; then
    echo systemd
  elif [ -d "$root/etc/cron.d" ]; then
    echo cron
  else
    echo none
  fi
}

# Minutes of a band name such as 03m, 90m, 02h; nothing for bands without a cycle (all, man).
band_minutes() {
  case $1 in
    [0-9][0-9]m) echo $((1${1%m} - 100)) ;;
    [0-9][0-9]h) echo $(((1${1%h} - 100) * 60)) ;;
  esac
}

# The bands of the schedule file that list at least one metric, as the agent reads them: only
# inside the execution area, only the first section of a band, comments and blank lines ignored.
bands_with_metrics() {
  awk '
    { sub(/^[ \t\r]+/, ""); sub(/[ \t\r]+$/, "") }
    $0 == "" || /^#/ { next }
    $0 == "[BEGIN-EXECUTION-AREA]" { area = 1; next }
    $0 == "[END-EXECUTION-AREA]" { exit }
    !area { next }
    /^\[.*\]$/ { band = substr($0, 2, length($0) - 2); if (band in seen) band = ""; seen[band] = 1; next }
    band != "" { split($0, f, ","); name = f[1]; gsub(/[ \t]/, "", name); if (name != "" && !(band in listed)) { listed[band] = 1; order[++n] = band } }
    END { for (i = 1; i <= n; i++) print order[i] }
  ' "$1"
}

# The cluster's own bin directory (newest major version), so that a run as the cluster's account
# starts psql itself rather than Debian's wrapper script.
cluster_bin() {
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5,5V); do
    [ -x "$d/psql" ] && found=$d
  done
  echo "${found:-}"
}

run_path() {
  base=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  bin=$(cluster_bin)
  if [ -n "$bin" ]; then echo "$bin:$base"; else echo "$base"; fi
}

# One oneshot service and one timer per band. A band never overlaps itself (a timer does not
# start a service that is still active), and a run that hangs is stopped before its next start.
# Seconds a run of a band may take: 90 % of its cycle, at most 50 minutes.
run_limit() {
  limit=$(($1 * 60 - $1 * 6))
  [ "$limit" -le 3000 ] || limit=3000
  echo "$limit"
}

write_units() {
  band=$1 minutes=$2 target=$3
  seconds=$((minutes * 60))
  limit=$(run_limit "$minutes")
  {
    echo "[Unit]"
    echo "Description=pg_vela collection, band $band"
    echo "Documentation=man:pg_vela(1)"
    echo "After=network-online.target postgresql.service"
    echo "Wants=network-online.target"
    echo "# Only an enrolled agent runs on schedule; a revoked host stops until it is reinstalled."
    echo "ConditionPathExists=$dir/pg_vela.toml"
    echo
    echo "[Service]"
    echo "Type=oneshot"
    if [ -n "$user" ] && [ "$user" != root ]; then
      echo "User=$user"
      echo "Environment=PATH=$(run_path)"
    fi
    echo "WorkingDirectory=$dir"
    echo "ExecStart=$exe -freq $band"
    echo "TimeoutStartSec=$limit"
    echo "Nice=10"
    echo "CPUSchedulingPolicy=batch"
    echo "IOSchedulingClass=best-effort"
    echo "IOSchedulingPriority=7"
  } >"$target/pg_vela-$band.service"
  {
    echo "[Unit]"
    echo "Description=pg_vela collection every $minutes minutes, band $band"
    echo "Documentation=man:pg_vela(1)"
    echo
    echo "[Timer]"
    echo "OnBootSec=$seconds"
    echo "OnUnitActiveSec=$seconds"
    echo "AccuracySec=1s"
    echo "Unit=pg_vela-$band.service"
    echo
    echo "[Install]"
    echo "WantedBy=timers.target"
  } >"$target/pg_vela-$band.timer"
  chmod 0644 "$target/pg_vela-$band.service" "$target/pg_vela-$band.timer"
}

write_user_dropin() {
  mkdir -p "$2/pg_vela-$1.service.d"
  printf '%s\n' "[Service]" "User=$user" "Environment=PATH=$(run_path)" \
    >"$2/pg_vela-$1.service.d/user.conf"
  chmod 0644 "$2/pg_vela-$1.service.d/user.conf"
}

# The cron time fields of a cycle that divides the day; nothing for a cycle that does not.
cron_times() {
  minutes=$1
  if [ "$minutes" -lt 60 ] && [ $((60 % minutes)) -eq 0 ]; then
    if [ "$minutes" -eq 1 ]; then echo "* * * * *"; else echo "*/$minutes * * * *"; fi
  elif [ $((minutes % 60)) -eq 0 ] && [ $((1440 % minutes)) -eq 0 ]; then
    if [ "$minutes" -eq 60 ]; then echo "0 * * * *"; else echo "0 */$((minutes / 60)) * * *"; fi
  elif [ $((1440 % minutes)) -eq 0 ]; then
    # Every start of the day, grouped by minute of the hour: 90m gives ":00 of 0,3,6..." and
    # ":30 of 1,4,7...".
    awk -v step="$minutes" 'BEGIN {
      for (t = 0; t < 1440; t += step) { m = t % 60; h = int(t / 60); if (m in seen) { hours[m] = hours[m] "," h } else { seen[m] = 1; hours[m] = h; order[++n] = m } }
      for (i = 1; i <= n; i++) print order[i], hours[order[i]], "* * *"
    }'
  fi
}

cron_line() {
  band=$1 minutes=$2 times=$3
  limit=$(run_limit "$minutes")
  runas=${user:-root}
  env=""
  [ "$runas" = root ] || env="PATH=$(run_path) "
  # flock -n: a band never overlaps itself; timeout: a hung run ends before its next start.
  echo "$times $runas cd $dir && ${env}nice -n 10 ionice -c 2 -n 7 flock -n $dir/.pg_vela-$band.run timeout $limit $exe -freq $band 2>&1 | logger -t pg_vela-$band"
}

remove_units() {
  for f in "$root$units"/pg_vela-*.timer "$root$units"/pg_vela-*.service; do
    [ -e "$f" ] || continue
    name=${f##*/}
    if [ -z "$root" ] && [ "$(scheduler)" = systemd ]; then
      case $name in *.timer) systemctl disable --now "$name" >/dev/null 2>&1 || true ;; esac
    fi
    rm -f "$f"
  done
  rm -rf "$root$units"/pg_vela-*.service.d
}

schedule() {
  kind=$1
  schedule_file=$root$dir/pg_vela.onconfig
  [ -f "$schedule_file" ] || die 1 "no schedule file $dir/pg_vela.onconfig after the first run"
  bands=""
  for band in $(bands_with_metrics "$schedule_file"); do
    minutes=$(band_minutes "$band")
    if [ -z "$minutes" ] || [ "$minutes" -eq 0 ]; then
      say "band $band has metrics but no cycle; not scheduled (run it by hand: $exe -freq $band)"
      continue
    fi
    bands="$bands $band"
  done
  [ -n "$bands" ] || say "the schedule file lists no metrics in any band; nothing scheduled"

  if [ "$kind" = systemd ]; then
    rm -f "$root$cronfile"
    remove_units
    mkdir -p "$root$units"
    for band in $bands; do
      if [ "$packaged" -eq 1 ] && [ -f "$root$packaged_units/pg_vela-$band.timer" ]; then
        # The package's own unit runs this band; only a run as another account needs a word.
        [ -z "$user" ] || write_user_dropin "$band" "$root$units"
      else
        write_units "$band" "$(band_minutes "$band")" "$root$units"
      fi
    done
    if [ -z "$root" ]; then
      if [ "$packaged" -eq 1 ]; then
        # Bands that no longer list metrics stop.
        for f in "$packaged_units"/pg_vela-*.timer; do
          [ -e "$f" ] || continue
          b=${f##*/pg_vela-}
          b=${b%.timer}
          case " $bands " in *" $b "*) ;; *) systemctl disable --now "${f##*/}" >/dev/null 2>&1 || true ;; esac
        done
      fi
      systemctl daemon-reload
      for band in $bands; do
        systemctl enable --now "pg_vela-$band.timer" >/dev/null 2>&1 ||
          die 1 "systemctl could not enable pg_vela-$band.timer"
      done
    fi
    for band in $bands; do say "scheduled: pg_vela-$band.timer (every $(band_minutes "$band") min)"; done
  else
    remove_units
    tmp=$root$cronfile.tmp
    {
      echo "# pg_vela: one run per band of $dir/pg_vela.onconfig, written by install.sh."
      echo "# Re-run install.sh after editing the schedule file; install.sh --uninstall removes it."
      echo "SHELL=/bin/sh"
      # cron's own PATH lacks the sbin directories, where some collectors' commands live.
      echo "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
      for band in $bands; do
        minutes=$(band_minutes "$band")
        times=$(cron_times "$minutes")
        if [ -z "$times" ]; then
          say "band $band: a $minutes-minute cycle does not divide the day; cron cannot schedule it" >&2
          continue
        fi
        echo "$times" | while IFS= read -r t; do cron_line "$band" "$minutes" "$t"; done
      done
    } >"$tmp"
    chmod 0644 "$tmp"
    mv -f "$tmp" "$root$cronfile"
    for band in $bands; do say "scheduled: $cronfile, band $band (every $(band_minutes "$band") min)"; done
  fi
}

# --- /etc/default/pg_vela ---------------------------------------------------------------------

read_default() {
  [ -f "$root$defaults" ] || return 0
  sed -n "s/^[ \t]*$1=//p" "$root$defaults" | tail -n 1 | sed 's/^"\(.*\)"$/\1/'
}

# Sets one key, keeping the operator's comments and other lines.
set_default() {
  file=$root$defaults
  mkdir -p "${file%/*}"
  if [ ! -f "$file" ]; then
    printf '%s\n' "# pg_vela: read by pg_vela-setup and install.sh (see pg_vela(1))." >"$file"
    chmod 0644 "$file"
  fi
  if grep -q "^[ \t]*$1=" "$file"; then
    sed -i "s|^[ \t]*$1=.*|$1=$2|" "$file"
  else
    echo "$1=$2" >>"$file"
  fi
}

# --- uninstall --------------------------------------------------------------------------------

package_owner() {
  [ -z "$root" ] || return 0
  command -v dpkg-query >/dev/null 2>&1 || return 0
  dpkg-query -S "$exe" 2>/dev/null | sed -n 's/^\([a-z0-9.+-]*\)\(:[a-z0-9]*\)\{0,1\}: .*/\1/p' | head -n 1
}

# Without --dir, the directory of the install before: an upgrade or an uninstall finds it there.
if [ "$dir_given" -eq 0 ] && [ "$packaged" -eq 0 ]; then
  remembered=$(read_default DIR)
  case $remembered in
    /*[!A-Za-z0-9/._-]*|"") ;;
    /*) dir=$remembered exe=$remembered/pg_vela ;;
  esac
fi

if [ "$mode" = uninstall ]; then
  owner=$(package_owner)
  [ -z "$owner" ] || die 1 "$exe belongs to the package $owner; remove it with: apt-get remove $owner (apt-get purge $owner also removes its state)"
  remove_units
  [ -n "$root" ] || [ "$(scheduler)" != systemd ] || systemctl daemon-reload
  rm -f "$root$cronfile" "$root$exe" "$root$exe.new" "$root$exe.bak" "$root$exe.sig.tmp" \
    "$root$dir/install.sh" "$root$dir"/.pg_vela-*.run "$root$man1/pg_vela.1"
  if [ "$purge" -eq 1 ]; then
    # Every file the agent keeps beside its executable is named pg_vela.* or pg_vela-update.*:
    # settings, identity, schedule and their lock files, tickets, spool, audit log.
    rm -rf "$root$dir"/pg_vela.* "$root$dir"/pg_vela-update.*
    rm -f "$root$defaults"
    rmdir "$root$dir" 2>/dev/null || say "kept $dir: it holds files that are not the agent's"
    say "removed pg_vela and its state from $dir"
  else
    say "removed pg_vela from $dir; its state files stay there (--purge removes them)"
  fi
  exit 0
fi

# --- install ----------------------------------------------------------------------------------

if [ "$packaged" -eq 1 ]; then
  # The package owns the executable; what an install.sh install takes from its flags comes
  # from the package's defaults file here.
  [ -f "$root$defaults" ] || die 1 "$defaults is missing; reinstall the pg-vela package"
  [ -n "$region" ] || region=$(read_default REGION)
  [ "$email_given" -eq 1 ] || email=$(read_default EMAIL)
  [ "$user_given" -eq 1 ] || user=$(read_default USER)
  [ -n "$region" ] || die 1 "set REGION= (br, au, ca or eu) in $defaults, then run pg_vela-setup again"
  binary=$root$exe
fi

case $region in
  br|au|ca|eu) ;;
  "") usage >&2; die 2 "--region is required (br, au, ca or eu)" ;;
  *) die 2 "unknown region: $region (br, au, ca or eu)" ;;
esac
case $email in
  *[!A-Za-z0-9@._+-]*) die 2 "not an e-mail address: $email" ;;
esac

kind=$(scheduler)
[ "$kind" != none ] || die 1 "neither systemd nor cron found on this host: install cron (apt-get install cron) or run pg_vela from your own scheduler"

# A re-run without --user keeps the account chosen before.
[ "$user_given" -eq 1 ] || [ -n "$user" ] || user=$(read_default USER)
[ "$user" != root ] || user=""
if [ -n "$user" ]; then
  case $user in
    *[!A-Za-z0-9._-]*) die 2 "not an account name: $user" ;;
  esac
  id "$user" >/dev/null 2>&1 || die 1 "no such account: $user"
fi

here=$(cd "$(dirname "$0")" && pwd)
if [ -z "$binary" ]; then
  # Release files carry the executable beside this script; a source tree has it in build/.
  for candidate in "$here/pg_vela" "$here/build/pg_vela"; do
    if [ -f "$candidate" ]; then binary=$candidate; break; fi
  done
  [ -n "$binary" ] || die 1 "no pg_vela executable beside install.sh; name it with --binary PATH"
fi
[ -f "$binary" ] || die 1 "--binary $binary: no such file"
if [ "$packaged" -eq 1 ] && [ -n "$user" ] && [ "$(id -u)" -eq 0 ]; then
  # The package's executable lives in a directory the account owns: root does not run it.
  version=$(runuser -u "$user" -- "$binary" -version 2>/dev/null) || version=""
else
  version=$("$binary" -version 2>/dev/null) || version=""
fi
case $version in
  "pg_vela v"[0-9]*) ;;
  *) die 1 "--binary $binary does not print its version (pg_vela v...); not a pg_vela executable" ;;
esac

mkdir -p "$root$dir"
chmod 0755 "$root$dir"
if [ "$packaged" -eq 0 ]; then
  # Staged in a directory only this user can write, then renamed into place: the path always
  # names a whole file, and a name planted in a directory the account owns (a symbolic link
  # where the copy goes) cannot redirect what root writes.
  stage=$(mktemp -d "$root$dir/.pg_vela-install.XXXXXX") || die 1 "cannot write to $dir"
  cp "$binary" "$stage/pg_vela"
  [ "$here/install.sh" = "$root$dir/install.sh" ] || cp "$here/install.sh" "$stage/install.sh"
  chmod 0755 "$stage"/*
  for f in "$stage"/*; do mv -f "$f" "$root$dir/${f##*/}"; done
  rmdir "$stage"
  chmod 0755 "$root$dir/install.sh"
  for page in "$here/pg_vela.1" "$here/man/pg_vela.1"; do
    if [ -f "$page" ]; then
      mkdir -p "$root$man1"
      cp "$page" "$root$man1/pg_vela.1"
      chmod 0644 "$root$man1/pg_vela.1"
      break
    fi
  done
fi

owner=root:root
if [ -n "$user" ]; then
  owner=$user:$(id -gn "$user")
fi
# The directory and the agent's own files only: a --dir that holds other files keeps their owners.
# A scratch root installed by an ordinary user keeps that user's files.
if [ "$(id -u)" -eq 0 ]; then
  chown "$owner" "$root$dir"
  for f in "$root$dir"/pg_vela "$root$dir"/pg_vela.* "$root$dir"/pg_vela-update.* \
    "$root$dir"/install.sh "$root$dir"/.pg_vela-*.run; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    chown -R "$owner" "$f"
  done
fi

# As the scheduled runs will run: the same account, directory and PATH.
as_runner() {
  if [ -n "$user" ]; then
    (cd "$root$dir" && runuser -u "$user" -- env PATH="$(run_path)" "$@")
  else
    (cd "$root$dir" && "$@")
  fi
}

if [ -z "$root" ]; then
  say "installed $version in $dir; first run (enrollment):"
  set -- -region "$region"
  [ -z "$email" ] || set -- "$@" -email "$email"
  status=0
  as_runner env -u CONFIG_FILE -u LOCAL_ONLY -u SEND_TO_API "$exe" "$@" </dev/null || status=$?
  [ "$status" -eq 0 ] || die "$status" "the first run of pg_vela failed (status $status); nothing is scheduled"
elif [ ! -f "$root$dir/pg_vela.onconfig" ]; then
  # No enrollment in a scratch root, but the schedule file is needed for the bands: a local-only
  # run of a band without a section writes the default file and collects nothing.
  as_runner env -u CONFIG_FILE LOCAL_ONLY=true "$root$exe" -freq install >/dev/null 2>&1 ||
    die 1 "$version could not write its default schedule file in $root$dir"
fi

# Remembered only once the agent has run: a failed install leaves the old choices in place.
if [ "$packaged" -eq 0 ]; then
  set_default DIR "$dir"
  set_default REGION "$region"
  [ "$email_given" -eq 0 ] || set_default EMAIL "$email"
fi
[ "$packaged" -eq 1 ] && [ "$user_given" -eq 0 ] || set_default USER "$user"

schedule "$kind"
say "done: $version in $dir, runs as ${user:-root}, scheduled by $kind"
