// Audio as start-up sees it.
#pragma once

// Allocates the XMA contexts and starts the decode thread; start-up ignores the result.
bool Audio_Init();
