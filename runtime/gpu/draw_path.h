// What the renderer core asks of the draw path. The draw path is not built yet: it records
// nothing and runs no worker pool.
#pragma once

#include <cstdint>

// TG_VK_NO_DRIVER_RECORD: the draw path skips the record calls; read once.
bool NoDriverRecord();
// Guard-pool worker threads; 0 means the pool is off.
uint32_t GuardPoolWorkers();
