// What the file and content imports share: checked pointer arguments and a reference held
// on the object behind a handle for the length of one import.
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

// The live object of class T behind a handle, with a reference held until this goes, so
// that a close on another thread never frees what the import is using.
template <typename T>
class HeldObject {
 public:
  explicit HeldObject(uint32_t handle) : handle_(handle) {
    if (!IsKernelHandleValue(handle) || !ReferenceKernelObject(handle)) return;
    object_ = LookupKernelObject<T>(handle);
    if (object_ == nullptr) DestroyKernelObject(handle);
  }
  ~HeldObject() {
    if (object_ != nullptr) DestroyKernelObject(handle_);
  }
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
  T* get() const { return object_; }

 private:
  uint32_t handle_;
  T* object_ = nullptr;
};
