# Read by cpack before it makes a package, once for each generator
# (CPACK_PROJECT_CONFIG_FILE in packaging.cmake).
#
# One time for every member of every package, so that two packages made of
# the same commit are the same bytes however far apart they were made. It is
# SOURCE_DATE_EPOCH from the environment when the packager sets it;
# otherwise the first of these, which is put into SOURCE_DATE_EPOCH:
#   - in a release tarball made with git archive: the commit time that git
#     wrote into cmake/source_date_epoch (export-subst in .gitattributes),
#     so no git is needed or run;
#   - in a git clone: the time of its last commit (git log -1 --format=%ct);
#   - neither (a copy of the tree without its .git, or a clone that git
#     will not read, such as one of another owner): midnight UTC of the date
#     of the newest version in CHANGES.md, with a message that says so.
# The DEB generator stamps the ar members and every member of control.tar
# and data.tar with it, with the owner root (0); package_stage.cmake fixes
# the modes of the staged tree, package_deb.cmake those of the ar members,
# and package_tgz.cmake makes the .tar.gz again with the same time.
cmake_minimum_required(VERSION 3.25)

get_filename_component(litseek_source "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)

# Days since 1970-01-01 of a date of the Gregorian calendar (year >= 1).
function(litseek_days_from_civil y m d result)
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR mp "${m} + 9")
  else()
    math(EXPR mp "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  set(${result} ${days} PARENT_SCOPE)
endfunction()

function(litseek_source_date_epoch result origin)
  # A release tarball: the file holds digits instead of the placeholder.
  file(STRINGS "${litseek_source}/cmake/source_date_epoch" stamp LIMIT_COUNT 1)
  if(stamp MATCHES "^[0-9]+$")
    set(${result} ${stamp} PARENT_SCOPE)
    set(${origin} "the commit time that git archive wrote into cmake/source_date_epoch"
        PARENT_SCOPE)
    return()
  endif()
  # A clone: only when the sources are the top of the work tree, never a
  # repository that merely holds an unpacked tarball somewhere below it.
  find_program(litseek_git git)
  if(litseek_git)
    execute_process(COMMAND "${litseek_git}" -C "${litseek_source}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE top RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${litseek_source}" here)
    endif()
    if(rc EQUAL 0 AND top STREQUAL here)
      execute_process(COMMAND "${litseek_git}" -C "${litseek_source}" log -1 --format=%ct
                      OUTPUT_VARIABLE stamp RESULT_VARIABLE rc
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND stamp MATCHES "^[0-9]+$")
        set(${result} ${stamp} PARENT_SCOPE)
        set(${origin} "the time of the last git commit" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  # Neither: the date of the newest version.
  file(STRINGS "${litseek_source}/CHANGES.md" heading
       REGEX "^## [0-9][0-9A-Za-z.+~]* \\([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\\)$"
       LIMIT_COUNT 1)
  if(NOT heading MATCHES "\\(([0-9]+)-([0-9]+)-([0-9]+)\\)$")
    message(FATAL_ERROR "package_config.cmake: no '## VERSION (YYYY-MM-DD)' heading in CHANGES.md")
  endif()
  math(EXPR m "1${CMAKE_MATCH_2} - 100")
  math(EXPR d "1${CMAKE_MATCH_3} - 100")
  litseek_days_from_civil(${CMAKE_MATCH_1} ${m} ${d} days)
  math(EXPR stamp "${days} * 86400")
  set(${result} ${stamp} PARENT_SCOPE)
  set(${origin} "no commit time (not a git archive tarball, and no git clone that git would read): midnight UTC of the date of the newest version in CHANGES.md"
      PARENT_SCOPE)
endfunction()

if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  litseek_source_date_epoch(epoch origin)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  message(STATUS "SOURCE_DATE_EPOCH=${epoch}: ${origin}")
elseif(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is '$ENV{SOURCE_DATE_EPOCH}', not a number of seconds")
endif()

if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/package_deb.cmake")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  # The installed tree itself (bin/, share/), to be unpacked into any prefix.
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/package_tgz.cmake")
endif()
