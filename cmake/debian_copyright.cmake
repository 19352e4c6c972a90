# Writes the package's machine-readable copyright file (the Debian
# copyright format 1.0) from LICENSE, so the licence text is kept in one
# place.
#
#   cmake -DLICENSE=<LICENSE> -DOUTPUT=<file> -DCONTACT=<name <mail>>
#         -P debian_copyright.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var LICENSE OUTPUT CONTACT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "debian_copyright.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${LICENSE}" text)
if(NOT text MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted.*)$")
  message(FATAL_ERROR "debian_copyright.cmake: ${LICENSE} is not the MIT licence text")
endif()
set(holder "${CMAKE_MATCH_1}")
set(body "${CMAKE_MATCH_2}")
string(REGEX REPLACE "\n+$" "" body "${body}")
# The licence text as a field's continuation lines: each line indented by
# one blank, an empty line written as " .".
string(REPLACE "\n\n" "\n.\n" body "${body}")
string(REPLACE "\n" "\n " body "${body}")

# The MIT licence is called Expat in this format ("MIT" names several).
file(WRITE "${OUTPUT}"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: litseek
Upstream-Contact: ${CONTACT}

Files: *
Copyright: ${holder}
License: Expat
 ${body}
")
