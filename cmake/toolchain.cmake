# Compiler launcher, linker and the build flavours.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_NOHASHDIR=1 CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

# Static libraries are thin: they name their objects instead of copying them, so a build tree does not
# hold every object twice (the libraries never leave the tree).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

add_compile_options(-Wall -Wextra -fdiagnostics-color=always)

if(CORVANE_SANITIZE)
  add_compile_options(-O0 -g1 -fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS -Werror)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  if(CORVANE_FUZZ)
    # The fuzz build (scripts/run-fuzz): every block of our code reports to afl++'s coverage map through
    # tests/fuzz/afl_trace_pc.c; -O1 keeps ASan's checks while running each input several times faster.
    # Warnings stay errors in the test build only: at -O1 g++ 12 misreads Asio's coroutine frame
    # allocation (-Wmismatched-new-delete).
    add_compile_options(-O1 -fsanitize-coverage=trace-pc -Wno-error)
  endif()
elseif(CORVANE_TSAN)
  add_compile_options(-O1 -g1 -fsanitize=thread -Wno-tsan -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=thread)
endif()

set(CORVANE_OPTIMISED OFF)
if(NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN AND CMAKE_BUILD_TYPE MATCHES "Release|RelWithDebInfo")
  set(CORVANE_OPTIMISED ON)
endif()
