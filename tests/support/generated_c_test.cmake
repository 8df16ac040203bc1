# quil_generated_c_test(<name>
#     SCHEMA <file.quil>
#     SOURCES <test sources...>
#     [OPTIONS <generator options...>]
#     [LOCKS <strategy...>]          default: mtx
#     [PAGE_SIZES <page size...>])   default: 0
#
# For every lock strategy and program page size: generates the database from
# the schema with the options, compiles every generated C file (strict C11)
# into a library, links the test sources and the RAM flash simulator against
# it and registers the program as test <name>_<lock>_page<size>. The test sources see the generated headers,
# tests/ (for "support/flash_sim.h") and QUIL_TEST_LOCK / QUIL_TEST_PAGE_SIZE.
# The program's exit status is the test result.
find_package(Threads REQUIRED)

set(QUIL_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
set(QUIL_GENERATED_SOURCES quil_block.c quil_records.c quil_runtime.c quil_tables.c
    quil_indexes.c quil_queries.c)
set(QUIL_GENERATED_HEADERS quil.h quil_config.h quil_internal.h quil_internal_types.h)

function(quil_generated_c_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SCHEMA" "SOURCES;OPTIONS;LOCKS;PAGE_SIZES")
  if(NOT ARG_SCHEMA OR NOT ARG_SOURCES)
    message(FATAL_ERROR "quil_generated_c_test(${name}): SCHEMA and SOURCES are required")
  endif()
  if(NOT ARG_LOCKS)
    set(ARG_LOCKS mtx)
  endif()
  if(NOT ARG_PAGE_SIZES)
    set(ARG_PAGE_SIZES 0)
  endif()
  get_filename_component(schema ${ARG_SCHEMA} ABSOLUTE)
  foreach(lock IN LISTS ARG_LOCKS)
    foreach(page IN LISTS ARG_PAGE_SIZES)
      set(variant ${name}_${lock}_page${page})
      set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${variant})
      # The generator keeps a lock file next to the schema: work on a copy so
      # the source tree stays clean, and start its chain afresh every time.
      set(copy ${out}/schema/schema.quil)
      list(TRANSFORM QUIL_GENERATED_SOURCES PREPEND ${out}/ OUTPUT_VARIABLE gen_sources)
      list(TRANSFORM QUIL_GENERATED_HEADERS PREPEND ${out}/ OUTPUT_VARIABLE gen_headers)
      add_custom_command(
        OUTPUT ${gen_sources} ${gen_headers}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/schema
        COMMAND ${CMAKE_COMMAND} -E copy ${schema} ${copy}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${copy}.lock
        COMMAND $<TARGET_FILE:quillmark> ${copy} -o ${out} --yes --quiet --lock ${lock}
                --program-page-size ${page} ${ARG_OPTIONS}
        DEPENDS quillmark ${schema}
        COMMENT "Generating ${variant}"
        VERBATIM)
      # The generated files form a library: all of them are compiled with
      # the strict flags, and the program links what its test calls.
      add_library(${variant}_db STATIC ${gen_sources})
      add_executable(${variant} ${ARG_SOURCES} ${QUIL_TESTS_DIR}/support/flash_sim.c)
      foreach(target ${variant}_db ${variant})
        set_target_properties(${target} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                                   C_EXTENSIONS OFF)
        target_include_directories(${target} PRIVATE ${out} ${QUIL_TESTS_DIR})
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C>:-Werror -pedantic>
                                                 ${QUIL_CHECK_PROGRAM_OPTIMISATION})
      endforeach()
      target_compile_definitions(${variant} PRIVATE QUIL_TEST_LOCK="${lock}"
                                                    QUIL_TEST_PAGE_SIZE=${page})
      target_link_libraries(${variant} PRIVATE ${variant}_db Threads::Threads)
      add_test(NAME ${variant} COMMAND ${variant})
    endforeach()
  endforeach()
endfunction()
