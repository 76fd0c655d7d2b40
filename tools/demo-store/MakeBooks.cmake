# Packs the demo store's books with lxbpack (run at build time with cmake -P).
#   LXBPACK    the lxbpack program
#   CATALOGUE  the catalogue file (resid, title, author, publisher, size, archive, ...)
#   SOURCES    one folder of pages per book, named after its resid
#   OUT        where the archives go
# A book without a source folder stays without an archive (the store answers 404
# for it); a book lxbpack cannot pack is reported and skipped, so a broken book never
# breaks the build.
file(MAKE_DIRECTORY ${OUT})
file(STRINGS ${CATALOGUE} lines ENCODING UTF-8)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  string(REPLACE "\t" ";" fields "${line}")
  list(LENGTH fields count)
  if(count LESS 7)
    continue()
  endif()
  list(GET fields 0 resid)
  list(GET fields 1 title)
  list(GET fields 2 author)
  list(GET fields 3 publisher)
  list(GET fields 5 archive)
  if(NOT IS_DIRECTORY ${SOURCES}/${resid})
    continue()
  endif()
  execute_process(
    COMMAND ${LXBPACK} paged --pages ${SOURCES}/${resid} --resid ${resid} --title ${title}
            --author ${author} --publisher ${publisher} --zip ${OUT}/${archive}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(WARNING "demo-store: lxbpack could not pack book ${resid} (${result}): ${output}")
    file(REMOVE ${OUT}/${archive})
  endif()
endforeach()
file(TOUCH ${OUT}/.packed)
