/*
 * Takes the game icon through two attempts on one hidden window: first with no tile file in the
 * game directory, then with a freshly written 3x2 PNG. The empty result of the first attempt must
 * not be kept, while the tile loaded by the second must outlive its file.
 */
#include <filesystem>
#include <string>

#include <SDL.h>
#include <gtest/gtest.h>

#include "runtime/host/host.h"
#include "runtime/host/png_icon_internal.h"
#include "tests/support/png_fixture.h"

namespace {
TEST(GameIcon, MissingTileIsRetriedAndThenApplied) {
  const std::filesystem::path dir = HostPaths::Game();
  const std::filesystem::path file = dir / "X_IMAGEID_GAME.PNG";
  std::filesystem::remove(file);

  // Has to be set before the video subsystem starts, since SDL chooses its driver there.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("icon", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();

  ApplyGameIcon(window);  // nothing to apply: the default icon stays
  EXPECT_TRUE(PngIcon::GameTile().pixels.empty());

  PngFixture f;
  f.width = 3;
  f.height = 2;
  f.colour = 6;
  // Six pixels of four bytes, 3 * 2 * 4 = 24, in the order the decoded tile is compared with.
  f.samples = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
               13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(PngFixture_Write(file.string(), PngFixture_Build(f)));

  ::testing::internal::CaptureStderr();
  ApplyGameIcon(window);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[icon] window icon: " + file.string() + " (3x2)"), std::string::npos) << err;
  EXPECT_EQ(PngIcon::GameTile().pixels, f.samples);

  // Loaded once: a later window takes the kept tile without reading the file again.
  std::filesystem::remove(file);
  EXPECT_EQ(PngIcon::GameTile().width, 3u);
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
}  // namespace
