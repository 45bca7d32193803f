// Test support of the settings store.
#pragma once

// The record back at its defaults, no file path, no pending mode, panel hidden.
void Settings_ResetForTest();
