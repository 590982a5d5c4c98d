# clang 16 with LLVM's own C++ library (libc++) instead of GCC's: a second
# compiler and a second standard library, so that the code keeps to what the
# language promises rather than what one implementation happens to do.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
