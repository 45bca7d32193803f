// The shader compiler library's interfaces as the runtime and the compiler stand-in use
// them: COM-style objects reached through DxcCreateInstance. Written from the compiler's
// public API documentation, methods in its documented order; whether a given binary of
// that library lays its objects out the same way is not something this build can check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dxc {

using HRESULT = int32_t;
using ULONG = uint32_t;
using BOOL = int32_t;
using LPCWSTR = const wchar_t*;

// Failure codes have the top bit set and so are negative as int32_t; callers test `< 0` instead of
// comparing with one code.
constexpr HRESULT kOk = 0;
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kClassNotAvailable = static_cast<HRESULT>(0x80040111u);
constexpr uint32_t kCodePageUtf8 = 65001;

// Passed by reference across the library boundary, so field order and widths are part of the
// binary interface: 16 bytes without padding.
struct GUID {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

// {73e22d93-e6ce-47f3-b5bf-f0664f39c1b0}
constexpr GUID kClsidDxcCompiler = {
    0x73e22d93, 0xe6ce, 0x47f3, {0xb5, 0xbf, 0xf0, 0x66, 0x4f, 0x39, 0xc1, 0xb0}};
constexpr GUID kIidUnknown = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidBlob = {
    0x8ba5fb08, 0x5195, 0x40e2, {0xac, 0x58, 0x0d, 0x98, 0x9c, 0x3a, 0x01, 0x02}};
constexpr GUID kIidBlobEncoding = {
    0x7241d424, 0x2646, 0x4191, {0x97, 0xc0, 0x98, 0xe9, 0x6e, 0x42, 0xfc, 0x68}};
constexpr GUID kIidBlobUtf8 = {
    0x3da636c9, 0xba71, 0x4024, {0xa3, 0x01, 0x30, 0xcb, 0xf1, 0x25, 0x30, 0x5b}};
constexpr GUID kIidOperationResult = {
    0xcedb484a, 0xd4e9, 0x445a, {0xb9, 0x91, 0xca, 0x21, 0xca, 0x15, 0x7d, 0xc2}};
constexpr GUID kIidResult = {
    0x58346cda, 0xdde7, 0x4497, {0x94, 0x61, 0x6f, 0x87, 0xaf, 0x5e, 0x06, 0x59}};
constexpr GUID kIidCompiler3 = {
    0x228b4687, 0x5a6a, 0x4730, {0x90, 0x0c, 0x97, 0x02, 0xb2, 0x20, 0x3f, 0x54}};

// The numbers cross the library boundary as plain uint32_t values, so an entry must keep its
// number even if others go unused.
enum DXC_OUT_KIND : uint32_t {
  DXC_OUT_NONE = 0,
  DXC_OUT_OBJECT = 1,
  DXC_OUT_ERRORS = 2,
  DXC_OUT_PDB = 3,
  DXC_OUT_SHADER_HASH = 4,
  DXC_OUT_DISASSEMBLY = 5,
  DXC_OUT_HLSL = 6,
  DXC_OUT_TEXT = 7,
  DXC_OUT_REFLECTION = 8,
  DXC_OUT_ROOT_SIGNATURE = 9,
};

// Borrowed memory: `size` counts bytes, and the caller keeps `ptr` valid for the length of the
// call.
struct DxcBuffer {
  const void* ptr;
  size_t size;
  uint32_t encoding;
};

// The declaration order fixes the virtual table slots, which caller and library must agree on. A
// virtual destructor here would take up slots and shift the methods of all derived interfaces, so
// implementations add theirs further down. An object handed out through a `void**` carries a
// reference that the receiver gives back with Release.
struct IUnknown {
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

struct IDxcBlob : IUnknown {
  virtual void* GetBufferPointer() = 0;
  virtual size_t GetBufferSize() = 0;
};

struct IDxcBlobEncoding : IDxcBlob {
  virtual HRESULT GetEncoding(BOOL* known, uint32_t* codePage) = 0;
};

// Incomplete types are enough, since the interfaces here use them only as pointers.
struct IDxcBlobWide;
struct IDxcIncludeHandler;

// Derives from the encoding blob so that its own methods come after the inherited six: counting
// from zero, GetStringPointer is slot 6 and GetStringLength slot 7.
struct IDxcBlobUtf8 : IDxcBlobEncoding {
  virtual const char* GetStringPointer() = 0;
  virtual size_t GetStringLength() = 0;
};

// GetStatus has two results: the return value tells whether the query worked, `status` whether the
// compilation did.
struct IDxcOperationResult : IUnknown {
  virtual HRESULT GetStatus(HRESULT* status) = 0;
  virtual HRESULT GetResult(IDxcBlob** result) = 0;
  virtual HRESULT GetErrorBuffer(IDxcBlobEncoding** errors) = 0;
};

// GetOutput hands back the output as the interface named by `iid`, so the pointer written to `out`
// must be cast to exactly that type.
struct IDxcResult : IDxcOperationResult {
  virtual BOOL HasOutput(DXC_OUT_KIND kind) = 0;
  virtual HRESULT GetOutput(DXC_OUT_KIND kind, const GUID& iid, void** out,
                            IDxcBlobWide** outName) = 0;
  virtual uint32_t GetNumOutputs() = 0;
  virtual DXC_OUT_KIND GetOutputByIndex(uint32_t index) = 0;
  virtual DXC_OUT_KIND PrimaryOutput() = 0;
};

// A successful return from Compile means that a result object exists, not that the shader was
// accepted; that is read from the result's GetStatus.
struct IDxcCompiler3 : IUnknown {
  virtual HRESULT Compile(const DxcBuffer* source, LPCWSTR* arguments, uint32_t argCount,
                          IDxcIncludeHandler* includeHandler, const GUID& iid, void** result) = 0;
  virtual HRESULT Disassemble(const DxcBuffer* object, const GUID& iid, void** result) = 0;
};

using DxcCreateInstanceProc = HRESULT (*)(const GUID& clsid, const GUID& iid, void** out);
// The stand-in's own name for its output; a library without it is taken for the real one.
using TgDxcStandinIdProc = const char* (*)();

}  // namespace dxc
