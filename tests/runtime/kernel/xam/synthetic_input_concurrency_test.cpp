/*
 * Two threads step one script through one shared SyntheticState, and what both saw is merged and
 * checked as a whole. Which thread gets a given key or packet number is left open; only the
 * combined result is fixed. Each thread records into its own Seen, so the test itself shares
 * nothing but the script and the state.
 */
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/xam/synthetic_input.h"

// Two guest threads polling one script: each debug key fires once in all, and every change
// gets a packet number of its own with none lost.
TEST(SyntheticInputConcurrency, TwoPollersShareKeysAndPacketNumbers) {
  for (int round = 0; round < 20; ++round) {
    SyntheticScript script;
    script.startMs = 1;
    script.pressMs = 10;
    std::string log;
    script.Build("F2,A,F3,LSUP,F4,B,F7,X,F8,NONE,F9", log);
    SyntheticState state;
    struct Seen {
      std::vector<int32_t> edges;
      std::vector<uint32_t> packets;
    } seen[2];
    auto poll = [&](Seen& out) {
      // Eleven entries of 10 ms from 1 ms end at 111 ms, so 400 polls run well past the script.
      for (int64_t ms = 0; ms < 400; ++ms) {
        SyntheticStep s = SyntheticInput_Step(script, state, ms, {});
        if (s.hostEdge) out.edges.push_back(s.hostEdge);
        if (s.changed) out.packets.push_back(s.pad.packet);
      }
    };
    std::thread a(poll, std::ref(seen[0]));
    std::thread b(poll, std::ref(seen[1]));
    a.join();
    b.join();
    std::map<int32_t, int> fired;
    std::vector<uint32_t> packets;
    for (const Seen& s : seen) {
      for (int32_t e : s.edges) ++fired[e];
      packets.insert(packets.end(), s.packets.begin(), s.packets.end());
    }
    EXPECT_EQ(fired, (std::map<int32_t, int>{{2, 1}, {3, 1}, {4, 1}, {7, 1}, {8, 1}, {9, 1}}));
    std::sort(packets.begin(), packets.end());
    ASSERT_FALSE(packets.empty());
    // Packet numbers start at 1 and the first change takes 2, so the sorted list must read 2, 3, 4
    // with no gap or repeat.
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i], uint32_t(i + 2));
    EXPECT_EQ(state.packet.load(), uint32_t(packets.size() + 1));
  }
}
