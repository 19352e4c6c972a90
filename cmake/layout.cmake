# The layout of litseek's code: the functions its runs go through
# (cmake/hot_functions.txt, written by scripts/hot_functions.sh) are laid
# out first and together, so that a run touches few pages of code. The host
# maps a program's code 64 KiB around each page it first touches; laid out
# in source order, the 80 KB a one-thread run goes through made 380 KiB of
# resident set, and the one-thread run over a large file came to 4.0-4.3 MiB.
#
# Each function gets a section of its own, and lld orders them by name. A
# host without lld links in source order: the same program, only more of
# its code resident. (gold's section ordering was tried: it left the list
# spread over 200 KiB.) Sanitizer and fuzz builds keep the usual link.
include(CheckLinkerFlag)

function(litseek_lay_out_hot_first program library)
  if(LITSEEK_SANITIZE OR LITSEEK_FUZZ OR LITSEEK_TSAN)
    return()
  endif()
  set(list ${CMAKE_SOURCE_DIR}/cmake/hot_functions.txt)
  check_linker_flag(CXX "-fuse-ld=lld;LINKER:--symbol-ordering-file=${list}" LITSEEK_LINK_LLD_ORDER)
  if(NOT LITSEEK_LINK_LLD_ORDER)
    message(STATUS "litseek: no lld to order the functions by; code in source order")
    return()
  endif()
  target_link_options(${program} PRIVATE -fuse-ld=lld "LINKER:--symbol-ordering-file=${list}"
                      "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS ${list})
  target_compile_options(${library} PRIVATE -ffunction-sections)
  target_compile_options(${program} PRIVATE -ffunction-sections)
endfunction()
