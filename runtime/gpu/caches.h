// What the renderer's bring-up and frame end ask of the shader, pipeline and texture caches.
#pragma once

#include <cstddef>

// Loads the translated shaders into the shader table; false ends bring-up.
bool LoadShaders();
size_t ShaderTableSize();
void PrewarmPipelines();
// After this, missing pipelines are built in the background.
void MarkBootDone();
bool BootDone();
// Reserves the six flat caches to their starting capacities.
void ReserveCacheTables();
// Finished background pipelines become usable (nothing while no worker builds them).
void PipelineJitDrain();
// TG_VK_SYNC_PIPELINE unset: pipelines are built in the background.
bool PipelineJitAsyncOn();
// Submits the batched texture uploads ahead of the frame's submit.
void FlushTextureUploads();
