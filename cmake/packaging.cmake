# Install rules and the packages.
#
#   cmake --install build --strip               the stripped program into
#                                               bin/, its manual page into
#                                               share/man/man1/, the
#                                               copyright and changelog
#                                               into share/doc/litseek/
#                                               (under /usr/local, or
#                                               --prefix DIR)
#   cd build && cpack -G DEB                    litseek_<version>_<arch>.deb
#   cd build && cpack -G TGZ                    litseek-<version>-Linux-
#                                               <processor>.tar.gz: the
#                                               installed tree, for any
#                                               prefix
#
# Two packages made of one commit are the same bytes: every member has the
# time of that commit, the owner root:root and a fixed mode
# (package_config.cmake, package_stage.cmake, package_deb.cmake,
# package_tgz.cmake). The source tarball is made with git archive, not by
# cpack (see the end).
#
# The version is the project's own (project(litseek VERSION ...)): the banner
# line, the package and its file name all take it from there. The changes of
# each version are listed in CHANGES.md, newest first; the package's
# changelog is made from that list, and the newest entry there names this
# version.

include(GNUInstallDirs)

set(LITSEEK_MAINTAINER "litseek maintainers <maintainers@litseek.invalid>")

# Files a package shows as it is: the installed directories rwxr-xr-x
# whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The manual page and the changelog go out compressed as Debian wants them:
# gzip -9n, with no file name or time stamp inside, so the same sources give
# the same bytes. The copyright file carries LICENSE in Debian's format.
find_program(LITSEEK_GZIP gzip REQUIRED)
set(LITSEEK_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
add_custom_command(
  OUTPUT ${LITSEEK_DOC_DIR}/litseek.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LITSEEK_DOC_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/litseek.1 ${LITSEEK_DOC_DIR}/litseek.1
  COMMAND ${LITSEEK_GZIP} -9nf ${LITSEEK_DOC_DIR}/litseek.1
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/litseek.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_command(
  OUTPUT ${LITSEEK_DOC_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DVERSIONS=${PROJECT_SOURCE_DIR}/CHANGES.md
          -DOUTPUT=${LITSEEK_DOC_DIR}/changelog -DMAINTAINER=${LITSEEK_MAINTAINER}
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  COMMAND ${LITSEEK_GZIP} -9nf ${LITSEEK_DOC_DIR}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGES.md ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  COMMENT "Making the changelog from CHANGES.md"
  VERBATIM)
add_custom_command(
  OUTPUT ${LITSEEK_DOC_DIR}/copyright
  COMMAND ${CMAKE_COMMAND} -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
          -DOUTPUT=${LITSEEK_DOC_DIR}/copyright -DCONTACT=${LITSEEK_MAINTAINER}
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_copyright.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/cmake/debian_copyright.cmake
  COMMENT "Making the copyright file from LICENSE"
  VERBATIM)
add_custom_target(litseek_docs ALL
  DEPENDS ${LITSEEK_DOC_DIR}/litseek.1.gz ${LITSEEK_DOC_DIR}/changelog.gz
          ${LITSEEK_DOC_DIR}/copyright)

install(TARGETS litseek RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${LITSEEK_DOC_DIR}/litseek.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${LITSEEK_DOC_DIR}/copyright ${LITSEEK_DOC_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME litseek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "litseek contributors")
set(CPACK_PACKAGE_CONTACT ${LITSEEK_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "fixed-string line searcher for CR LF text files")
set(CPACK_PACKAGE_DESCRIPTION
    "litseek searches text files, or standard input, for the lines that
contain a fixed string. Lines end with CR LF and are read in pieces of at
most 1024 bytes. One option argument chooses case-insensitive or whole-word
matching, anchors, inverted selection, line numbers or byte offsets, counts,
file names only and recursive search; file arguments may be files,
directories or patterns with the wildcards * and ?.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# /usr in the .deb; the .tar.gz holds the tree without a prefix
# (package_config.cmake).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The .tar.gz is named for the system and the processor it runs on.
set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
# What a plain cpack (or the target package) makes.
set(CPACK_GENERATOR DEB TGZ)
# The time stamp and the per-generator settings, at cpack time; the modes of
# the staged tree, before the package is made of it.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_config.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_stage.cmake)
# The packages' binary is stripped; the build folder keeps the unstripped
# one, for the debugger.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME litseek)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LITSEEK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(LITSEEK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(LITSEEK_DPKG_SHLIBDEPS)
  # The C and C++ runtime versions the binary really needs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()

include(CPack)

# No source package from cpack: it would pack the install prefix's path and
# the build folder with the sources. Without its configuration file there is
# no package_source target. The release tarball is made with git archive
# (README, "Release tarball").
file(REMOVE ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
