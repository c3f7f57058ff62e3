# One static library per component folder, one GoogleTest executable per test folder.
#
#   corvane_library(corvane_base DIRS base base/log DEPS ...)   sources: src/<DIR>/*.cpp, *.c
#   corvane_tests(base DEPS corvane_base ...)         sources: tests/<DIR>/*.cpp -> corvane_<name>_tests
#
# Sources are globbed so that a new file needs no edit here.
function(corvane_library name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS;PRIVATE_DEPS;EXTRA_SOURCES" ${ARGN})
  set(srcs ${A_EXTRA_SOURCES})
  foreach(d IN LISTS A_DIRS)
    file(GLOB more CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${d}/*.cpp ${PROJECT_SOURCE_DIR}/src/${d}/*.c)
    list(APPEND srcs ${more})
  endforeach()
  if(NOT srcs)
    # A component whose first files are not written yet still links.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

set(CORVANE_TEST_TIMEOUT 300 CACHE STRING "Per-test CTest timeout in seconds")

function(corvane_tests dir)
  cmake_parse_arguments(A "" "NAME;TIMEOUT;LABELS" "DEPS" ${ARGN})
  if(NOT A_NAME)
    string(REPLACE "/" "_" A_NAME ${dir})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT ${CORVANE_TEST_TIMEOUT})
  endif()
  set(exe corvane_${A_NAME}_tests)
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${exe} ${srcs})
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${exe} PRIVATE ${A_DEPS} corvane_testkit GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${exe}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS "${A_LABELS}")
endfunction()

function(corvane_bench name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} ${PROJECT_SOURCE_DIR}/bench/${name}.cpp)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY CORVANE_BENCHES bench_${name})
endfunction()
