// The ".meta.json" sidecar: what the renderer needs of a shader without reading SPIR-V.
#include <cstdio>

#include "runtime/shader/translator.h"

// Builds a small tree of JSON values and prints it as indented text that describes one shader. The
// JVal factories set a kind and its payload, add and push move children in, and JsonWrite walks
// them recursively in insertion order. BuildMetaJson fills the root object from the microcode
// facts it is given and replaces the output text once the tree is complete. A vertex attribute
// that has no location ends the build early, with the error text set and the output untouched.
JVal JVal::Int(int64_t v) {
  JVal j;
  j.kind = Kind::Int;
  j.i = v;
  return j;
}
JVal JVal::Bool(bool v) {
  JVal j;
  j.kind = Kind::Bool;
  j.b = v;
  return j;
}
JVal JVal::Str(std::string v) {
  JVal j;
  j.kind = Kind::String;
  j.s = std::move(v);
  return j;
}
JVal JVal::Arr() {
  JVal j;
  j.kind = Kind::Array;
  return j;
}
// Relies on Object being the kind of a default-constructed JVal.
JVal JVal::Obj() { return JVal{}; }
// Names and items grow together, so names[k] belongs to items[k]. A repeated name is not looked
// for and would be printed twice.
JVal& JVal::add(std::string name, JVal value) {
  names.push_back(std::move(name));
  items.push_back(std::move(value));
  return *this;
}
JVal& JVal::push(JVal value) {
  items.push_back(std::move(value));
  return *this;
}

void JsonEscape(std::string& out, const std::string& s) {
  out.push_back('"');
  // Unsigned, so bytes from 0x80 up stay positive in the range test and in the hex format.
  for (unsigned char c : s) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out.push_back(static_cast<char>(c));
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        }
    }
  }
  out.push_back('"');
}

void JsonWrite(std::string& out, const JVal& v, int depth) {
  switch (v.kind) {
    case JVal::Kind::Int:
      out += std::to_string(v.i);
      return;
    case JVal::Kind::Bool:
      out += v.b ? "true" : "false";
      return;
    case JVal::Kind::String:
      JsonEscape(out, v.s);
      return;
    case JVal::Kind::Array:
    case JVal::Kind::Object: {
      const bool obj = v.kind == JVal::Kind::Object;
      if (v.items.empty()) {
        out += obj ? "{}" : "[]";
        return;
      }
      out += obj ? "{\n" : "[\n";
      for (size_t k = 0; k < v.items.size(); ++k) {
        out.append(static_cast<size_t>(depth + 1), ' ');
        if (obj) {
          // An object item that was pushed without a name gets an empty key instead of a read past
          // the names.
          JsonEscape(out, k < v.names.size() ? v.names[k] : std::string());
          out += ": ";
        }
        JsonWrite(out, v.items[k], depth + 1);
        if (k + 1 < v.items.size()) out.push_back(',');
        out.push_back('\n');
      }
      out.append(static_cast<size_t>(depth), ' ');
      out.push_back(obj ? '}' : ']');
      return;
    }
  }
}

bool BuildMetaJson(bool vertex, const UcodeInfo& info,
                   const std::vector<uint32_t>& sortedFetchConsts, const std::vector<int>& literals,
                   const std::vector<std::string>& dynamicExprs, std::string& out,
                   std::string& err) {
  JVal root = JVal::Obj();
  root.add("kind", JVal::Str(vertex ? "vs" : "ps"));
  JVal consts = JVal::Arr(), dims = JVal::Arr();
  for (uint32_t s : sortedFetchConsts) {
    consts.push(JVal::Int(s));
    // The two arrays run in parallel, one dimension for each constant. The mask folds the constant
    // to 0..31 before it is used as an index.
    dims.push(JVal::Int(info.tfetchDims[s & 31]));
  }
  root.add("tfetchConsts", std::move(consts));
  root.add("tfetchDims", std::move(dims));
  if (vertex) {
    JVal attrs = JVal::Arr();
    for (size_t k = 0; k < info.vfetches.size(); ++k) {
      const VfetchInfo& v = info.vfetches[k];
      int64_t location;
      // The location follows from the position in the fetch list: 0 gives 0, 1..4 give 4..7 and
      // 5..24 give 12..31. Buffer reads take -1 but still use up a position.
      if (v.bufferRead)
        location = -1;
      else if (k == 0)
        location = 0;
      else if (k <= 4)
        location = static_cast<int64_t>(k) + 3;
      else if (k <= 24)
        location = static_cast<int64_t>(k) + 7;
      else {
        err = "vertex attribute " + std::to_string(k) + " has no input location (TEXCOORD>23)";
        return false;
      }
      JVal a = JVal::Obj();
      a.add("location", JVal::Int(location));
      a.add("bufferRead", JVal::Int(v.bufferRead));
      a.add("fetchSlot", JVal::Int(v.fetchSlot));
      a.add("format", JVal::Int(v.format));
      a.add("signed", JVal::Int(v.isSigned));
      a.add("integer", JVal::Int(v.integer));
      a.add("strideDwords", JVal::Int(v.stride));
      a.add("offsetDwords", JVal::Int(v.offset));
      a.add("srcReg", JVal::Int(v.srcReg));
      a.add("srcSwz", JVal::Int(v.srcSwz));
      a.add("indirect", JVal::Int(v.bufferRead));
      a.add("addrAttr", JVal::Int(v.addrAttr));
      attrs.push(std::move(a));
    }
    root.add("attributes", std::move(attrs));
  }
  JVal interps = JVal::Arr();
  // A vertex shader lists what it exports, a pixel shader what it reads; numbers outside 0..15 are
  // dropped.
  for (int r : vertex ? info.exports : info.inputs)
    if (r >= 0 && r <= 15) interps.push(JVal::Int(r));
  root.add("interpolators", std::move(interps));
  JVal lits = JVal::Arr();
  for (int c : literals) lits.push(JVal::Int(c));
  root.add("aluConsts", std::move(lits));
  root.add("aluDynamic", JVal::Bool(!dynamicExprs.empty()));
  // The expression list is left out when empty, so a reader can go by aluDynamic.
  if (!dynamicExprs.empty()) {
    JVal exprs = JVal::Arr();
    for (const std::string& e : dynamicExprs) exprs.push(JVal::Str(e));
    root.add("aluDynamicExprs", std::move(exprs));
  }
  out.clear();
  JsonWrite(out, root, 0);
  out.push_back('\n');
  return true;
}
