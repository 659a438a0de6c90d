# Prints the device code a cuda build makes for a mode of VELMORA_CUDA_ARCHS
# (-DMODE=...; without it, the default a user's build gets).
#   cmake [-DMODE=ci] -P tests/cmake/print_cuda_architectures.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/cuda_architectures.cmake)
if(NOT DEFINED MODE)
  set(MODE "${VELMORA_DEFAULT_CUDA_ARCHS}")
endif()
velmora_cuda_architectures("${MODE}" archs)
message(STATUS "VELMORA_CUDA_ARCHITECTURES=${archs}")
