// The caches' answers while no shader is translated and no texture is uploaded.
#include "runtime/gpu/caches.h"

bool LoadShaders() { return true; }
size_t ShaderTableSize() { return 0; }
void ReserveCacheTables() {}
void FlushTextureUploads() {}
