# tessaro_library(<name> [DEPS <targets>...] [SOURCES_GLOB <patterns>...])
# A static library made of the folder's sources (*.cpp, *.c), linked into the
# module later and into the unit tests now.
function(tessaro_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;GLOBS" ${ARGN})
  if(NOT ARG_GLOBS)
    set(ARG_GLOBS *.cpp *.c)
  endif()
  set(patterns)
  foreach(g ${ARG_GLOBS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${g})
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${patterns})
  if(NOT srcs)
    # A folder whose sources are still to come (or header-only) links as an interface.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# tessaro_unit_test(<name> DEPS <targets>... [LABELS <labels>...])
# One GoogleTest executable made of every *.cpp in the calling folder.
# Tests labelled "concurrent" also run under ThreadSanitizer; the thread
# build builds nothing else.
function(tessaro_unit_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  if(TESSARO_SANITIZE STREQUAL "thread" AND NOT "concurrent" IN_LIST ARG_LABELS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Helpers shared by the test folders: "support/temp_dir.h", ...
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # Test code is mostly framework macros: a precompiled GoogleTest header and a
  # lighter optimisation keep the three builds of CI short.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  target_compile_options(${name} PRIVATE -O1)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
