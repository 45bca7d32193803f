// The cache tables' reservation while the draw path does not use them yet.
#include "runtime/gpu/caches.h"

void ReserveCacheTables() {}
