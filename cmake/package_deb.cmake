# Run by cpack after it has made the .deb (CPACK_POST_BUILD_SCRIPTS, set for
# DEB by package_config.cmake).
#
# cpack stamps the three ar members of the .deb (debian-binary,
# control.tar.gz, data.tar.gz) with SOURCE_DATE_EPOCH and the owner 0/0, but
# gives each the mode of the file it wrote first, which is the umask's
# (rw------- under umask 077). Each member's mode field becomes 100644 here,
# as dpkg-deb writes it, so the package's bytes do not depend on the umask.
#
# An ar archive is "!<arch>\n", then per member a 60-byte header (name 16,
# time 12, owner 6, group 6, mode 8, size 10, "`\n") and the member's bytes,
# padded to an even length.
cmake_minimum_required(VERSION 3.25)

find_program(litseek_dd dd)
if(NOT litseek_dd)
  message(FATAL_ERROR "package_deb.cmake: needs dd")
endif()
get_filename_component(work "${CPACK_TOPLEVEL_DIRECTORY}" ABSOLUTE)
set(mode_file "${work}/ar-member-mode")
file(WRITE "${mode_file}" "100644  ")

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(READ "${deb}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "package_deb.cmake: ${deb} is not an ar archive")
  endif()
  file(SIZE "${deb}" end)
  set(at 8)
  while(at LESS end)
    file(READ "${deb}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 40 8 mode)
    string(SUBSTRING "${header}" 48 10 size)
    string(SUBSTRING "${header}" 58 2 fmag)
    string(STRIP "${size}" size)
    if(NOT fmag STREQUAL "`\n" OR NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "package_deb.cmake: no ar member header at byte ${at} of ${deb}")
    endif()
    if(NOT mode STREQUAL "100644  ")
      math(EXPR mode_at "${at} + 40")
      execute_process(COMMAND "${litseek_dd}" "of=${deb}" bs=1 seek=${mode_at} conv=notrunc
                              status=none
                      INPUT_FILE "${mode_file}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "package_deb.cmake: dd could not write the mode at byte ${mode_at}")
      endif()
    endif()
    math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
file(REMOVE "${mode_file}")
