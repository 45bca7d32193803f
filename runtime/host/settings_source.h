// Where a setting's value came from, for the lines that name it.
#pragma once

// Whether the loaded tg_settings.txt had a line for `key` (false without a file: the default).
bool Settings_FileGave(const char* key);
