# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local   the program into bin/, its
#                                               manual page into share/man/man1/
#   cd build && cpack -G DEB                    litseek_<version>_<arch>.deb
#
# The version is the project's own (project(litseek VERSION ...)): the banner
# line, the package and its file name all take it from there.

include(GNUInstallDirs)

install(TARGETS litseek RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/litseek.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME litseek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "litseek developers")
set(CPACK_PACKAGE_CONTACT "litseek developers <litseek@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "fixed-string line searcher for CR LF text files")
set(CPACK_PACKAGE_DESCRIPTION
    "litseek searches text files, or standard input, for the lines that
contain a fixed string. Lines end with CR LF and are read in pieces of at
most 1024 bytes. One option argument chooses case-insensitive or whole-word
matching, anchors, inverted selection, line numbers or byte offsets, counts,
file names only and recursive search; file arguments may be files,
directories or patterns with the wildcards * and ?.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_NAME litseek)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "litseek developers <litseek@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(LITSEEK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(LITSEEK_DPKG_SHLIBDEPS)
  # The C and C++ runtime versions the binary really needs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()

include(CPack)
