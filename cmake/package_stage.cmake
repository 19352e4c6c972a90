# Run by cpack on the staged tree, after the install into it and before the
# package is made of it (CPACK_PRE_BUILD_SCRIPTS in packaging.cmake).
#
# The modes of what a package holds do not depend on the umask of the one
# who made it. The install rules give every file its mode (rwxr-xr-x for the
# program, rw-r--r-- for the rest), but cpack creates the staged
# directories with the umask (rwx------ under umask 077): they all become
# rwxr-xr-x here.
cmake_minimum_required(VERSION 3.25)

set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(NOT IS_DIRECTORY "${stage}")
  message(FATAL_ERROR "package_stage.cmake: no staged tree at '${stage}'")
endif()
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${stage}/*")
# The tree's top too: the .tar.gz holds it as its one top directory.
foreach(entry IN ITEMS "${stage}" LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
