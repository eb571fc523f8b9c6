# Warnings for every target of the project, and the floating-point rules the
# results depend on: no fused multiply-add, no fast-math reassociation.
# SITESIM_WERROR=ON (CI sets it) turns every warning into an error.
option(SITESIM_WERROR "Treat compiler warnings as errors" OFF)
function(sitesim_set_project_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wold-style-cast
                                           -ffp-contract=off -fno-fast-math)
  if(SITESIM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
