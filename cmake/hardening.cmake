# The usual hardening of a distribution build, for the release builds:
# fortified C library calls, a stack protector, a position-independent
# executable, and full RELRO (the relocation tables read-only after start,
# every symbol bound at start-up). The sanitizer and fuzz builds go without:
# the sanitizers do the checking there, and fortified calls would hide
# accesses from them.
option(LITSEEK_HARDEN "Build with _FORTIFY_SOURCE=2, a stack protector, PIE and full RELRO" ON)

if(LITSEEK_HARDEN AND NOT LITSEEK_SANITIZE AND NOT LITSEEK_FUZZ AND NOT LITSEEK_TSAN)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong)
  # Fortified calls need the optimiser; a debug build (-O0) goes without.
  # Any _FORTIFY_SOURCE the compiler defines on its own gives way to 2.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
