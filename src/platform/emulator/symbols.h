// Symbol names for the emulator's reports (symbols.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace velmora::emu::detail {

// Demangled name of the function at `address` ("kernel at 0x..." when the
// module has no symbol for it).
std::string function_name(const void* address);

// Demangled name of the thread-local variable at `tls_offset` in the TLS
// block of the module that holds `code`, with the byte offset into it when
// not 0; empty when unknown.
std::string thread_local_name(const void* code, uintptr_t tls_offset);

}  // namespace velmora::emu::detail
