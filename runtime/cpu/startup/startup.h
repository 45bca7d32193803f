// The process entry: argument pre-pass, tool modes and the title's start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "generated/ppc_context.h"

// The whole program; returns the exit code.
int TgMain(int argc, char** argv);

// Reads a whole file; prints "runtime: cannot open %s" and exits with 1 when it cannot.
std::vector<uint8_t> LoadFile(const char* path);

// Removes every "--debug-menu", setting TG_DEBUG_MENU and noting it in `report`.
std::vector<char*> StripDebugMenuArgs(int argc, char** argv, std::string& report);

// One line of "tg_defaults.env": true with the name and value when it is usable.
bool ParseDefaultsLine(std::string_view line, std::string& name, std::string& value);
// Sets every unset variable the file names; prints a line for each.
// Sets what the file names and the environment leaves unset; the lines that say so are
// returned, to be printed once the log runs (the file may decide where the log goes).
std::string ApplyDefaultsFile(const std::filesystem::path& file);

// The TG_PEEK line: `count` big-endian guest words from `address` (at most kPeekMaxWords).
inline constexpr unsigned long kPeekMaxWords = 256;
std::string PeekLine(const uint8_t* base, uint32_t address, unsigned long count);

// Checks a function mapping table; prints the report and returns the exit code.
int SmokeCheckMappings(const PPCFuncMapping* table);

// Tool modes; each returns the process exit code.
int ToolMode_Smoke();
int ToolMode_ShaderCacheStatus(const std::filesystem::path& cacheDir);
int ToolMode_Diag();

// Receives SIGINT and SIGTERM and ends the process through the orderly exit path.
void InstallExitSignalHandlers();
