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
// The calls of one name.
std::vector<RecordedCmd> CmdRecorder_Named(const std::string& name);
