# Cross-compiles for arm64 Linux with Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FIELDSPLIT_TRIPLE aarch64-linux-gnu)
set(FIELDSPLIT_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
