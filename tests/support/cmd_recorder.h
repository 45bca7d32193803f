// Recorders in the renderer's device command table: every call the draw path makes through
// it is kept with its arguments, in order, and optionally passed on to the driver's entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RecordedCmd {
  std::string name;            // "vkCmdDrawIndexed"
  std::vector<uint64_t> args;  // the scalar arguments after the command buffer, in order
  std::vector<uint64_t> list;  // buffers, offsets, sets or the viewport/scissor words
  std::vector<uint8_t> bytes;  // push-constant or blend-constant bytes
  uint64_t cb = 0;             // the command buffer it was recorded into
  // "vkCmdDrawIndexed(12,1,0,10,0)": the name and the scalar arguments.
  std::string Text() const;
};

// Puts the recorders in all 13 entries; with `forward` each call also goes to the entry that
// was there before. Uninstall puts the previous entries back.
void CmdRecorder_Install(bool forward = false);
void CmdRecorder_Uninstall();
std::vector<RecordedCmd>& CmdRecorder_Calls();
void CmdRecorder_Clear();
// The calls' texts in order.
std::vector<std::string> CmdRecorder_Texts();
// The calls recorded into one command buffer, in order (the list is safe to fill from several
// threads; read it when they are done).
std::vector<RecordedCmd> CmdRecorder_ForBuffer(uint64_t cb);
// The parallel recorder's own device calls (pools, buffers, begin and end, rendering, clears)
// as recorders with fake handles: pools, buffers and begin/end are kept too. `fail` 1 fails
// every command-pool creation, 2 every command-buffer allocation.
void CmdRecorder_InstallParRecDevice(int fail = 0);
// The calls of one name.
std::vector<RecordedCmd> CmdRecorder_Named(const std::string& name);
