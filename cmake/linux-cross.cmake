# Shared by the Linux cross toolchain files: each sets FIELDSPLIT_TRIPLE and
# FIELDSPLIT_QEMU first. Debian's cross compilers keep the target's libraries
# under /usr/<triple>; qemu-user runs the target's programs on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${FIELDSPLIT_TRIPLE}-g++)
set(CMAKE_STRIP ${FIELDSPLIT_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/${FIELDSPLIT_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${FIELDSPLIT_QEMU} -L /usr/${FIELDSPLIT_TRIPLE})
