# Cross build for Windows with Debian's MinGW-w64: the -posix compilers, whose thread model
# GoogleTest needs, and static linking, so that the .exe needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
# CMAKE_SYSTEM_PROCESSOR is set by the file that includes this one.
set(MIVREL_MINGW_PREFIX ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${MIVREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIVREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MIVREL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MIVREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
