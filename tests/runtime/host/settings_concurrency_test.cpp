#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host/host.h"
#include "runtime/host/settings_internal.h"
#include "tests/support/temp_dir.h"

namespace {
// Setters on several threads against getters on others: a reader only ever sees values
// that some setter stored whole, and the file on disk is always one complete save.
TEST(SettingsConcurrencyTest, ReadersSeeOnlyWholeValidValues) {
  Settings_ResetForTest();
  TempDir dir;
  testing::internal::CaptureStderr();
  Settings_Load(dir / "tg_settings.txt");
  testing::internal::GetCapturedStderr();
  const unsigned res[][2] = {{1920, 1080}, {2560, 1440}, {3440, 1440}, {1280, 800}};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i) {
        const unsigned* r = res[(i + w) % 4];
        Settings_SetInternalRes(r[0], r[1]);
        Settings_SetFpsCap(i % 2 ? 60 : 120);
        Settings_SetMouseSens(i % 12);
        Settings_SetPendingInternalRes(r[0], r[1]);
        Settings_SetOverlaySelection(i % 14);
        Settings_SetDisplayMode(RvDisplayMode(i % 3));
      }
    });
  for (int rd = 0; rd < 3; ++rd)
    threads.emplace_back([&] {
      while (!stop.load()) {
        unsigned width = 0, height = 0;
        Settings_InternalRes(width, height);
        if (!Settings_ValidInternalRes(width, height)) ++bad;
        Settings_PendingInternalRes(width, height);
        if ((width == 0) != (height == 0)) ++bad;
        int sens = Settings_MouseSens();
        if (sens < 1 || sens > 10) ++bad;
        int cap = Settings_FpsCap();
        if (cap != 0 && cap != 60 && cap != 120) ++bad;
        int sel = Settings_OverlaySelection();
        if (sel < 0 || sel > 9) ++bad;
        int mode = Settings_ConsumePendingDisplayMode();
        if (mode < -1 || mode > 2) ++bad;
      }
    });
  for (int w = 0; w < 3; ++w) threads[size_t(w)].join();
  stop = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
  std::string text = ReadWholeFile(dir / "tg_settings.txt");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
  Settings_ResetForTest();
}
}  // namespace
