# The test COM server module (OrvComTestServer.so) used by the COM runtime's tests and by
# bench/activation_bench. include() it from tests/unit/com/CMakeLists.txt, before or after the
# test executable is defined: the wiring to test_com and activation_bench runs at the end of the
# top-level directory, once both targets exist.
include_guard(GLOBAL)

add_library(orv_com_testserver MODULE ${CMAKE_CURRENT_LIST_DIR}/testserver/TestServer.cpp)
target_include_directories(orv_com_testserver PRIVATE ${CMAKE_CURRENT_LIST_DIR}/testserver)
# Linked dynamically, never statically: one runtime per process.
target_link_libraries(orv_com_testserver PRIVATE platwin ${CMAKE_DL_LIBS})
set_target_properties(orv_com_testserver PROPERTIES
  PREFIX ""
  OUTPUT_NAME OrvComTestServer
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

set(ORV_COM_TESTSERVER_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/testserver CACHE INTERNAL "")

function(orv_com_testserver_wire)
  foreach(target test_com activation_bench)
    if(TARGET ${target})
      add_dependencies(${target} orv_com_testserver)
      target_include_directories(${target} PRIVATE ${ORV_COM_TESTSERVER_INCLUDE_DIR})
      target_compile_definitions(${target} PRIVATE
        ORV_COM_TESTSERVER_PATH="$<TARGET_FILE:orv_com_testserver>")
    endif()
  endforeach()
  # The runtime's tests also run the regsvr tool.
  if(TARGET test_com AND TARGET regsvr)
    add_dependencies(test_com regsvr)
    target_compile_definitions(test_com PRIVATE ORV_REGSVR_PATH="$<TARGET_FILE:regsvr>")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL orv_com_testserver_wire)
