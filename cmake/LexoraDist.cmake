# Assembles the portable installation in build/dist: the program, its launcher
# `lexora` (which scripts/run starts), its configuration, movies and resources, and
# Lexora.db made from the shipped schema.
set(DIST_DIR ${PROJECT_BINARY_DIR}/dist)
find_program(SQLITE3_CLI sqlite3 REQUIRED)
find_program(CONVERT_CLI convert)

add_custom_target(dist ALL
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR} -DDIST=${DIST_DIR} -DBIN=${PROJECT_BINARY_DIR}
          -DSQLITE3=${SQLITE3_CLI} -DCONVERT=${CONVERT_CLI} -DEXE=$<TARGET_FILE:Lexora>
          -P ${PROJECT_SOURCE_DIR}/cmake/AssembleDist.cmake
  DEPENDS Lexora
  COMMENT "Assembling build/dist"
  VERBATIM)
add_dependencies(dist Lang langdump lxbpack lxb_samples demo-store demo_store_books demo_store_data Refrex demo_update)
# The two run-time loaded libraries come with the gtk backend.
if(ENABLE_GTK)
  add_dependencies(dist Sidlet lexora_docviewer lexora-render)
endif()
