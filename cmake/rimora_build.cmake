# Build helpers written once.

# Compiles the given sources for one instruction set (avx2, ...), adding the
# flag to whatever options those sources already have.
function(rimora_isa isa)
  foreach(src ${ARGN})
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -m${isa})
  endforeach()
endfunction()

# Adds options to sources, keeping the options they already have.
function(rimora_source_options)
  cmake_parse_arguments(ARG "" "" "SOURCES;OPTIONS" ${ARGN})
  foreach(src ${ARG_SOURCES})
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS ${ARG_OPTIONS})
  endforeach()
endfunction()

# A test, benchmark or tool program over the library's internals: warnings
# on, the library's floating-point rules, linked with the test library (and so the core).
function(rimora_program name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${RIMORA_WARNINGS} -ffp-contract=off)
  target_link_libraries(${name} PRIVATE rimora_testing)
endfunction()
