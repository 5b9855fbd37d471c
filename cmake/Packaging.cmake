# Packages made by CPack from the install rules: on Linux a Debian package
# (dirpin_<version>_amd64.deb), on Windows a zip (dirpin-<version>-win64.zip).
#   cpack --preset deb        or  cmake --build --preset default --target package
#   cpack --preset windows    or  cmake --build --preset windows --target package
set(CPACK_PACKAGE_NAME dirpin)
set(CPACK_PACKAGE_VENDOR "${DIRPIN_VENDOR}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Wrapped by hand: the Debian package takes the lines as they are (80 columns at most).
set(CPACK_PACKAGE_DESCRIPTION [=[dirpin sets the attribute Value of the element
EnvironmentOptions/TessalyDirectory in the CONFIG document of a Tessaly
configuration file to the directory it is given, creating the elements when
they are missing: dirpin <xmlfile> <tessalydir>.

The file is left untouched when the value is already equal; otherwise the
document is written back in full, and a failure leaves the old file intact.
The tool carries its own XML reader and writer and needs nothing but the C
library.]=])
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
# The packages carry stripped programs; the build tree keeps the debugging information.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The files at the top of the zip, not in a folder named with the version.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # Two people: the project's contact (Upstream-Contact of the copyright file) and the
  # packager (the Maintainer field and the changelog's signer). A packager sets the
  # maintainer alone; a package the project makes itself names the project twice.
  set(DIRPIN_UPSTREAM_CONTACT "${DIRPIN_VENDOR} <dirpin@example.org>"
      CACHE STRING "The project's contact: the Upstream-Contact of the Debian copyright file")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DIRPIN_UPSTREAM_CONTACT}"
      CACHE STRING "The Maintainer field of the Debian package and its changelog's signer")
  set(CPACK_DIRPIN_UPSTREAM_CONTACT "${DIRPIN_UPSTREAM_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends from the libraries the program links (dpkg-shlibdeps): the C library alone.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # What Debian's policy asks of the files: the manual page compressed, the licence as
  # copyright file, a changelog.
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianFiles.cmake)
  set(CPACK_DIRPIN_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
endif()

include(CPack)
