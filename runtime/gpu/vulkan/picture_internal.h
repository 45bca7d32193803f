// Picture instruments over the read-back present's RGBA pixels: the PPM writer, the frame
// statistics figures and the content class.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace picture {

// Binary PPM ("P6\n%u %u\n255\n", then R, G, B per pixel) from RGBA rows.
std::vector<uint8_t> EncodePpm(const uint8_t* rgba, uint32_t width, uint32_t height);
// Writes the picture; false when the file cannot be written.
bool WritePpm(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height);

struct Figures {
  double coveragePct = 0, meanLuma = 0;
  uint64_t distinct = 0, hash = 0;
};
// The reusable 2^24-bit set behind the distinct-colour count. Measure leaves it clear again by
// clearing only the words the image set (all of it past a quarter of them), so a picture of
// few colours does not pay for clearing 2 MiB.
struct ColourSet {
  std::vector<uint64_t> bits;     // empty until first used
  std::vector<uint32_t> touched;  // the words the image being measured made non-zero
};
// Coverage, mean luma, distinct 24-bit colours and FNV-1a 64 over 24-bit values of `bytes`,
// in one pass over the pixels.
Figures Measure(const uint8_t* rgba, size_t bytes, ColourSet& colours);

enum class Content { Black, OneColour, Content };
Content Classify(const uint8_t* rgba, size_t pixels);
const char* ContentCounterName(Content c);

// The frame end's picture steps for one read-back frame.
struct Frame {
  const uint8_t* pixels = nullptr;  // null when the slot was not read back
  uint32_t width = 0, height = 0;
  uint64_t frame = 0, draws = 0, verts = 0, drawHash = 0, cameraHash = 0;
};
void AfterPresent(const Frame& f);
// Whether the frame being recorded must be read back for an armed F8 burst or F9 capture.
bool ReadbackArmed(uint64_t frame);
// The frame end's steps that run whether or not a picture was read back: the F8 key, the
// exposure trace, the capture control and the snapshot dumps.
void FrameEnd(uint64_t frame, uint64_t draws);

// Black and dark detection over every 16th pixel.
struct Sample {
  double litPct = 0, meanLuma = 0;
};
Sample SamplePicture(const uint8_t* rgba, size_t bytes);
struct DetectorConfig {
  bool black = false, dark = false;
  double blackFloor = 0.5, blackLit = 20;
  int blackMax = 4;
  double darkFloor = 8, darkLit = 20;
  int darkMax = 3;
  double darkAfterMs = 0;
};
DetectorConfig DetectorConfigFromEnv();
class Detectors {
 public:
  explicit Detectors(const DetectorConfig& c)
      : cfg_(c), blackLeft_(c.blackMax), darkLeft_(c.darkMax) {}
  // True when the frame triggers a snapshot dump.
  bool Check(uint64_t frame, const Sample& s, int64_t nowMs, FILE* out);

 private:
  DetectorConfig cfg_;
  bool seenLit_ = false;
  int budget_ = 0, blackLeft_;
  bool started_ = false, seenBright_ = false, oweBright_ = false;
  int64_t firstMs_ = 0;
  int darkLeft_;
};

// The F8 burst: every presented frame into a directory for a while, with a manifest and a
// census file beside the pictures.
struct BurstConfig {
  std::string dir;
  uint64_t ms = 1000;
  uint32_t max = 300;
  bool census = true;
  uint32_t censusEvery = 1;
};
BurstConfig BurstConfigFromEnv();
class Burst {
 public:
  // The key was pressed at frame `frame`: arms a burst, or ends the running one.
  void OnKey(const BurstConfig& c, uint64_t frame, uint32_t framesInFlight, int64_t nowMs,
             uint64_t& readbackUntil, uint64_t& captureArms, FILE* out);
  // A presented frame (pixels may be null) while a burst runs.
  void OnFrame(const Frame& f, int64_t nowMs, FILE* out);
  bool Running() const { return running_; }
  // The draw path writes this frame's draws into the census file when true.
  bool CensusThisFrame() const { return censusThisFrame_; }
  FILE* CensusFile() const { return census_; }
  void CountCensusLine() { ++censusLines_; }

 private:
  void Finish(FILE* out);
  BurstConfig cfg_;
  bool running_ = false, censusThisFrame_ = false;
  uint32_t number_ = 0, frames_ = 0;
  uint64_t noPixels_ = 0, censusLines_ = 0;
  int64_t deadlineMs_ = 0;
  FILE* manifest_ = nullptr;
  FILE* census_ = nullptr;
};

// Left minus right mean luma of the picture's top quarter.
double SkyAsymmetry(const uint8_t* rgba, uint32_t width, uint32_t height);
struct SkyCounters {
  uint64_t frames = 0, flips = 0;
  double absSum = 0, stepSum = 0, maxStep = 0, last = 0;
  bool haveLast = false;
  void Add(double a);
};
// A copy, safe from any thread.
SkyCounters Sky();

// The F9 capture: arms the next frame's census, picture and pose and defers the snapshot
// dump to it.
struct CaptureConfig {
  std::string captureDir, snapDir, censusPath;
  uint64_t snapFrame = 600, censusEvery = 0, censusFrame = 0;
  bool drawId = false;
};
CaptureConfig CaptureConfigFromEnv();
class Capture {
 public:
  explicit Capture(const CaptureConfig& c) : cfg_(c) {}
  // Step 10 of the frame end at frame number `frame` (`draws` recorded in it); true when the
  // snapshot dump runs now for a request.
  bool Control(uint64_t frame, uint64_t draws, bool f9, uint32_t framesInFlight,
               bool drawIdPipeline, uint64_t& readbackUntil, uint64_t& captureArms, FILE* out);
  uint64_t PictureFrame() const { return pictureFrame_; }
  void PictureTaken() { pictureFrame_ = 0; }
  uint64_t CensusFrame() const { return censusFrame_; }
  void RequestFromSeam() { request_ = true; }
  // The census file the draw path opens for the census frame, and its line count.
  FILE* censusFile = nullptr;
  uint64_t censusLines = 0;
  bool drawIdRequest = false, drawIdActive = false;
  uint64_t drawIdFrame = 0;

 private:
  CaptureConfig cfg_;
  bool announced_ = false, request_ = false, oneShotDone_ = false, toldNothing_ = false;
  uint64_t censusFrame_ = 0, pictureFrame_ = 0, snapshotDumpFrame_ = 0;
};

// The renderer's capture (the draw path opens its census file for the census frame).
Capture& CaptureOfRenderer();

// The capture picture and its pose file; the pose's constants come from the draw path.
struct Pose {
  uint64_t frame = 0, cameraHash = 0, drawHash = 0;
  uint32_t biggestVerts = 0;
  float firstVc[16][4] = {}, biggestVc[16][4] = {};
};
void WriteCapture(const std::string& dir, const Frame& f, const Pose& pose, bool drawIdFrame,
                  FILE* out);

// Depth snapshot texels as grey bytes over their own range, with the range of each half.
struct DepthPicture {
  std::vector<uint8_t> grey;
  std::vector<float> depth;
  float min = 0, max = 0, leftMin = 0, leftMax = 0, rightMin = 0, rightMax = 0;
};
DepthPicture DecodeDepth(const uint8_t* texels, uint32_t width, uint32_t height, bool d32);
// Whether the depths are also written as 32-bit floats beside the picture.
bool WantsDepthFloats(uint32_t width, uint32_t height);
// The depth-halves seam detector: per half (columns below width / 2, and the rest) the texels
// nearer than 0.999, their column span and the half's depth range.
struct DepthHalf {
  size_t near = 0;
  long minCol = -1, maxCol = -1;
  float dmin = 0, dmax = 0;
};
struct DepthHalves {
  DepthHalf left, right;
};
DepthHalves MeasureHalves(const float* depth, uint32_t width, uint32_t height);
// "left" or "right" for the empty side of a seam cut at the centre column, else null.
const char* SeamCut(const DepthHalves& h, uint32_t width);
// Seam captures: at most 8 a run, more than 200 frames apart; true when one is wanted now.
class SeamCaptures {
 public:
  bool Want(uint64_t frame);
  uint32_t Count() const { return count_; }

 private:
  uint32_t count_ = 0;
  uint64_t last_ = 0;
};
// Binary PPM of a grey picture.
bool WriteGreyPpm(const std::string& path, const uint8_t* grey, uint32_t width, uint32_t height);

}  // namespace picture
