# Values baked into the agent at build time. Override any of them with -D<NAME>=<value>.
# The defaults are neutral placeholders under a reserved example domain; the URL paths are the
# ones the agent and the central service agree on.

set(_vela_domain "pg-vela.example")
foreach(_code BR AU CA EU)
  string(TOLOWER ${_code} _lc)
  set(PG_VELA_${_code}_API_URLS
      "https://api1.${_lc}.${_vela_domain}/vla/v3x/ingest;https://api2.${_lc}.${_vela_domain}/vla/v3x/ingest;https://api3.${_lc}.${_vela_domain}/vla/v3x/ingest"
      CACHE STRING "Ingest endpoints of region ${_code}, in channel order, ';'-separated")
  set(PG_VELA_${_code}_PANEL_URL "https://panel.${_lc}.${_vela_domain}"
      CACHE STRING "Web panel of region ${_code}")
  set(PG_VELA_${_code}_ADMIN_URL "https://admin.${_lc}.${_vela_domain}"
      CACHE STRING "Administration endpoint of region ${_code}")
  set(PG_VELA_${_code}_DOWNLOAD_URL "https://download.${_lc}.${_vela_domain}/pg_vela/latest"
      CACHE STRING "Download mirror of region ${_code}")
endforeach()

set(PG_VELA_INTERNAL_INGEST_URL "http://ingest.internal.${_vela_domain}:8080/api/metrics"
    CACHE STRING "Plain-HTTP ingest URL on the operator's internal network (-internal)")
set(PG_VELA_SUPPORT_URL "https://support.${_vela_domain}" CACHE STRING "Vendor support address")
set(PG_VELA_PAYLOAD_PASSPHRASE "pg_vela-placeholder-passphrase" CACHE STRING
    "Shared passphrase of the payload encryption")
set(PG_VELA_RELEASE_KEY_FILE "" CACHE FILEPATH "Armored OpenPGP public key that signs releases")
set(PG_VELA_RELEASE_KEY_FINGERPRINT "" CACHE STRING "Fingerprint of the release-signing key")
set(PG_VELA_BACKUP_HOST "backup.${_vela_domain}" CACHE STRING "Host of the customer backup collector")
set(PG_VELA_BACKUP_STANZAS "main" CACHE STRING "Backup stanzas of the customer backup collector")
set(PG_VELA_BACKUP_REPO_DIR "/var/lib/pgbackrest" CACHE STRING
    "Repository directory of the customer backup collector")
set(PG_VELA_CA_BUNDLE "" CACHE FILEPATH "CA bundle for HTTPS (empty: the system trust store)")

# Turns a CMake value into the body of a C++ string literal.
function(_vela_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(PG_VELA_PLAIN_HTTP_FALLBACK OFF CACHE BOOL
    "Retry a failed HTTPS attempt over plain HTTP (sends the key in clear; for closed networks only)")
set(PG_VELA_SPOOL_MAX_PAYLOADS 60 CACHE STRING
    "Payloads kept at most through an outage of the central API (the newest are kept)")
set(PG_VELA_SPOOL_MAX_BYTES 8388608 CACHE STRING
    "Bytes of sealed payloads kept at most through an outage of the central API")
set(PG_VELA_METADATA_ADDR "169.254.169.254" CACHE STRING
    "Address of the link-local cloud metadata service")
set(PG_VELA_GCP_METADATA_HOST "metadata.google.internal" CACHE STRING
    "Host name of Google Cloud's metadata service")

set(_vela_string_names
    BR_API_URLS BR_PANEL_URL BR_ADMIN_URL BR_DOWNLOAD_URL
    AU_API_URLS AU_PANEL_URL AU_ADMIN_URL AU_DOWNLOAD_URL
    CA_API_URLS CA_PANEL_URL CA_ADMIN_URL CA_DOWNLOAD_URL
    EU_API_URLS EU_PANEL_URL EU_ADMIN_URL EU_DOWNLOAD_URL
    INTERNAL_INGEST_URL SUPPORT_URL PAYLOAD_PASSPHRASE RELEASE_KEY_FINGERPRINT
    BACKUP_HOST BACKUP_STANZAS BACKUP_REPO_DIR CA_BUNDLE
    METADATA_ADDR GCP_METADATA_HOST)

# Writes the C++ source of the settings record from the PG_VELA_* variables visible in the
# caller's scope. A variant of the agent (the loopback build of the tests) calls it inside a
# function after overriding some of them, and links the result in place of the default record.
function(vela_write_build_settings out_file)
  foreach(_name ${_vela_string_names})
    _vela_literal(VELA_LIT_${_name} "${PG_VELA_${_name}}")
  endforeach()
  set(_vela_key "")
  if(PG_VELA_RELEASE_KEY_FILE)
    file(READ "${PG_VELA_RELEASE_KEY_FILE}" _vela_key)
  endif()
  _vela_literal(VELA_LIT_RELEASE_KEY "${_vela_key}")
  if(PG_VELA_PLAIN_HTTP_FALLBACK)
    set(VELA_LIT_PLAIN_HTTP_FALLBACK true)
  else()
    set(VELA_LIT_PLAIN_HTTP_FALLBACK false)
  endif()
  math(EXPR VELA_LIT_SPOOL_MAX_PAYLOADS "${PG_VELA_SPOOL_MAX_PAYLOADS}")
  math(EXPR VELA_LIT_SPOOL_MAX_BYTES "${PG_VELA_SPOOL_MAX_BYTES}")
  configure_file(${_vela_settings_template} ${out_file} @ONLY)
endfunction()
set(_vela_settings_template ${CMAKE_CURRENT_LIST_DIR}/build_settings.cpp.in)

vela_write_build_settings(${CMAKE_BINARY_DIR}/generated/build_settings.cpp)
