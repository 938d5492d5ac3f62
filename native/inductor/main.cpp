// Module entry of quorlin._ext_inductor.  The quorlin_inductor operators
// register themselves from their own source files when the library loads.
#include "common/module_entry.h"

QUORLIN_DEFINE_EMPTY_MODULE(_ext_inductor)
