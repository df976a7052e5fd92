include_guard(GLOBAL)

# Fuzz targets linked against the project's own libraries.
#
# add_partition_fuzzer(NAME SOURCE file [LIBS lib...])
#   In a fuzzing tree (configured by scripts/fuzz with clang, PARTITION_FUZZ=ON and every library
#   built with -fsanitize=fuzzer-no-link and the sanitizers) it builds NAME_fuzzer, a libFuzzer
#   binary. In every other tree it builds NAME_replay: the same entry point behind a plain main()
#   that runs each file it is given, and registers fuzz_regressions_NAME, which replays the
#   committed inputs in the folder's regressions/ (the findings of past campaigns), so a plain or
#   sanitizer build catches a finding that comes back without clang's fuzzer.
option(PARTITION_FUZZ "Build the libFuzzer binaries (a clang tree made by scripts/fuzz)" OFF)

function(add_partition_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE" "LIBS" ${ARGN})
  if(PARTITION_FUZZ)
    set(target ${name}_fuzzer)
  else()
    set(target ${name}_replay)
  endif()
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include
                                              ${CMAKE_SOURCE_DIR}/platform ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} Threads::Threads)
  if(PARTITION_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY PARTITION_FUZZERS ${target})
    return()
  endif()
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  file(GLOB cases CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/regressions/*)
  if(cases)
    add_test(NAME fuzz_regressions_${name} COMMAND ${target} ${cases})
  endif()
endfunction()
