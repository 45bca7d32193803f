// The thread budget: worker pools sized from the physical core count, the threads that run
// outside it, names and priorities of the runtime's own threads, and the pin plan that
// keeps cores free for the latency-critical threads on large SMT machines.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <pthread.h>
#include <sched.h>

uint32_t ThreadBudget_PhysicalCores();
uint32_t ThreadBudget_LogicalCpus();
uint32_t ThreadBudget_Total();
// Workers granted to a pool (a pool's first call fixes its count); envName may be null.
uint32_t ThreadBudget_Take(const char* pool, uint32_t wanted, const char* envName);
// Records threads that run outside the budget; reason may be null.
void ThreadBudget_Note(const char* pool, uint32_t threads, const char* reason);
// Prints the summary when something changed since the last one.
void ThreadBudget_Report();
// Lowers (or restores) the calling thread's priority; true when the change was made.
bool ThreadBudget_SetLowPriority(bool low);
// Names the calling host thread (first 15 characters).
void ThreadBudget_NameSelf(const char* name);
// Confines the calling thread (and the threads it starts later) away from the reserved
// cores, and prints the plan.
void ThreadBudget_PinProcessAway();
// Confines a newly started guest thread to the non-reserved CPUs.
void ThreadBudget_PinRest(pthread_t thread);
// Pins "Main Thread" or "Draw Thread" to its reserved CPU, then sweeps.
bool ThreadBudget_PinNamedThread(const char* name, pthread_t thread);
// Re-applies the plan to every thread of the process.
void ThreadBudget_PinSweep();

// The worker budget for a physical core count.
uint32_t ThreadBudget_Formula(uint32_t physicalCores);
// The CPUs of a "thread_siblings_list" line.
std::vector<int> ThreadBudget_ParseSiblings(const char* line);
// Tests: topology and threads are read below `root` ("" for the live system) and the
// process runs on `cpus` (empty: its live affinity mask); the budget and the plan are
// rebuilt on next use.
void ThreadBudget_ResetForTesting(const char* root, std::vector<int> cpus = {});
// Tests: the calls that read and set CPU affinity; each returns 0 or an errno value. An
// empty member is the system's own call (sched_getaffinity / sched_setaffinity by thread
// id, tid 0 the calling thread; pthread_setaffinity_np).
struct ThreadBudgetAffinityCalls {
  std::function<int(int tid, cpu_set_t* set)> getTask;
  std::function<int(int tid, const cpu_set_t& set)> setTask;
  std::function<int(pthread_t thread, const cpu_set_t& set)> setThread;
};
void ThreadBudget_SetAffinityCallsForTesting(ThreadBudgetAffinityCalls calls);
// Tests: the plan's mode and reserved CPUs (-1 where none).
int ThreadBudget_PlanMode();
int ThreadBudget_ReservedCpu(int role);
