// What the file and content imports share: checked pointer arguments (and, through the
// kernel objects' header, HeldObject for the object behind a handle).
#pragma once

#include <cstdint>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/objects/kernel_objects.h"

// Argument k as a pointer to `bytes` bytes of guest memory; false when a non-zero address
// is refused (the import then answers before any byte moves).
template <typename T>
bool CheckedArg(const GuestArgs& a, int k, uint64_t bytes, T** out) {
  *out = a.U32(k) == 0 ? nullptr : a.Ptr<T>(k, bytes);
  return a.U32(k) == 0 || *out != nullptr;
}
