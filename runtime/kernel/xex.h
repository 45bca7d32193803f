// The executable's headers and data imports as the title and the host see them, and
// the minting of callable addresses for XAM exports the title resolves at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generated/ppc_context.h"

// Guest address of the published header copy (the title's module handle); 0 until
// published.
extern uint32_t g_xexHeaderBase;
// Guest address of the title's KeTimeStampBundle variable; 0 until bound.
extern uint32_t g_keTimeStampBundle;

inline constexpr uint32_t kXamModuleHandle = 0x30002000u;

// Copies the file's headers into the user heap; their guest address, or 0.
uint32_t PublishXexHeaders(const uint8_t* file, size_t fileSize);
// Fills the import address table's data slots in guest memory: function slots get their
// thunk's address, kernel variables a block with their initial contents. Needs the
// image copied and the headers published.
void ResolveXexDataImports(const uint8_t* file, size_t fileSize);
// The guest address of an optional header's data in a header copy (0 = the published
// one), or 0.
uint32_t XexHeaderField(uint32_t header, uint32_t key);
// The title id of the published headers; 0 when there is none.
uint32_t XexTitleId();
// A named resource of the published headers.
bool XexFindResource(const char* name, uint32_t& address, uint32_t& size);

// The body of a minted slot without an implementation: logs and fails.
void MintedExportStub(PPCContext& ctx, uint8_t* base);
// Forgets the mint region and the minted ordinals (tests only; never while the title runs).
void XexMintResetForTests();
