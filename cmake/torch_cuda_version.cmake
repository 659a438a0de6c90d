# The CUDA release of the PyTorch that _gpu_torch is built against, against
# the toolkit of the cuda target. Both modules share one process, and
# PyTorch loads the runtime of its release:
#   another major release   error: two runtimes whose streams and memory
#                           cannot be mixed
#   another minor release   warning: one runtime is loaded for both, whichever
#                           comes first, with minor-version compatibility only
#   no CUDA (a CPU build)   error: _gpu_torch on cuda works on CUDA tensors
# Both versions are named in the message.
function(velmora_compare_torch_cuda torch_cuda toolkit verdict_out message_out)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" toolkit_mm "${toolkit}")
  set(toolkit_major ${CMAKE_MATCH_1})
  set(toolkit_minor ${CMAKE_MATCH_2})
  set(verdict "ok")
  set(text "")
  if(NOT torch_cuda MATCHES "^([0-9]+)\\.([0-9]+)")
    set(verdict "error")
    set(text "PyTorch has no CUDA (torch.version.cuda is '${torch_cuda}'), but the cuda target's toolkit is "
             "CUDA ${toolkit_mm}: install a CUDA build of PyTorch for that release (requirements-torch.txt), "
             "or build with -DVELMORA_BUILD_TORCH=OFF")
  elseif(NOT CMAKE_MATCH_1 EQUAL toolkit_major)
    set(verdict "error")
    set(text "PyTorch is built with CUDA ${torch_cuda}, the cuda target with CUDA ${toolkit_mm}: the two major "
             "releases cannot share a process: use a PyTorch of CUDA ${toolkit_major} (requirements-torch.txt)")
  elseif(NOT CMAKE_MATCH_2 EQUAL toolkit_minor)
    set(verdict "warning")
    set(text "PyTorch is built with CUDA ${torch_cuda}, the cuda target with CUDA ${toolkit_mm}: one runtime "
             "will serve both, and the same release is what is tested (requirements-torch.txt)")
  endif()
  string(JOIN "" text ${text})
  set(${verdict_out} "${verdict}" PARENT_SCOPE)
  set(${message_out} "${text}" PARENT_SCOPE)
endfunction()

# Run as a script (tests/python/test_build_config.py): prints the verdict and
# the message for TORCH_CUDA and TOOLKIT.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velmora_compare_torch_cuda("${TORCH_CUDA}" "${TOOLKIT}" verdict text)
  message("VERDICT=${verdict}")
  message("MESSAGE=${text}")
endif()
