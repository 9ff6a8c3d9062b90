# Built-in settings of the program. They are fixed at build time and checked
# here, so that a help desk's build with a malformed value stops right away.

set(ZQ_SUPPORT_BASE "https://support.zelquist.example" CACHE STRING
    "https origin of the support site and its API, without a trailing slash")
set(ZQ_SERVER_HOST "rustdesk.zelquist.example" CACHE STRING
    "host name of the help desk's RustDesk rendezvous and relay server")
set(ZQ_SERVER_KEY "emVscXVpc3QtcGxhY2Vob2xkZXItc2VydmVyLWtleSE=" CACHE STRING
    "public key of that server: Base64 text of 44 characters (32 bytes)")
set(ZQ_CA_BUNDLE "" CACHE FILEPATH
    "test builds only: one extra CA certificate (PEM) the HTTPS client trusts; empty for real builds")
set(ZQ_SERVER_CHECK_HOST "" CACHE STRING
    "test builds only: the host the server check probes instead of ZQ_SERVER_HOST; empty for real builds")
set(ZQ_SERVER_CHECK_PORTS "" CACHE STRING
    "test builds only: the rendezvous and relay ports the server check probes, as 'N,M'; empty for real builds")
set(ZQ_RUSTDESK_PUBLISHER "" CACHE STRING
    "Windows: expected signer name of a downloaded rustdesk.exe; empty accepts any valid signature")
set(ZQ_RUSTDESK_ISSUER "" CACHE STRING
    "Windows: name of the certificate that issued the signer's (\"Issued by\"); set together with ZQ_RUSTDESK_PUBLISHER")
set(ZQ_RUSTDESK_SHA256 "" CACHE STRING
    "SHA-256 (64 hex digits) a downloaded RustDesk must have before it replaces the old copy; empty checks none")

set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
set(_host "${_label}(\\.${_label})*")

if(NOT ZQ_SUPPORT_BASE MATCHES "^https://${_host}(:[0-9]+)?$")
  message(FATAL_ERROR
    "ZQ_SUPPORT_BASE='${ZQ_SUPPORT_BASE}' is not valid: it must be an https origin without "
    "path or trailing slash, for example https://support.example.com or https://localhost:8443")
endif()
if(NOT ZQ_SERVER_HOST MATCHES "^${_host}$")
  message(FATAL_ERROR
    "ZQ_SERVER_HOST='${ZQ_SERVER_HOST}' is not valid: it must be a host name such as "
    "rustdesk.example.com (no scheme, port or path)")
endif()
# 32 bytes are 43 Base64 characters and one '='; the last character before it
# carries only 2 significant bits, so only 16 letters can stand there.
if(NOT ZQ_SERVER_KEY MATCHES "^[A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/]+=$"
   OR NOT ZQ_SERVER_KEY MATCHES "[AEIMQUYcgkosw048]=$")
  set(_bad TRUE)
else()
  string(LENGTH "${ZQ_SERVER_KEY}" _len)
  if(NOT _len EQUAL 44)
    set(_bad TRUE)
  endif()
endif()
if(_bad)
  message(FATAL_ERROR
    "ZQ_SERVER_KEY is not valid: it must be the server's public key as standard Base64 text "
    "of exactly 44 characters ending in '=' that decodes to 32 bytes (the content of id_ed25519.pub)")
endif()
string(LENGTH "${ZQ_RUSTDESK_SHA256}" _hashLen)
if(NOT (_hashLen EQUAL 0 OR (_hashLen EQUAL 64 AND ZQ_RUSTDESK_SHA256 MATCHES "^[0-9A-Fa-f]+$")))
  message(FATAL_ERROR
    "ZQ_RUSTDESK_SHA256='${ZQ_RUSTDESK_SHA256}' is not valid: it must be empty, or the SHA-256 of "
    "the RustDesk download as 64 hexadecimal digits (sha256sum prints it)")
endif()
string(TOLOWER "${ZQ_RUSTDESK_SHA256}" ZQ_RUSTDESK_SHA256_LOWER)
# The signer name goes into the program as a C string literal: a quote, a
# backslash or a control character would end it or change what follows.
set(_badPublisher FALSE)
if(ZQ_RUSTDESK_PUBLISHER MATCHES "[\"\\]" OR ZQ_RUSTDESK_PUBLISHER MATCHES "^ | $")
  set(_badPublisher TRUE)
endif()
foreach(_code RANGE 1 31)
  string(ASCII ${_code} _control)
  string(FIND "${ZQ_RUSTDESK_PUBLISHER}" "${_control}" _at)
  if(NOT _at EQUAL -1)
    set(_badPublisher TRUE)
  endif()
endforeach()
string(ASCII 127 _control)
string(FIND "${ZQ_RUSTDESK_PUBLISHER}" "${_control}" _at)
if(_badPublisher OR NOT _at EQUAL -1)
  message(FATAL_ERROR
    "ZQ_RUSTDESK_PUBLISHER is not valid: it must be empty, or the signer's name exactly as the "
    "certificate of your rustdesk.exe gives it (for example Purslane Ltd), without quotes, "
    "backslashes, line breaks or other control characters, and without spaces at either end")
endif()
# A signer's name alone can be had from any CA: the pin is both names.
if(NOT ZQ_RUSTDESK_PUBLISHER STREQUAL "" AND ZQ_RUSTDESK_ISSUER STREQUAL "")
  message(FATAL_ERROR
    "ZQ_RUSTDESK_ISSUER is not set: with ZQ_RUSTDESK_PUBLISHER it must name the certificate that "
    "issued the signer's, as Windows shows it under \"Issued by\" in the signature's details")
endif()
if(ZQ_RUSTDESK_PUBLISHER STREQUAL "" AND NOT ZQ_RUSTDESK_ISSUER STREQUAL "")
  message(FATAL_ERROR
    "ZQ_RUSTDESK_ISSUER='${ZQ_RUSTDESK_ISSUER}' needs ZQ_RUSTDESK_PUBLISHER, the signer's own name")
endif()
# Pasted into a C string: printable characters only, no quote or backslash.
string(LENGTH "${ZQ_RUSTDESK_ISSUER}" _issuerLen)
string(ASCII 1 _ctlFirst)
string(ASCII 31 _ctlLast)
string(ASCII 127 _ctlDel)
if(_issuerLen GREATER 200 OR ZQ_RUSTDESK_ISSUER MATCHES "[\"\\\\]"
   OR ZQ_RUSTDESK_ISSUER MATCHES "[${_ctlFirst}-${_ctlLast}${_ctlDel}]"
   OR ZQ_RUSTDESK_ISSUER MATCHES "^ | $")
  message(FATAL_ERROR
    "ZQ_RUSTDESK_ISSUER is not valid: it must be a certificate's name of at most 200 characters, "
    "without quotes, backslashes, control characters or blanks at either end")
endif()
if(NOT ZQ_CA_BUNDLE STREQUAL "" AND NOT EXISTS "${ZQ_CA_BUNDLE}")
  message(FATAL_ERROR
    "ZQ_CA_BUNDLE='${ZQ_CA_BUNDLE}' does not exist: leave it empty for a real build, or name a "
    "PEM file with one CA certificate for a test build")
endif()
string(REGEX REPLACE "^https://" "" ZQ_SUPPORT_HOST "${ZQ_SUPPORT_BASE}")
string(REGEX REPLACE ":[0-9]+$" "" ZQ_SUPPORT_HOST "${ZQ_SUPPORT_HOST}")
if(NOT ZQ_SERVER_CHECK_HOST STREQUAL "" AND NOT ZQ_SERVER_CHECK_HOST MATCHES "^${_host}$")
  message(FATAL_ERROR
    "ZQ_SERVER_CHECK_HOST='${ZQ_SERVER_CHECK_HOST}' is not valid: leave it empty for a real build, "
    "or name the host of a test build's stand-in RustDesk server, such as 127.0.0.1")
endif()
if(ZQ_SERVER_CHECK_PORTS STREQUAL "")
  set(ZQ_SERVER_CHECK_RENDEZVOUS_PORT 0)
  set(ZQ_SERVER_CHECK_RELAY_PORT 0)
elseif(ZQ_SERVER_CHECK_PORTS MATCHES "^([1-9][0-9]*),([1-9][0-9]*)$"
       AND CMAKE_MATCH_1 LESS 65536 AND CMAKE_MATCH_2 LESS 65536)
  set(ZQ_SERVER_CHECK_RENDEZVOUS_PORT ${CMAKE_MATCH_1})
  set(ZQ_SERVER_CHECK_RELAY_PORT ${CMAKE_MATCH_2})
else()
  message(FATAL_ERROR
    "ZQ_SERVER_CHECK_PORTS='${ZQ_SERVER_CHECK_PORTS}' is not valid: leave it empty for a real "
    "build, or give a test build's rendezvous and relay port as N,M")
endif()
