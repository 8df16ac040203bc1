# Writes a header with BENCH_BUILT_<NAME> for every named query whose open
# function the generated quil_queries.c defines. The header declares every
# query; one whose pipeline the generator does not build yet has no body, and
# the benchmarks run it once it has. Usage:
#   cmake -DQUERIES=<quil_queries.c> -DOUT=<header> -P built_queries.cmake
file(STRINGS ${QUERIES} lines REGEX "^quil_status_t quil_query_[a-z0-9_]+_open\\(.*\\)$")
set(text "/* Written by built_queries.cmake: the named queries with a body. */\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^quil_status_t quil_query_([a-z0-9_]+)_open\\(.*$" "\\1" name "${line}")
  string(TOUPPER ${name} upper)
  string(APPEND text "#define BENCH_BUILT_${upper} 1\n")
endforeach()
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
