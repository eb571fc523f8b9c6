# Warnings for every target of the project, and the floating-point rules the
# results depend on: no fused multiply-add, no fast-math reassociation.
# SITESIM_WERROR=ON (CI sets it) turns every warning into an error.
option(SITESIM_WERROR "Treat compiler warnings as errors" OFF)
function(sitesim_set_project_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wold-style-cast
                                           -ffp-contract=off -fno-fast-math)
  # clang's -Wconversion also warns of sign conversions, GCC's does not: the
  # same set of warnings under both compilers.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
  endif()
  if(SITESIM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
