include_guard(GLOBAL)
# vrn_glob(<var> <folder> [RECURSE] [LIST_DIRECTORIES] [CONFIGURE_DEPENDS] <pattern>...)
#
# The paths under <folder> that match the patterns, written relative to it.
# file(GLOB) reads the folder's whole path as pattern too, so a checkout
# named "cópia [1]" would be read as a set of characters (and "*" or "?" as
# wildcards) and match nothing: here each [, ], * and ? of the folder's path
# is a set of that one character, which matches only itself. Each pattern is
# globbed on its own, as an escaped path may hold a "[" without its "]", which
# a CMake list would read as the start of a bracketed list item.
function(vrn_glob var folder)
  cmake_parse_arguments(PARSE_ARGV 2 _g "RECURSE;LIST_DIRECTORIES;CONFIGURE_DEPENDS" "" "")
  string(REGEX REPLACE "([][*?])" "[\\1]" _base "${folder}")
  set(_how GLOB)
  if(_g_RECURSE)
    set(_how GLOB_RECURSE)
  endif()
  set(_dirs false)
  if(_g_LIST_DIRECTORIES)
    set(_dirs true)
  endif()
  set(_depends "")
  if(_g_CONFIGURE_DEPENDS)
    set(_depends CONFIGURE_DEPENDS)
  endif()
  set(_all "")
  foreach(_pattern IN LISTS _g_UNPARSED_ARGUMENTS)
    file(${_how} _found LIST_DIRECTORIES ${_dirs} ${_depends} "${_base}/${_pattern}")
    list(APPEND _all ${_found})
  endforeach()
  list(SORT _all)
  set(${var} ${_all} PARENT_SCOPE)
endfunction()
