// The pipeline key's hash, the key file's records and the pipeline-cache header check.
#include "runtime/gpu/cache/pipeline_key.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {
// Assembled byte by byte, so neither alignment nor host byte order matters.
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
}  // namespace

// The seven words cover all 56 bytes that operator== compares; a field added to the key needs a
// larger array here, or it would not affect the hash.
uint64_t PipelineKeyHash(const PipelineKey& key) {
  uint64_t w[7];
  std::memcpy(w, &key, sizeof w);
  constexpr uint64_t kPrime = 0x100000001b3ull;
  uint64_t h = (0xcbf29ce484222325ull ^ w[0]) * kPrime;
  // Multiplication carries differences only upwards, so the shift by 29 brings high bits back down
  // before the next round.
  for (int i = 1; i < 7; ++i) h = (h ^ w[i] ^ (h >> 29)) * kPrime;
  return h ^ (h >> 29);
}

bool PipelineKeyRecordSane(const PipelineKey& key) {
  if (!PipelineKeyTopologyDrawn(key.topology)) return false;
  if (key.primRestart > 1 || (key.primRestart && !PipelineKeyRestartAllowed(key.topology)))
    return false;
  if (key.colorMask > 15 || key.modeControl > 7 || key.alphaTest > 1 || (key.flags & ~7u) != 0)
    return false;
  // The draw path keeps only the depth byte while stencil is off.
  if ((key.depthControl & 1) == 0 && key.depthControl > 0xFF) return false;
  return std::isfinite(key.polyOffsetScale) && std::isfinite(key.polyOffset);
}

// A stage of kUnknown passes, so a key whose shader is not in the table yet is kept.
bool PipelineKeyStagesSane(const PipelineKey& key, KeyShaderStage vs, KeyShaderStage ps) {
  return vs != KeyShaderStage::kPixel && ps != KeyShaderStage::kVertex;
}

KeyFileRead PipelineKeyFile_Parse(const uint8_t* data, size_t size, std::vector<PipelineKey>& out,
                                  KeyShaderStageOf stageOf, const void* context) {
  KeyFileRead r;
  // The size test comes first so that the header reads stay inside the buffer.
  if (size < 12 || ReadU32(data) != kPipelineKeyMagic || ReadU32(data + 4) != kPipelineKeyVersion)
    return r;
  r.keyFile = true;
  r.declared = ReadU32(data + 8);
  const size_t whole = (size - 12) / sizeof(PipelineKey);
  // The smaller of the two counts wins: 112 bytes declaring 5 records hold one whole record, and
  // the last 44 bytes are ignored.
  const size_t n = whole < r.declared ? whole : r.declared;
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n; ++i) {
    PipelineKey k;
    // Copied out because records start at offset 12, which need not suit the key's 8-byte fields.
    std::memcpy(&k, data + 12 + i * sizeof k, sizeof k);
    const bool stages = stageOf == nullptr || PipelineKeyStagesSane(k, stageOf(k.vsHash, context),
                                                                    stageOf(k.psHash, context));
    // A refused record is counted and skipped; the ones after it are still read.
    if (PipelineKeyRecordSane(k) && stages)
      out.push_back(k);
    else
      ++r.refused;
  }
  return r;
}

std::string PipelineKeyFile_Bytes(const std::vector<PipelineKey>& keys) {
  std::string s;
  s.reserve(12 + keys.size() * sizeof(PipelineKey));
  PutU32(s, kPipelineKeyMagic);
  PutU32(s, kPipelineKeyVersion);
  PutU32(s, uint32_t(keys.size()));
  for (const PipelineKey& k : keys) s.append(reinterpret_cast<const char*>(&k), sizeof k);
  return s;
}

// The checks run in order and `why` gets the first mismatch; on success it is left untouched.
bool PipelineCacheHeader_Matches(const uint8_t* data, size_t size, const PipelineCacheDevice& dev,
                                 std::string& why) {
  // The fields read below end at byte 32, so this test covers every later read.
  if (size < 32) {
    why = "shorter than a pipeline cache header";
    return false;
  }
  const uint32_t headerSize = ReadU32(data), version = ReadU32(data + 4);
  if (headerSize < 32 || headerSize > size) {
    why = "its header length " + std::to_string(headerSize) + " does not fit";
    return false;
  }
  if (version != VK_PIPELINE_CACHE_HEADER_VERSION_ONE) {
    why = "header version " + std::to_string(version) + " is not version one";
    return false;
  }
  if (ReadU32(data + 8) != dev.vendorId || ReadU32(data + 12) != dev.deviceId) {
    why = "written for another vendor or device";
    return false;
  }
  if (std::memcmp(data + 16, dev.uuid, VK_UUID_SIZE) != 0) {
    why = "written by another driver build (cache UUID differs)";
    return false;
  }
  return true;
}

uint32_t PipelineWorkerCount(const char* envText, uint32_t physicalCores, bool& fromEnv,
                             bool& capped) {
  fromEnv = false;
  capped = false;
  if (envText && *envText) {
    fromEnv = true;
    // A minus sign reads as a count beyond any limit, as an unsigned parse would.
    const bool negative = envText[0] == '-' && std::isdigit(uint8_t(envText[1]));
    uint64_t n = 0;
    bool any = false;
    for (const char* p = envText; !negative && std::isdigit(uint8_t(*p)); ++p) {
      any = true;
      // Once past 1000000 the value stops growing, so a long digit string can't overflow and still
      // exceeds the maximum.
      n = n > 1000000 ? n : n * 10 + uint64_t(*p - '0');
    }
    if (negative || n > kPipelineWorkersMax) {
      capped = true;
      return kPipelineWorkersMax;
    }
    // Text without leading digits, or 0, gives one worker and still counts as set by the
    // environment; "8x" gives 8.
    return !any || n < 1 ? 1 : uint32_t(n);
  }
  // Returning early also keeps the unsigned subtraction below from wrapping. Otherwise two cores
  // are left free, up to four workers: 3 cores give 1, 6 or more give 4.
  if (physicalCores < 3) return 1;
  const uint32_t n = physicalCores - 2;
  return n > 4 ? 4 : n;
}
