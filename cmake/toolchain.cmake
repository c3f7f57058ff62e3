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

add_compile_options(-Wall -Wextra -fdiagnostics-color=always)

if(CORVANE_SANITIZE)
  add_compile_options(-O0 -g1 -fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS -Werror)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(CORVANE_TSAN)
  add_compile_options(-O1 -g1 -fsanitize=thread -Wno-tsan -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=thread)
endif()

set(CORVANE_OPTIMISED OFF)
if(NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN AND CMAKE_BUILD_TYPE MATCHES "Release|RelWithDebInfo")
  set(CORVANE_OPTIMISED ON)
endif()
