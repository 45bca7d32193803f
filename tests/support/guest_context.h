// A guest context for host test threads: its own guest stack and r13, made current.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "generated/ppc_context.h"

class TestGuestContext {
 public:
  // Builds the context on the calling thread: a 64 KiB guest stack from the user heap,
  // r13 = `r13` (a unique non-zero value per thread), g_ppcContext set.
  explicit TestGuestContext(uint32_t r13);
  ~TestGuestContext();
  TestGuestContext(const TestGuestContext&) = delete;
  TestGuestContext& operator=(const TestGuestContext&) = delete;

  // Calls an import or translated function with r3.. = args; returns the low word of r3.
  uint32_t Call(PPCFunc* fn, std::initializer_list<uint32_t> args);

  PPCContext ctx{};
  uint8_t* base;

 private:
  void* stack_;
};

// Zeroed scratch guest memory from the user heap; its guest address.
uint32_t TestGuestAlloc(uint32_t size);
