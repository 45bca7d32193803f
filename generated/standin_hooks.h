// Where the stand-in's hand-written hook bodies keep their record, so that scenes and
// tests can read what the title's functions were asked to do.
#pragma once

#include <cstdint>

namespace standin_hooks {
// The record block in .data, 0x82B3E000..0x82B3EFFF.
constexpr uint32_t kRecord = 0x82B3E000;
// The screen transitions: a count word, then up to kTransitionCap entries of
// {r3 manager, r4 screen hash, r5, lr}, each a big-endian word.
constexpr uint32_t kTransitionCount = kRecord;
constexpr uint32_t kTransitions = kRecord + 4;
constexpr uint32_t kTransitionCap = 64;
constexpr uint32_t kTransitionSize = 16;
// 1 once the configuration load ran.
constexpr uint32_t kConfigLoaded = kRecord + 0x800;
// Calls of the property registration.
constexpr uint32_t kPropertyCalls = kRecord + 0x804;
// What the action callback of the stand-in's debug menu (0x829BCF00) was last called with.
constexpr uint32_t kMenuActionValue = kRecord + 0x808;
// Calls of that callback.
constexpr uint32_t kMenuActionCalls = kRecord + 0x80C;
// The stand-in menu's nodes and their data, laid out by its build (standin_hooks_diag.cpp):
// six nodes of 0x30 bytes, then the values they point at and their texts.
constexpr uint32_t kMenuNodes = kRecord + 0x900;
constexpr uint32_t kMenuNodeSize = 0x30;
constexpr uint32_t kMenuData = kRecord + 0xA40;
constexpr uint32_t kMenuBool = kMenuData;            // byte
constexpr uint32_t kMenuInt = kMenuData + 0x04;      // word
constexpr uint32_t kMenuIndex = kMenuData + 0x08;    // word
constexpr uint32_t kMenuOptions = kMenuData + 0x0C;  // three words
constexpr uint32_t kMenuTexts = kMenuData + 0x20;
// Builds done, and the generation written into the labels (a second build relabels).
constexpr uint32_t kMenuBuilds = kRecord + 0x810;
// The widget CreateWidget hands out.
constexpr uint32_t kMadeWidget = kRecord + 0xC00;
constexpr uint32_t kMenuVtable = 0x8206CBEC;
// Where the scenes keep the menu object and another object torn down beside it.
constexpr uint32_t kMenuObject = kRecord + 0x880;
constexpr uint32_t kOtherObject = kRecord + 0x8C0;
constexpr uint32_t kMenuActionCallback = 0x829BCF00;

// The engine tweaks' records, kRecord + 0xA00 .. + 0xAFF, each a big-endian word:
// the first eight words of the physics pool record and four of the job queue record as
// the creation bodies received them;
constexpr uint32_t kPoolSeen = kRecord + 0xA00;
constexpr uint32_t kQueueSeen = kRecord + 0xA20;
// the three shader pool words (at 0x82A00D34, 0x82A00D2C, 0x82A00D24) as the pool set-up
// read them;
constexpr uint32_t kShaderPoolsSeen = kRecord + 0xA30;
// the software texture heap size its query returns (set by scenes and tests);
constexpr uint32_t kTextureHeapSize = kRecord + 0xA3C;
// the size the heap-block allocation was asked for, and the size above which it fails
// (0: none);
constexpr uint32_t kBlockSeen = kRecord + 0xA40;
constexpr uint32_t kBlockLimit = kRecord + 0xA44;
// the size the heap creation was asked for;
constexpr uint32_t kHeapSeen = kRecord + 0xA48;
// the distance (a float) both switch-distance getters return in f1;
constexpr uint32_t kWorldDistance = kRecord + 0xA4C;
// the rumble ticks that ran, and the calls of the motor setter and of stop-all;
constexpr uint32_t kRumbleTicks = kRecord + 0xA50;
constexpr uint32_t kMotorCalls = kRecord + 0xA54;
constexpr uint32_t kStopCalls = kRecord + 0xA58;
// the variant name as the classification saw it (up to 63 characters and a NUL).
constexpr uint32_t kNameSeen = kRecord + 0xAC0;
// The title's crowd scale table (title data): one float per group, 1.0 each.
constexpr uint32_t kCrowdScales = 0x82B3DFF0;
constexpr uint32_t kCrowdGroups = 4;

// The ring-space wait's device object: the fence word's address and the write pointer.
constexpr uint32_t kDeviceFenceWordAt = 0x2A90;
constexpr uint32_t kDeviceWriteAt = 0x2A9C;

// The title's string hash of `n` bytes: 32-bit FNV-1a.
constexpr uint32_t Fnv1a(const char* text, uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ uint8_t(text[i])) * 16777619u;
  return h;
}
}  // namespace standin_hooks
