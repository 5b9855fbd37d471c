# CPack pre-build script: turns the staged files of the Debian package into what Debian's
# policy asks for, before CPack makes the package. The manual page, the README and the
# changelog are compressed with gzip -9n (no name or time stamp), the licence becomes the
# machine-readable copyright file.
#
# The package is reproducible: its time is SOURCE_DATE_EPOCH, by default the time of the
# last commit, for the changelog's date and (CPack reads the same variable) every time in
# the archives; two packages of the same commit are the same bytes.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CPACK_DIRPIN_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "The time of the last commit in ${CPACK_DIRPIN_SOURCE_DIR} cannot be "
                        "read with git: set SOURCE_DATE_EPOCH to the package's time")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", not seconds since 1970")
endif()

set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(docdir ${root}/share/doc/${CPACK_PACKAGE_NAME})
set(mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

function(compress file)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip -9nf ${file} failed")
  endif()
endfunction()

compress(${root}/share/man/man1/dirpin.1)
# Documentation of more than 4 kB is compressed; the copyright file never is.
compress(${docdir}/README.md)

# copyright: the licence's copyright line and its text as an Expat licence paragraph
# (each line indented by one blank, an empty line written as " .").
file(READ ${CPACK_DIRPIN_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n+(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no line \"Copyright (c) ...\" followed by the licence text")
endif()
set(holder "${CMAKE_MATCH_1}")
string(REPLACE "\n" "\n " text " ${CMAKE_MATCH_2}")
string(REPLACE "\n \n" "\n .\n" text "${text}")
file(WRITE ${docdir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}
Upstream-Contact: ${CPACK_DIRPIN_UPSTREAM_CONTACT}

Files: *
Copyright: ${holder}
License: Expat
${text}
")
file(REMOVE ${docdir}/LICENSE)

# changelog: the package is native (its version has no Debian revision), so its changelog
# is changelog.gz, one entry for this version, signed by the package's maintainer and
# dated SOURCE_DATE_EPOCH (which string(TIMESTAMP) takes for the current time).
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${docdir}/changelog
"${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}; what dirpin does is in README.md.gz.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}
")
compress(${docdir}/changelog)

file(CHMOD ${docdir}/copyright ${docdir}/changelog.gz ${docdir}/README.md.gz
     ${root}/share/man/man1/dirpin.1.gz ${mode})
