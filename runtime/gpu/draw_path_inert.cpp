// The draw path's answers for the duties it does not have yet.
#include "runtime/gpu/draw_path.h"

void DrawPath_StreamCensusFrame() {}
void DrawPath_ReuseCensusFrame() {}
void DrawPath_StoreEmptied() {}
