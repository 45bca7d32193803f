// XEX header services are not built yet.
#include "runtime/kernel/xex.h"

uint32_t g_xexHeaderBase = 0;

uint32_t PublishXexHeaders(const uint8_t*, size_t) { return 0; }
void ResolveXexDataImports(const uint8_t*) {}
uint32_t XexHeaderField(uint32_t, uint32_t) { return 0; }
uint32_t XexTitleId() { return 0; }
