# Run as a script: cmake -DSIGN=.. -DKEY=.. -DSRC=.. -DWORK=.. -DOUT=.. -P MakeDemoUpdate.cmake
# The demo update is one step above the installation's version (its last number + 1).
file(STRINGS ${SRC}/conf/version current LIMIT_COUNT 1)
string(REGEX MATCH "^(.*)\\.([0-9]+)$" matched "${current}")
if(NOT matched)
  message(FATAL_ERROR "conf/version does not end in a number: ${current}")
endif()
math(EXPR next "${CMAKE_MATCH_2} + 1")
set(version "${CMAKE_MATCH_1}.${next}")
file(MAKE_DIRECTORY ${WORK}/conf ${WORK}/res)
file(WRITE ${WORK}/conf/version "${version}\n")
file(READ ${SRC}/res/error.html page)
file(WRITE ${WORK}/res/error.html "${page}<!-- version ${version} -->\n")
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${SIGN} make-update ${KEY} ${version} ${OUT} update-${version}.zip
                        conf/version=${WORK}/conf/version res/error.html=${WORK}/res/error.html
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the demo update could not be made")
endif()
