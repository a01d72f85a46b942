# libstdc++ 12 defines std::expected only when the compiler reports C++20
# concepts in full (__cpp_concepts >= 202002L). Clang 16 reports less, yet
# supports what the header needs (conditionally trivial special members), so
# the macro is raised when the header does not compile without it.
#
# varnox_expected_override(<var> [flags...]) sets <var> to the compile
# options that raise it: empty when <expected> compiles as it is; a fatal
# error when it compiles neither way. The flags are used for the probes.
include(CheckCXXSourceCompiles)

function(varnox_expected_override out_var)
  set(probe "#include <expected>\nstd::expected<int, char> f() { return 1; }\nint main() { return *f() - 1; }")
  list(JOIN ARGN " " CMAKE_REQUIRED_FLAGS)
  check_cxx_source_compiles("${probe}" VARNOX_HAS_EXPECTED)
  if(VARNOX_HAS_EXPECTED)
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  set(override -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  list(JOIN override " " override_flags)
  string(APPEND CMAKE_REQUIRED_FLAGS " ${override_flags}")
  check_cxx_source_compiles("${probe}" VARNOX_HAS_EXPECTED_WITH_OVERRIDE)
  if(NOT VARNOX_HAS_EXPECTED_WITH_OVERRIDE)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot compile libstdc++'s <expected>; use clang 16 or newer")
  endif()
  set(${out_var} ${override} PARENT_SCOPE)
endfunction()
