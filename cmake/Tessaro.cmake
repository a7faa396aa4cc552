set(TESSARO_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Targets that only compile a precompiled header for others to reuse. Every
# user must compile with the same flags as the one that made it, so there is
# one for the libraries (static, -fPIC) and one for the test programs
# (executables, -fPIE, -O0). They are made by the first target that needs them.
function(tessaro_pch_donor kind)
  if(TARGET tessaro_${kind}_pch)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/pch)
  # Sources made here are written only when they change (file(CONFIGURE)):
  # configuring again then rebuilds nothing.
  if(kind STREQUAL "library")
    # A C source too: libraries with C sources (the packed front-end) need a
    # C header to reuse, which the header's __cplusplus guard leaves empty.
    file(CONFIGURE OUTPUT ${dir}/library.cpp CONTENT "")
    file(CONFIGURE OUTPUT ${dir}/library.c CONTENT "")
    add_library(tessaro_library_pch STATIC ${dir}/library.cpp ${dir}/library.c)
    target_precompile_headers(tessaro_library_pch PRIVATE ${TESSARO_CMAKE_DIR}/std_headers.h)
  else()
    file(CONFIGURE OUTPUT ${dir}/test.cpp CONTENT "")
    add_executable(tessaro_test_pch ${dir}/test.cpp)
    target_link_libraries(tessaro_test_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_options(tessaro_test_pch PRIVATE -O0)
    target_precompile_headers(tessaro_test_pch PRIVATE ${TESSARO_CMAKE_DIR}/test_headers.h)
  endif()
endfunction()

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
  if(TESSARO_UNITY_BUILD)
    # Batches of a few sources keep the folders' large libraries compiling side by side.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  tessaro_pch_donor(library)
  target_precompile_headers(${name} REUSE_FROM tessaro_library_pch)
  target_compile_options(${name} PRIVATE -Winvalid-pch)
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
  # A safety net for a test that hangs, never a bound on speed: ten minutes,
  # which a sanitizer build on a loaded two-core machine stays far inside.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Helpers shared by the test folders: "support/temp_dir.h", ...
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # Test code is mostly framework macros: one precompiled GoogleTest header for
  # all the programs and no optimisation keep the three builds of CI short (the
  # code under test keeps its build's; UBSan's checks in optimised test code
  # made the sanitizer build three times as long).
  tessaro_pch_donor(test)
  target_precompile_headers(${name} REUSE_FROM tessaro_test_pch)
  target_compile_options(${name} PRIVATE -Winvalid-pch)
  target_compile_options(${name} PRIVATE -O0)
  if(TESSARO_UNITY_BUILD)
    # A test program is one compile: its files share the framework's and the
    # libraries' headers, which then are read once.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # Included into one source, a file's fixtures in an anonymous namespace
    # read to the compiler as a header's.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(NOT TESSARO_SANITIZE STREQUAL "thread")
    # Every test runs in a process of its own: a fixed-address program starts
    # without relocating its (sanitizer-swollen) data first, and links faster.
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSARO_TEST_TARGETS ${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # The labels go on the discovered tests from a script of their own: a list
  # of labels does not survive the trip through the discovery's properties.
  if(ARG_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${ARG_LABELS}]==])\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
