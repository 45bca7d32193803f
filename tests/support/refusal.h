// Runs code that may refuse and hands back the refusal's text ("" when it did not refuse).
#pragma once

#include <string>

#include "runtime/host/package/overlay_gen_error_internal.h"

template <typename F>
std::string RefusalOf(F&& f) {
  try {
    f();
  } catch (const OverlayGen::GenError& e) {
    return e.what();
  }
  return "";
}
