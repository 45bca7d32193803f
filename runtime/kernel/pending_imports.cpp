// Imports whose own implementations have not landed answer as not implemented.
#include "runtime/cpu/core/imports.h"

#define TG_PENDING_IMPORT(name) TG_IMPORT_NOT_IMPLEMENTED(name)
#include "runtime/kernel/pending_imports.inc"
#undef TG_PENDING_IMPORT
