# Run by cpack after it has made the .tar.gz of the installed tree
# (CPACK_POST_BUILD_SCRIPTS, set for TGZ by package_config.cmake).
#
# cpack's own archive carries the times of the files, the owner of the one
# who made it, the order of the directory listings and the time in its gzip
# header. It is made again here from the same staged tree with GNU tar:
# names in byte order, every member with the time SOURCE_DATE_EPOCH and the
# owner root:root, the modes as staged (package_stage.cmake), and gzip -9n
# (no name, no time), so that two archives of one commit are the same bytes.
cmake_minimum_required(VERSION 3.25)

find_program(litseek_tar tar)
find_program(litseek_gzip gzip)
if(NOT litseek_tar OR NOT litseek_gzip)
  message(FATAL_ERROR "package_tgz.cmake: the .tar.gz needs GNU tar and gzip")
endif()
list(LENGTH CPACK_PACKAGE_FILES count)
if(NOT count EQUAL 1 OR NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "package_tgz.cmake: expected one package file and SOURCE_DATE_EPOCH, "
                      "got '${CPACK_PACKAGE_FILES}' and '$ENV{SOURCE_DATE_EPOCH}'")
endif()

# The staged tree is <parent>/<top>, and the archive holds <top>/...
get_filename_component(parent "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
execute_process(
  COMMAND "${litseek_tar}" --create --format=ustar --sort=name
          "--mtime=@$ENV{SOURCE_DATE_EPOCH}" --owner=root:0 --group=root:0
          -C "${parent}" "${top}"
  COMMAND "${litseek_gzip}" -9n
  OUTPUT_FILE "${CPACK_PACKAGE_FILES}"
  RESULTS_VARIABLE results
  ERROR_VARIABLE errors)
foreach(rc IN LISTS results)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "package_tgz.cmake: tar | gzip failed (${results}): ${errors}")
  endif()
endforeach()
