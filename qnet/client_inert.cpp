// Passes of the worker whose services are not built yet. Each answers with the wait its
// caller expects, so the worker loop keeps its pace.
#include "qnet/client_impl.h"

namespace qnet {}  // namespace qnet
