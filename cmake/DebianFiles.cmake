# CPack pre-build script: turns the staged files of the Debian package into what Debian's
# policy asks for, before CPack makes the package. The manual page and the changelog are
# compressed with gzip -9n (no name or time stamp), the licence becomes the
# machine-readable copyright file.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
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
Upstream-Contact: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}

Files: *
Copyright: ${holder}
License: Expat
${text}
")
file(REMOVE ${docdir}/LICENSE)

# changelog: the package is native (its version has no Debian revision), so its changelog
# is changelog.gz, one entry for this version.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${docdir}/changelog
"${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}; what dirpin does is in README.md.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}
")
compress(${docdir}/changelog)

file(CHMOD ${docdir}/copyright ${docdir}/changelog.gz ${root}/share/man/man1/dirpin.1.gz
     ${mode})
