# Cross-compiles for s390x Linux, a big-endian machine, with Debian's
# g++-s390x-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(FIELDSPLIT_TRIPLE s390x-linux-gnu)
set(FIELDSPLIT_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
