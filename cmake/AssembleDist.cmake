# Run as a script: cmake -DSRC=.. -DDIST=.. -DBIN=.. -DSQLITE3=.. -DEXE=.. -P AssembleDist.cmake
file(MAKE_DIRECTORY ${DIST}/conf ${DIST}/res ${DIST}/books ${DIST}/log)
file(COPY ${EXE} DESTINATION ${DIST})
# The launcher: puts right an update move that was cut short, then starts Lexora.
file(COPY ${SRC}/packaging/lexora DESTINATION ${DIST}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY ${SRC}/conf/ DESTINATION ${DIST}/conf)
file(COPY ${SRC}/res/ DESTINATION ${DIST}/res)
file(COPY ${SRC}/lang/dist/ DESTINATION ${DIST})
# Sidlet.so and lexora.so (with its document helper lexora-render) come with the gtk
# backend; Mousling.so is not built here and is copied when one has been put beside
# the libraries.
foreach(lib libLang.so Sidlet.so lexora.so lexora-render Mousling.so)
  if(EXISTS ${BIN}/lib/${lib})
    file(COPY ${BIN}/lib/${lib} DESTINATION ${DIST})
  endif()
endforeach()
# The icons of the hicolor theme, made once from the program's picture; the scalable
# one is drawn by hand.
if(CONVERT AND NOT EXISTS ${DIST}/res/icons/hicolor/256x256/apps/lexora.png)
  foreach(size 16 22 24 32 48 64 128 256)
    file(MAKE_DIRECTORY ${DIST}/res/icons/hicolor/${size}x${size}/apps)
    execute_process(COMMAND ${CONVERT} ${SRC}/res/Lexora.png -resize ${size}x${size}
                            ${DIST}/res/icons/hicolor/${size}x${size}/apps/lexora.png)
  endforeach()
endif()
file(MAKE_DIRECTORY ${DIST}/res/icons/hicolor/scalable/apps)
file(COPY_FILE ${SRC}/res/icons/lexora.svg ${DIST}/res/icons/hicolor/scalable/apps/lexora.svg)

# The updater, and the public key of the demo store's updates.
file(COPY ${BIN}/bin/Refrex DESTINATION ${DIST})
file(COPY ${BIN}/update-key/update.pub DESTINATION ${DIST}/conf)
# The demo store's pages and books, served by scripts/run.
file(COPY ${BIN}/store/ DESTINATION ${DIST}/store)

# The database is made once; an existing one (with the user's books) is kept. A new
# one gets the sample book, registered with a path relative to the installation so
# the folder can be moved.
if(NOT EXISTS ${DIST}/Lexora.db)
  execute_process(COMMAND ${SQLITE3} ${DIST}/Lexora.db INPUT_FILE ${SRC}/library/schema.sql RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE ${DIST}/Lexora.db)
    message(FATAL_ERROR "cannot create Lexora.db from library/schema.sql")
  endif()
  set(sample ${BIN}/samples/90001)
  set(meta ${SRC}/tools/lxbpack/samples/chunjiang/book.meta)
  file(COPY ${sample} DESTINATION ${DIST}/books)
  file(STRINGS ${meta} lines ENCODING UTF-8)
  foreach(key title author publisher)
    set(${key} "")
    foreach(line ${lines})
      if(line MATCHES "^${key}=(.*)$")
        string(REPLACE "'" "''" ${key} "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  # The page total the reader counts (the cover included) is the one the book's own
  # description gives; counting the source pages left the cover out.
  file(READ ${sample}/swfbook.xml description)
  set(pageCount 0)
  if(description MATCHES "pagenum=\"([0-9]+)\"")
    set(pageCount ${CMAKE_MATCH_1})
  endif()
  file(SIZE ${sample}/90001.lxb bytes)
  math(EXPR kib "(${bytes} + 1023) / 1024")
  string(TIMESTAMP now "%Y%m%d%H%M%S")
  file(WRITE ${BIN}/sample-book.sql
    "insert into book values (1000, 'books/90001/90001.lxb', '${title}', '${author}', '${publisher}', ${kib}, 0, "
    "${pageCount}, '${now}', '', 'lxb', 0, 0, 0, 0, 'NULL', 90001, '');\n")
  execute_process(COMMAND ${SQLITE3} ${DIST}/Lexora.db INPUT_FILE ${BIN}/sample-book.sql RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(WARNING "the sample book could not be registered")
  endif()
endif()
