# Generates the message classes, both factories and the name table from
# messages.tsv into the build tree and adds them to the `remote` library. The
# generator checks the table against the protocol's totals and fails the build
# on a slip.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(catalogue_dir ${CMAKE_CURRENT_LIST_DIR})
set(catalogue_gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
# The classes are spread over several sources so that they compile in parallel.
set(catalogue_chunks 8)
math(EXPR catalogue_last "${catalogue_chunks} - 1")

set(catalogue_outputs
  ${catalogue_gen}/remote/messages.h
  ${catalogue_gen}/remote/msgcodes.h
  ${catalogue_gen}/remote/catalogue_table.cpp)
foreach(k RANGE ${catalogue_last})
  list(APPEND catalogue_outputs
    ${catalogue_gen}/remote/msgclasses_${k}.h
    ${catalogue_gen}/remote/msgclasses_${k}.cpp)
endforeach()

add_custom_command(
  OUTPUT ${catalogue_outputs}
  COMMAND Python3::Interpreter ${catalogue_dir}/gen_catalogue.py
          --table ${catalogue_dir}/messages.tsv --out ${catalogue_gen} --chunks ${catalogue_chunks}
  DEPENDS ${catalogue_dir}/gen_catalogue.py ${catalogue_dir}/messages.tsv
  COMMENT "Generating the message catalogue"
  VERBATIM)

# A target of their own, which `remote` waits for: the rule then waits for none
# of the libraries `remote` links, and the sources can be made alone
# (tools/compile_each.sh).
add_custom_target(remote_catalogue DEPENDS ${catalogue_outputs})
target_sources(remote PRIVATE ${catalogue_outputs})
add_dependencies(remote remote_catalogue)
# Each chunk is already a large source of its own; a batched build keeps them
# apart so that they still compile side by side.
set_source_files_properties(${catalogue_outputs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_include_directories(remote PUBLIC ${catalogue_gen})
# Where the tests find the table to check the generated code against.
set(TESSARO_MESSAGE_TABLE ${catalogue_dir}/messages.tsv CACHE INTERNAL "")
