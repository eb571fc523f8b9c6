# Warnings for every target of the project, and the floating-point rules the
# results depend on: no fused multiply-add, no fast-math reassociation.
function(sitesim_set_project_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -ffp-contract=off -fno-fast-math)
endfunction()
