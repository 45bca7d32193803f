// The title's input-command tables in the guest memory of a test, with port 0's rows,
// a controller object and a key-binding root of the test's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

struct KbmTitle {
  static constexpr uint32_t kRowBytes = 24;
  uint8_t* base;
  uint32_t rows;
  uint32_t controller;

  // Writes the tables afresh, clears the rows and the controller (not published), removes
  // the root's kbmap.txt and resets the feature to its first poll.
  KbmTitle();
  // Publishes `count` rows; the first `bound` hold a title binding in slot 1.
  void LayOut(uint32_t count, uint32_t bound);
  void Row(uint32_t command, uint32_t s1, uint32_t m1, uint32_t s2, uint32_t m2, uint32_t comb);
  uint32_t Field(uint32_t command, uint32_t offset) const;
  void Poll(int times = 1);
  // Verifies, lays out 200 bound rows and polls until the splice ran.
  void GoLive();
  void WriteMap(const std::string& text);
  static const std::filesystem::path& Root();
};
