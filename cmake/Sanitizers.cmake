# SITESIM_SANITIZE=ON builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report ends the program with a failure.
option(SITESIM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(SITESIM_SANITIZE OR SITESIM_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# In a fuzz build the library carries libFuzzer's coverage instrumentation
# too, so the fuzzer sees the branches of the readers and not only those of
# the harness; the fuzz targets add the fuzzer runtime (-fsanitize=fuzzer).
if(SITESIM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
