// Module entry of quorlin._ext_cuda.  The quorlin_cuda operators register
// themselves from their own source files when the library loads.
#include "common/module_entry.h"

QUORLIN_DEFINE_EMPTY_MODULE(_ext_cuda)
