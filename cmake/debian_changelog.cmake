# Writes the Debian changelog of the package, in the form of a native
# package, from the list of versions (CHANGES.md).
#
#   cmake -DVERSIONS=<CHANGES.md> -DOUTPUT=<file> -DMAINTAINER=<name <mail>>
#         -P debian_changelog.cmake
#
# Every "## VERSION (YYYY-MM-DD)" heading becomes an entry, its "- " items
# the entry's "  * " lines; the trailer carries the date, at midnight UTC.
cmake_minimum_required(VERSION 3.25)

foreach(var VERSIONS OUTPUT MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "debian_changelog.cmake: ${var} is not set")
  endif()
endforeach()

# The date as RFC 5322 wants it: "Thu, 24 Dec 2026 00:00:00 +0000".
function(rfc_date iso result)
  if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "debian_changelog.cmake: bad date '${iso}'")
  endif()
  set(y ${CMAKE_MATCH_1})
  math(EXPR m "1${CMAKE_MATCH_2} - 100")
  math(EXPR d "1${CMAKE_MATCH_3} - 100")
  if(m LESS 1 OR m GREATER 12 OR d LESS 1 OR d GREATER 31)
    message(FATAL_ERROR "debian_changelog.cmake: bad date '${iso}'")
  endif()
  # Day of the week (0 = Sunday), by Sakamoto's method.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR i "${m} - 1")
  list(GET offsets ${i} t)
  set(yy ${y})
  if(m LESS 3)
    math(EXPR yy "${y} - 1")
  endif()
  math(EXPR w "(${yy} + ${yy} / 4 - ${yy} / 100 + ${yy} / 400 + ${t} + ${d}) % 7")
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${w} day)
  list(GET months ${i} month)
  if(d LESS 10)
    set(d "0${d}")
  endif()
  set(${result} "${day}, ${d} ${month} ${y} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

file(STRINGS "${VERSIONS}" lines ENCODING UTF-8)
set(out "")
set(open_entry "")     # the trailer of the entry being written
set(in_item FALSE)
set(entries 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9][0-9A-Za-z.+~]*) \\(([0-9-]+)\\)$")
    rfc_date("${CMAKE_MATCH_2}" date)
    string(APPEND out "${open_entry}litseek (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
    set(open_entry "\n -- ${MAINTAINER}  ${date}\n\n")
    set(in_item FALSE)
    math(EXPR entries "${entries} + 1")
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "debian_changelog.cmake: heading is not '## VERSION (YYYY-MM-DD)': ${line}")
  elseif(entries EQUAL 0)
    # The text above the first version is not part of the changelog.
  elseif(line MATCHES "^- (.*)$")
    string(APPEND out "  * ${CMAKE_MATCH_1}\n")
    set(in_item TRUE)
  elseif(in_item AND line MATCHES "^  ([^ ].*)$")
    string(APPEND out "    ${CMAKE_MATCH_1}\n")
  elseif(line STREQUAL "")
    set(in_item FALSE)
  else()
    message(FATAL_ERROR "debian_changelog.cmake: not a '- ' item or its indented continuation: ${line}")
  endif()
endforeach()
if(entries EQUAL 0)
  message(FATAL_ERROR "debian_changelog.cmake: no '## VERSION (YYYY-MM-DD)' heading in ${VERSIONS}")
endif()
string(APPEND out "${open_entry}")
# One blank line between entries, none at the end.
string(REGEX REPLACE "\n\n$" "\n" out "${out}")
# The lines of changes fit in 80 columns.
string(REGEX MATCHALL "\n  [^\n]*" change_lines "${out}")
foreach(l IN LISTS change_lines)
  string(LENGTH "${l}" n)
  if(n GREATER 81)
    message(FATAL_ERROR "debian_changelog.cmake: a line of changes is longer than 80 characters:${l}")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${out}")
