// Kernel objects: host objects placed in guest physical memory whose guest address is
// their handle, the registries that say whether a handle is live and an object intact,
// and the binding of guest dispatcher headers (KEVENT, KSEMAPHORE) to host objects.
//
// Creating an object of a new class (file handles, enumerators, listeners, ...):
//   auto* obj = CreateKernelObject<FileHandle>(args...);   // null when the arena is full
//   uint32_t handle = KernelHandleOf(obj);
// and finding it again from a guest handle (never trust the class of guest memory):
//   FileHandle* f = LookupKernelObject<FileHandle>(handle);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/memory/heap.h"

// Result codes of the object and wait imports.
inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusUserApc = 0xC0;
inline constexpr uint32_t kStatusTimeout = 0x102;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001u;
inline constexpr uint32_t kStatusInvalidHandle = 0xC0000008u;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
inline constexpr uint32_t kStatusNoMemory = 0xC0000017u;
inline constexpr uint32_t kStatusSemaphoreLimitExceeded = 0xC0000047u;

// A wait timeout in milliseconds; this value waits forever.
inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;
// The current-thread pseudo handle.
inline constexpr uint32_t kCurrentThreadHandle = 0xFFFFFFFEu;

// A guest dispatcher header (the first 16 bytes of KEVENT, KSEMAPHORE, ...).
struct _XDISPATCHER_HEADER {
  uint8_t Type;
  uint8_t Absolute;
  uint8_t ProcessType;
  uint8_t Inserted;
  be<int32_t> SignalState;
  be<uint32_t> WaitListFLink;
  be<uint32_t> WaitListBLink;
};
static_assert(sizeof(_XDISPATCHER_HEADER) == 16);

struct _XKSEMAPHORE {
  _XDISPATCHER_HEADER Header;
  be<int32_t> Limit;
};
static_assert(sizeof(_XKSEMAPHORE) == 20);

// Dispatcher types the binding knows.
inline constexpr uint8_t kDispatcherNotificationEvent = 0;
inline constexpr uint8_t kDispatcherSynchronizationEvent = 1;
inline constexpr uint8_t kDispatcherSemaphore = 5;

// The wake record of one wait-any: objects bump its counter when they become signalled.
class WaitAnyBlock {
 public:
  // Waits until the counter differs from `seen` or `ms` pass; returns the counter.
  uint64_t WaitForChange(uint64_t seen, uint32_t ms);
  // Called by a signalled object while it holds its own mutex.
  void Bump();
  uint64_t Counter() const { return counter_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<uint64_t> counter_{0};
};

class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;

  // 0 when acquired or signalled, 0x102 on timeout; kWaitInfinite waits forever.
  virtual uint32_t Wait(uint32_t ms);
  virtual void AddAnyWaiter(WaitAnyBlock* block);
  virtual void RemoveAnyWaiter(WaitAnyBlock* block);
  // Runs once when the last reference goes, after the handle has left the table and with
  // the kernel lock released, just before the destructor: for slow work (a save made
  // durable) that must not hold up every other thread's handle lookups.
  virtual void Retire() {}

  std::atomic<int32_t> refCount{1};
};

// Wait-any registrations shared by the objects that bump wake records.
class WaitAnyList {
 public:
  void Add(WaitAnyBlock* block) { blocks_.push_back(block); }
  void Remove(WaitAnyBlock* block);
  size_t Size() const { return blocks_.size(); }
  void BumpAll() {
    for (WaitAnyBlock* b : blocks_) b->Bump();
  }

 private:
  std::vector<WaitAnyBlock*> blocks_;
};

class Event final : public KernelObject {
 public:
  explicit Event(bool manualReset = false, bool signalled = false)
      : manualReset(manualReset), signalled(signalled) {}
  uint32_t Wait(uint32_t ms) override;
  void AddAnyWaiter(WaitAnyBlock* block) override;
  void RemoveAnyWaiter(WaitAnyBlock* block) override;
  // Signals the event; returns whether it was signalled before.
  bool Set();
  // Clears the event; returns whether it was signalled before.
  bool Reset();
  bool IsSignalled();

  std::mutex mutex;
  std::condition_variable cv;
  bool manualReset;
  bool signalled;
  WaitAnyList waiters;
};

class Semaphore final : public KernelObject {
 public:
  explicit Semaphore(uint32_t count = 0, uint32_t maximum = 0) : count(count), maximum(maximum) {}
  uint32_t Wait(uint32_t ms) override;
  void AddAnyWaiter(WaitAnyBlock* block) override;
  void RemoveAnyWaiter(WaitAnyBlock* block) override;
  // Adds n to the count; 0xC0000047 past a non-zero maximum (unless TG_NO_SEM_LIMIT).
  uint32_t Release(uint32_t n, uint32_t* previous);

  std::mutex mutex;
  std::condition_variable cv;
  uint32_t count;
  uint32_t maximum;
  WaitAnyList waiters;
};

class Mutant final : public KernelObject {
 public:
  // Initially owned: the creating thread holds it once.
  explicit Mutant(bool initiallyOwned = false);
  uint32_t Wait(uint32_t ms) override;
  // 0, or 0xC0000001 when the caller does not own it.
  uint32_t Release();
  uint32_t Recursion();

  std::mutex mutex;
  std::condition_variable cv;
  uint32_t owner = 0;
  uint32_t recursion = 0;
};

class Timer final : public KernelObject {
 public:
  explicit Timer(bool manualReset = false) : manualReset(manualReset) {}
  uint32_t Wait(uint32_t ms) override;

  std::mutex mutex;
  bool manualReset;
  bool armed = false;
  int64_t due = 0;  // host steady clock, ns
  uint32_t period = 0;
  uint32_t routine = 0;
  uint32_t context = 0;
};

// The recursive lock of the registries, header binding and object destruction.
extern std::recursive_mutex g_kernelLock;

void NoteKernelVtable(const void* vtable);
bool KernelObjectIsIntact(const KernelObject* object);
void RegisterKernelHandle(uint32_t handle);
bool IsLiveKernelHandle(uint32_t handle);
// Drops one reference; at zero the handle dies and the destructor runs.
void DestroyKernelObject(uint32_t handle);
// Adds one reference to a live, intact object; false otherwise.
bool ReferenceKernelObject(uint32_t handle);

// The virtual-table word stored at the start of an object in guest memory.
inline const void* StoredVtable(const KernelObject* object) {
  const void* word;
  std::memcpy(&word, static_cast<const void*>(object), sizeof(word));
  return word;
}

// The virtual-table word every object of class T carries, read once from a scratch
// instance. Class tests compare words; they never trust a virtual call on guest memory.
template <typename T>
const void* KernelClassVtable() {
  static const void* word = [] {
    alignas(T) unsigned char storage[sizeof(T)];
    T* scratch = new (storage) T();
    const void* w = StoredVtable(scratch);
    scratch->~T();
    return w;
  }();
  return word;
}

inline uint32_t KernelHandleOf(const KernelObject* object) { return MmGetGuestAddress(object); }
inline KernelObject* KernelObjectAt(uint32_t handle) {
  return reinterpret_cast<KernelObject*>(MmGetHostAddress(handle));
}
// Only values below -1 (signed) can be kernel handles.
inline bool IsKernelHandleValue(uint32_t handle) { return int32_t(handle) < -1; }

// The object behind a guest handle when it is live and intact; null otherwise.
KernelObject* LookupKernelObject(uint32_t handle);
// The same, and of class T (by its stored virtual-table word).
template <typename T>
T* LookupKernelObject(uint32_t handle) {
  KernelObject* object = LookupKernelObject(handle);
  if (object == nullptr || StoredVtable(object) != KernelClassVtable<T>()) return nullptr;
  return static_cast<T*>(object);
}

// The live object of class T behind a handle, with a reference held until this goes, so
// that a close on another thread never frees what an import is using.
template <typename T>
class HeldObject {
 public:
  explicit HeldObject(uint32_t handle) : handle_(handle) {
    if (!IsKernelHandleValue(handle) || !ReferenceKernelObject(handle)) return;
    object_ = LookupKernelObject<T>(handle);
    if (object_ == nullptr) DestroyKernelObject(handle);
  }
  ~HeldObject() {
    if (object_ != nullptr) DestroyKernelObject(handle_);
  }
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
  T* get() const { return object_; }

 private:
  uint32_t handle_;
  T* object_ = nullptr;
};

// Storage from the physical arena, reference count 1, construction, the vtable noted and
// the handle registered; null when the arena is full.
template <typename T, typename... Args>
T* CreateKernelObject(Args&&... args) {
  void* storage = g_heap.AllocPhysical(sizeof(T), 8);
  if (storage == nullptr) return nullptr;
  T* object = new (storage) T(std::forward<Args>(args)...);
  NoteKernelVtable(StoredVtable(object));
  RegisterKernelHandle(KernelHandleOf(object));
  return object;
}

// The host object bound to a guest dispatcher header, binding it on first use; null when
// no object can be made (the header is then left as it was).
template <typename T>
T* QueryKernelObject(_XDISPATCHER_HEADER& header);
template <>
Event* QueryKernelObject<Event>(_XDISPATCHER_HEADER& header);
template <>
Semaphore* QueryKernelObject<Semaphore>(_XDISPATCHER_HEADER& header);

// How many destroyed objects keep their storage before it returns to the arena.
inline constexpr size_t kKernelObjectQuarantine = 4096;

// The TG_WAIT_SPIN_US setting: microseconds of polling before a wait blocks.
uint32_t WaitSpinUs();
// Who owns a mutant or critical section: the caller's r13, else its guest thread id.
uint32_t KernelCallerIdentity();

// --- thread handles ---

// Exit state of a thread that waiters of any number can wait on with a timeout.
class ThreadExitSignal {
 public:
  // 0 once exited, 0x102 when `ms` passed first.
  uint32_t Wait(uint32_t ms);
  void Set();
  bool IsSet();
  void AddAnyWaiter(WaitAnyBlock* block);
  void RemoveAnyWaiter(WaitAnyBlock* block);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool exited_ = false;
  WaitAnyList waiters_;
};

// The kernel object of a thread the title started; its guest address is the handle.
class GuestThreadHandle final : public KernelObject {
 public:
  GuestThreadHandle() = default;
  GuestThreadHandle(const GuestThreadParams& params, uint32_t tid);
  uint32_t Wait(uint32_t ms) override;
  void AddAnyWaiter(WaitAnyBlock* block) override;
  void RemoveAnyWaiter(WaitAnyBlock* block) override;

  GuestThreadParams params;
  uint32_t tid = 0;
  std::atomic<uint8_t> suspended{0};  // 1 while held at the start gate
  pthread_t host{};
  ThreadExitSignal exit;
};

// The object behind the current-thread pseudo handle 0xFFFFFFFE.
class GuestThreadSelf final : public KernelObject {
 public:
  uint32_t Wait(uint32_t ms) override;
  void AddAnyWaiter(WaitAnyBlock* block) override;
  void RemoveAnyWaiter(WaitAnyBlock* block) override;

  ThreadExitSignal exit;
};
