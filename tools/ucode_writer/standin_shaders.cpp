#include "tools/ucode_writer/standin_shaders.h"

#include "tools/ucode_writer/ucode_corpus.h"
#include "tools/ucode_writer/ucode_writer.h"

namespace ucode {
namespace {
// A vertex template that fetches one attribute and exports it; its recipe changes the
// export's last byte, so the runtime shader is not on the disc as it is bound.
std::vector<uint8_t> Template() {
  Program v;
  VFetch f;
  f.dst = 1;
  f.dstSwz = DstSwz("xyzw");
  Alu e;
  e.vop = 2;
  e.a = R(1);
  e.b = R(1);
  e.exportDst = true;
  e.vdst = 62;
  e.vmask = 0xF;
  v.Exec({Encode(f)});
  v.End({Encode(e)});
  return v.Bytes();
}

StandinShaderSet Build() {
  StandinShaderSet s;
  std::vector<const CorpusShader*> ps, vs;
  static const std::vector<CorpusShader> corpus = Corpus();
  for (const CorpusShader& c : corpus) (c.vertex ? vs : ps).push_back(&c);
  for (size_t i = 0; i < 4 && i < ps.size(); ++i) s.pixel.push_back(ps[i]->bytes);
  s.templates.push_back(Template());
  std::vector<uint8_t> patched = s.templates[0];
  patched[31] = 0x26;
  s.recipes.push_back(
      MakeRecipe(s.templates[0], {{7, {patched[28], patched[29], patched[30], patched[31]}}}));
  s.heldVs = patched;
  s.heldPs = s.pixel[0];
  s.newVs = vs.at(1)->bytes;
  s.newPs = ps.at(5)->bytes;
  for (const CorpusShader& c : corpus)
    if (c.what == "textured quad") (c.vertex ? s.quadVs : s.quadPs) = c.bytes;
  return s;
}
}  // namespace

const StandinShaderSet& StandinShaders() {
  static const StandinShaderSet set = Build();
  return set;
}

std::vector<uint32_t> GuestDwords(const std::vector<uint8_t>& b) {
  std::vector<uint32_t> w(b.size() / 4);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 |
           b[4 * i + 3];
  return w;
}
}  // namespace ucode
