# Device code of the cuda target.
#
#   release  every architecture the README names: 7.5, 8.0, 8.6, 8.9, 9.0,
#            10.0, 10.3 and 12.0 as machine code, plus PTX of 12.0, which the
#            driver compiles for a newer GPU when it meets one, and PTX of
#            7.5, which every GPU from 7.5 on can compile: a GPU that neither
#            runs one of the listed machine codes nor is as new as 12.0
#            (11.0, say) still finds code. The default: a user's
#            `pip install` must run on every GPU the README promises.
#   ci       one architecture (8.0), to keep CI's compile-and-link check fast;
#            `make build-cuda` asks for it unless VELMORA_CUDA_ARCHS says
#            otherwise.
#   other    a CMake list, used as it is (e.g. "86-real;86-virtual").
set(VELMORA_DEFAULT_CUDA_ARCHS "release")

function(velmora_cuda_architectures mode out)
  if(mode STREQUAL "ci")
    set(archs 80)
  elseif(mode STREQUAL "release")
    set(archs 75-real 75-virtual 80-real 86-real 89-real 90-real 100-real 103-real 120-real 120-virtual)
  else()
    set(archs ${mode})
  endif()
  set(${out} ${archs} PARENT_SCOPE)
endfunction()
