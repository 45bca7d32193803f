// Guest memory's private pieces for its tests.
#pragma once

#include <cstdint>

#include "generated/ppc_context.h"

// Stores `host` in every dispatch slot of the word addresses [begin, end) of the code range,
// with the read-only table opened for writing once (slot by slot it would be opened for each).
void Memory_FillFunctionsForTest(uint32_t begin, uint32_t end, PPCFunc* host);
