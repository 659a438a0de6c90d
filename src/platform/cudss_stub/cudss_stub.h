// Introspection of the cuDSS stand-in for tests: how many objects of each
// kind have been created and not yet destroyed (across all threads).
#pragma once

namespace velmora::cudss_stub {
int live_handle_count();
int live_config_count();
int live_data_count();
int live_matrix_count();
}  // namespace velmora::cudss_stub
