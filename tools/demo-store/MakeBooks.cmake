# Packs the demo store's books with lxbpack (run at build time with cmake -P).
#   LXBPACK    the lxbpack program
#   CATALOGUE  the catalogue file (resid, title, author, publisher, size, archive, ...)
#   SOURCES    one folder per book, named after its resid: page files (*.html), or
#              document.pdf for a document book
#   OUT        where the archives go
# A book without a source folder stays without an archive (the store answers 404
# for it); a book lxbpack cannot pack is reported and skipped, so one broken book
# never breaks the build.
cmake_policy(SET CMP0007 NEW)  # keep empty fields, so every field stays at its place
file(MAKE_DIRECTORY ${OUT})
set(work ${OUT}/.work)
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
  set(source ${SOURCES}/${resid})
  if(NOT IS_DIRECTORY ${source})
    continue()
  endif()
  if(EXISTS ${source}/document.pdf)
    set(kind document --pdf ${source}/document.pdf)
  else()
    set(kind paged --pages ${source} --block-pages 2)
  endif()
  file(REMOVE_RECURSE ${work})
  execute_process(
    COMMAND ${LXBPACK} ${kind} --resid ${resid} --title ${title} --author ${author} --publisher ${publisher}
            --out ${work} --zip
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0 AND EXISTS ${work}/${resid}.zip)
    file(COPY_FILE ${work}/${resid}.zip ${OUT}/${archive} ONLY_IF_DIFFERENT)
  else()
    message(WARNING "demo-store: lxbpack could not pack book ${resid} (${result}): ${output}")
    file(REMOVE ${OUT}/${archive})
  endif()
endforeach()
file(REMOVE_RECURSE ${work})
file(TOUCH ${OUT}/.packed)
