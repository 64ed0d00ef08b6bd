# CMAKE_TOOLCHAIN_FILE of the manylinux wheels (scripts/build-wheels.sh): only the compilers
# change; every compile flag still comes from CMakeLists.txt.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/c++)

# Two pieces of GCC's runtime that zig's does not replace well in a Python module:
# - libgcc.a for __cpu_model, which __builtin_cpu_supports (engine/kernels.hpp) reads and
#   clang expects from the compiler's static runtime; zig's runtime does not define it.
#   Its symbols are hidden and call nothing in glibc.
# - the shared unwinder libgcc_s.so.1 (allowed by every manylinux policy), named before
#   zig's static LLVM libunwind so that the modules' _Unwind_* calls bind to it. When the
#   interpreter ends a thread at exit, glibc unwinds it with libgcc_s; a module personality
#   routine that read that unwinder's frames through its own libunwind would crash.
execute_process(COMMAND gcc -print-libgcc-file-name
                OUTPUT_VARIABLE _pelmora_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gcc -print-file-name=libgcc_s.so.1
                OUTPUT_VARIABLE _pelmora_libgcc_s OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
# For the modules only: linking an executable (CMake's checks) against this machine's
# libgcc_s would need its newer glibc.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_pelmora_libgcc} ${_pelmora_libgcc_s}")
