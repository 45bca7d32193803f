// Thread handles and the thread's own pseudo object: the kernel objects a guest thread is
// waited on through, and starting the host thread behind a handle.
#include <system_error>
#include <thread>

#include "runtime/cpu/thread_budget.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/objects/kernel_objects.h"

namespace {
// Host threads started through Start that have not finished their last step.
std::atomic<int> g_startedRunning{0};
thread_local GuestThreadSelf* t_self = nullptr;

// Body of a host thread started through GuestThread::Start.
void GuestThreadFunc(GuestThreadHandle* handle) {
  GuestThread::AdoptThreadId(handle->tid);
  handle->host = pthread_self();
  RegisterHostThread(handle->tid, handle->host);
  ThreadBudget_PinRest(handle->host);
  while (handle->suspended.load(std::memory_order_acquire) == 1)
    handle->suspended.wait(1, std::memory_order_acquire);
  GuestThread::Run(handle->params);
  GuestThread::MarkSelfExited();
  handle->exit.Set();
  // The thread's own reference kept the object alive while it ran.
  DestroyKernelObject(KernelHandleOf(handle));
  g_startedRunning.fetch_sub(1, std::memory_order_release);
}
}  // namespace

// --- exit signals and thread objects ---

uint32_t ThreadExitSignal::Wait(uint32_t ms) {
  std::unique_lock lock(mutex_);
  // A poll looks once: a wait on a deadline already past would still sleep on the timer.
  if (ms == 0) return exited_ ? kStatusSuccess : kStatusTimeout;
  if (ms == kWaitInfinite) {
    cv_.wait(lock, [&] { return exited_; });
    return kStatusSuccess;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return exited_; })
             ? kStatusSuccess
             : kStatusTimeout;
}

void ThreadExitSignal::Set() {
  {
    std::lock_guard lock(mutex_);
    exited_ = true;
    waiters_.BumpAll();
  }
  cv_.notify_all();
}

bool ThreadExitSignal::IsSet() {
  std::lock_guard lock(mutex_);
  return exited_;
}

void ThreadExitSignal::AddAnyWaiter(WaitAnyBlock* block) {
  std::lock_guard lock(mutex_);
  waiters_.Add(block);
}

void ThreadExitSignal::RemoveAnyWaiter(WaitAnyBlock* block) {
  std::lock_guard lock(mutex_);
  waiters_.Remove(block);
}

GuestThreadHandle::GuestThreadHandle(const GuestThreadParams& p, uint32_t id)
    : params(p), tid(id), suspended(uint8_t(p.flags & 1)) {}

uint32_t GuestThreadHandle::Wait(uint32_t ms) { return exit.Wait(ms); }
void GuestThreadHandle::AddAnyWaiter(WaitAnyBlock* block) { exit.AddAnyWaiter(block); }
void GuestThreadHandle::RemoveAnyWaiter(WaitAnyBlock* block) { exit.RemoveAnyWaiter(block); }

uint32_t GuestThreadSelf::Wait(uint32_t ms) { return exit.Wait(ms); }
void GuestThreadSelf::AddAnyWaiter(WaitAnyBlock* block) { exit.AddAnyWaiter(block); }
void GuestThreadSelf::RemoveAnyWaiter(WaitAnyBlock* block) { exit.RemoveAnyWaiter(block); }

GuestThreadHandle* GuestThread::Start(const GuestThreadParams& params, uint32_t* tidOut) {
  if (tidOut != nullptr) *tidOut = 0;
  const uint32_t tid = GuestThread::NextThreadId();
  GuestThreadHandle* handle = CreateKernelObject<GuestThreadHandle>(params, tid);
  if (handle == nullptr) return nullptr;
  handle->refCount.fetch_add(1, std::memory_order_relaxed);
  g_startedRunning.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread(GuestThreadFunc, handle).detach();
  } catch (const std::system_error& e) {
    g_startedRunning.fetch_sub(1, std::memory_order_relaxed);
    std::fprintf(stderr, "[kernel] guest thread tid=%08X: no host thread (%s)\n", tid, e.what());
    DestroyKernelObject(KernelHandleOf(handle));
    DestroyKernelObject(KernelHandleOf(handle));
    return nullptr;
  }
  if (tidOut != nullptr) *tidOut = tid;
  return handle;
}

int GuestThread::StartedThreadsRunning() {
  return g_startedRunning.load(std::memory_order_acquire);
}

GuestThreadSelf* GuestThread::Self() {
  if (t_self != nullptr) return t_self;
  GuestThreadSelf* self = CreateKernelObject<GuestThreadSelf>();
  if (self == nullptr) return nullptr;
  t_self = self;
  self->refCount.fetch_add(1, std::memory_order_relaxed);
  return self;
}

void GuestThread::MarkSelfExited() {
  if (t_self != nullptr) t_self->exit.Set();
}
