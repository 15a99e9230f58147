#!/usr/bin/env bash
# Holds the agent's objects to the rule of base/openssl_binding.h: of OpenSSL, they may call by
# name only the stateless functions of the libcrypto linked into the executable; every other
# function belongs to the shared copy that libcurl loads and goes through the binding's tables.
# A direct call would be linked to the static copy without a word from the compiler or linker.
#
# Usage: openssl_copies_test.sh OPENSSL_ARCHIVES -- AGENT_ARCHIVES_AND_OBJECTS
set -euo pipefail
export LC_ALL=C  # one collation for sort and join

# The functions of the static copy (base/openssl_binding.h names them).
readonly STATIC_COPY='^(MD5|MD5_(Init|Update|Final)|SHA256|SHA256_(Init|Update|Final)|OPENSSL_cleanse|EVP_EncodeBlock)$'

openssl=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do openssl+=("$1"); shift; done
shift || true
[ ${#openssl[@]} -gt 0 ] && [ $# -gt 0 ] || { echo "usage: $0 OPENSSL_ARCHIVES -- AGENT_FILES" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Every global name OpenSSL defines.
nm -g --defined-only "${openssl[@]}" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u >"$scratch/openssl"
# The listing must know the functions the rule is about, or every check below passes for nothing.
for known in EVP_EncryptInit_ex SSL_set_session MD5; do
  grep -qx "$known" "$scratch/openssl" || { echo "no $known among the names of ${openssl[*]}" >&2; exit 1; }
done

# "symbol object" for every name an object of the agent refers to without defining it.
nm -A -u "$@" | awk '{ sub(/:$/, "", $1); print $NF, $1 }' | sort -k1,1 >"$scratch/references"
[ -s "$scratch/references" ] || { echo "no references read from $*" >&2; exit 1; }

join "$scratch/references" "$scratch/openssl" >"$scratch/openssl-references"
[ -s "$scratch/openssl-references" ] || { echo "no OpenSSL function referenced by $*" >&2; exit 1; }

violations=$(awk -v allowed="$STATIC_COPY" '$1 !~ allowed { print "  " $2 " calls " $1 }' \
             "$scratch/openssl-references")
if [ -n "$violations" ]; then
  echo "objects of the agent call OpenSSL functions of the shared copy by name (use the tables of"
  echo "base/openssl_binding.h):"
  echo "$violations"
  exit 1
fi
echo "static copy only: $(awk '{ print $1 }' "$scratch/openssl-references" | sort -u | tr '\n' ' ')"
