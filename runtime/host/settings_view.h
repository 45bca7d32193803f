// The settings the core reads: the language the title is told and the values the
// --diag report prints. Until the settings store lands, settings_view_fallback.cpp
// answers with the store's defaults.
#pragma once

#include <cstdint>

int Settings_EffectiveLanguage();
int Settings_DisplayMode();
void Settings_InternalRes(uint32_t& width, uint32_t& height);
bool Settings_VSync();
int Settings_FpsCap();
