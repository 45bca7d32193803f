// The player's PC settings ("tg_settings.txt"), the settings panel's shared state and the
// interface text table. Every accessor may be called from any thread.
#pragma once

#include <filesystem>

enum RvDisplayMode : int {
  RV_DISPLAY_WINDOWED = 0,
  RV_DISPLAY_BORDERLESS = 1,  // fullscreen at the desktop resolution
  RV_DISPLAY_FULLSCREEN = 2,  // exclusive fullscreen
};

// Getters: the current value, never outside its range.
RvDisplayMode Settings_DisplayMode();
unsigned Settings_RenderScale();
bool Settings_VSync();
int Settings_ShadowTier();
int Settings_Msaa();
int Settings_FpsCap();
int Settings_Fov();
int Settings_MouseSens();
int Settings_Language();
int Settings_CrowdLodX10();
int Settings_ShadowBiasX100();
int Settings_Aspect();
void Settings_InternalRes(unsigned& width, unsigned& height);
// The panel's shadow row: rt_shadows + 2 when ray-traced shadows are on, else shadow_tier.
int Settings_ShadowRow();

// Setters: validate, store and rewrite the settings file; a refused value changes nothing.
void Settings_SetDisplayMode(RvDisplayMode mode);
void Settings_SetInternalRes(unsigned width, unsigned height);
void Settings_SetVSync(bool on);
void Settings_SetShadowTier(int tier);
void Settings_SetMsaa(int samples);
void Settings_SetFpsCap(int cap);
void Settings_SetFov(int degrees);
void Settings_SetMouseSens(int sens);
void Settings_SetLanguage(int language);
void Settings_SetCrowdLodX10(int lod);
void Settings_SetShadowBiasX100(int bias);
void Settings_SetRenderScale(unsigned scale);
void Settings_SetAspect(int aspect);
void Settings_SetShadowRow(int row);

// Remembers the file and reads it over the values in memory.
void Settings_Load(const std::filesystem::path& path);
// Rewrites the file from the values in memory (nothing happens before a load).
void Settings_Save();
// Height 720..2880, even width 1280..6880, at least 16:10.
bool Settings_ValidInternalRes(unsigned width, unsigned height);

// The display mode posted by the last SetDisplayMode, taken once; -1 when none.
int Settings_ConsumePendingDisplayMode();

// The settings panel: not persisted, read and written without the lock.
bool Settings_OverlayVisible();
void Settings_SetOverlayVisible(bool visible);
int Settings_OverlaySelection();
void Settings_SetOverlaySelection(int row);
void Settings_PendingInternalRes(unsigned& width, unsigned& height);
void Settings_SetPendingInternalRes(unsigned width, unsigned height);

// The language the game is told: TG_LANGUAGE (1..8) or the stored language, fixed at the
// first call.
int Settings_EffectiveLanguage();

// Row n (0..51) of the interface text table in the stored language's column; "?" otherwise.
using UiStr = int;
constexpr int kUiTextRows = 52;
const char* UiText(UiStr row);
// The language of the column UiText uses: 4, 5 or 6, else 1 (English).
int UiTextLanguage();

// Test support: the record back at its defaults, no file path, no pending mode, panel hidden.
void Settings_ResetForTest();
