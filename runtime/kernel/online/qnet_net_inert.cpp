// The network self-test is not built yet: nothing to check at start.
#include "runtime/kernel/online/online_internal.h"

void QnetNet_SelfTest() {}
