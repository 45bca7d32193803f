// The title data that the host's hooks read, put into test guest memory as the stand-in
// image carries it.
#pragma once

#include <cstdint>

void WriteStandinHookData(uint8_t* base);
