/*
 * Shares a small number of worker slots among named pools and, where the machine allows it, sets
 * whole cores aside for up to four named threads. Both parts start from the CPUs the process may
 * use and their sysfs topology, and each is computed on first use and then cached. Pools are
 * served in the order they ask, and the report prints what they got. The pin functions act on the
 * cached plan and do nothing when it is inactive. Locks nest in one order: g_pinMutex, then
 * g_budgetMutex, then g_rootMutex.
 */
#include "runtime/cpu/thread_budget.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/cpu/core/env.h"

namespace {
// No pool needs more; a larger number is a typo, not a request.
constexpr uint32_t kMaxWorkers = 64;

// Where sysfs and procfs are read: "" for the live system, a fake tree in tests.
std::mutex g_rootMutex;
// g_rootMutex guards this string, g_affinity and g_affinityCalls.
std::string g_root;
std::vector<int> g_affinity;

// Returns a copy, so the lock is not held while files are read.
std::string Root() {
  std::lock_guard lock(g_rootMutex);
  return g_root;
}

// With an empty root, CPU 3 and "core_id" this gives
// /sys/devices/system/cpu/cpu3/topology/core_id.
std::string TopologyFile(const std::string& root, int cpu, const char* name) {
  return root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + name;
}

// When the file is missing or holds no number, *value keeps what the caller put there.
bool ReadLong(const std::string& path, long* value) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  bool ok = std::fscanf(f, "%ld", value) == 1;
  std::fclose(f);
  return ok;
}

// The first line of a file, at most `max` characters; false when it cannot be opened.
bool ReadLine(const std::string& path, char* line, int max) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  // fgets stores at most max characters plus the terminator, so the buffer needs max + 1 bytes. An
  // empty file counts as success and yields an empty line.
  if (std::fgets(line, max + 1, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  line[std::strcspn(line, "\n")] = '\0';
  return true;
}

// An unreadable file gives an empty list, and a readable one without numbers gives the CPU itself.
// A size above 1 therefore means that SMT siblings were really listed.
std::vector<int> SiblingsOf(const std::string& root, int cpu) {
  char line[256];
  if (!ReadLine(TopologyFile(root, cpu, "thread_siblings_list"), line, 255)) return {};
  std::vector<int> cpus = ThreadBudget_ParseSiblings(line);
  if (cpus.empty()) cpus.push_back(cpu);
  return cpus;
}

ThreadBudgetAffinityCalls g_affinityCalls;

// The hook is copied under the lock and called after it is released, so a hook may itself use
// functions that take g_rootMutex. SetTaskAffinity and SetThreadAffinity follow the same pattern.
int GetTaskAffinity(int tid, cpu_set_t* set) {
  std::function<int(int, cpu_set_t*)> call;
  {
    std::lock_guard lock(g_rootMutex);
    call = g_affinityCalls.getTask;
  }
  if (call) return call(tid, set);
  return sched_getaffinity(tid, sizeof(cpu_set_t), set) == 0 ? 0 : errno;
}

int SetTaskAffinity(int tid, const cpu_set_t& set) {
  std::function<int(int, const cpu_set_t&)> call;
  {
    std::lock_guard lock(g_rootMutex);
    call = g_affinityCalls.setTask;
  }
  if (call) return call(tid, set);
  return sched_setaffinity(tid, sizeof(cpu_set_t), &set) == 0 ? 0 : errno;
}

int SetThreadAffinity(pthread_t thread, const cpu_set_t& set) {
  std::function<int(pthread_t, const cpu_set_t&)> call;
  {
    std::lock_guard lock(g_rootMutex);
    call = g_affinityCalls.setThread;
  }
  if (call) return call(thread, set);
  // Unlike the sched_ calls, the pthread call returns the error number itself, so errno is not
  // consulted.
  return pthread_setaffinity_np(thread, sizeof(cpu_set_t), &set);
}

// The process's CPUs as tests give them; empty: the live affinity mask.
std::vector<int> InjectedAffinity() {
  std::lock_guard lock(g_rootMutex);
  return g_affinity;
}

// Fills the fixed-size set that the pin code works with. The live call fails when the kernel's
// mask does not fit a cpu_set_t, and callers then leave placement alone.
bool SelfAffinity(cpu_set_t* set) {
  CPU_ZERO(set);
  if (std::vector<int> cpus = InjectedAffinity(); !cpus.empty()) {
    for (int cpu : cpus)
      if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, set);
    return true;
  }
  return sched_getaffinity(0, sizeof(cpu_set_t), set) == 0;
}

// --- the budget ---

struct Grant {
  std::string name;
  uint32_t granted;
  uint32_t wanted;
  // How the count came about: "budget", "env", "clamped" or "starved" from ThreadBudget_Take, or
  // the reason given to ThreadBudget_Note.
  std::string tag;
  // True for threads that were noted rather than granted; they are reported apart and use up no
  // slots.
  bool outside;
};

struct BudgetState {
  uint32_t physicalCores = 0;
  uint32_t logicalCpus = 1;
  uint32_t budget = 0;
  // Slots not yet handed out. Grants from an environment variable and noted threads leave it
  // unchanged.
  uint32_t remaining = 0;
  bool overridden = false;
  // False when no CPU could be counted and physicalCores is an estimate.
  bool topologyRead = true;
  std::vector<Grant> grants;
  // Starts true so that the first report prints even before any pool has asked.
  bool dirty = true;
};

std::mutex g_budgetMutex;
std::unique_ptr<BudgetState> g_budget;

// Counts physical cores as the distinct (package, core) pairs among the permitted CPUs: 16 CPUs
// forming 8 SMT pairs give 8. The budget follows from that count unless TG_WORKERS replaces it.
std::unique_ptr<BudgetState> BuildBudget() {
  auto s = std::make_unique<BudgetState>();
  s->logicalCpus = std::max(1u, std::thread::hardware_concurrency());
  const std::string root = Root();
  std::set<std::pair<long, long>> cores;
  auto countCore = [&](int i) {
    long core = 0, package = 0;
    if (ReadLong(TopologyFile(root, i, "core_id"), &core)) {
      // Core ids can repeat from one package to the next, so the package is part of the key.
      if (!ReadLong(TopologyFile(root, i, "physical_package_id"), &package)) package = 0;
      cores.insert({package, core});
    } else {
      // A CPU without a readable core_id counts as a core of its own. Package -1 keeps its key
      // apart from the pairs read from sysfs.
      cores.insert({-1, i});
    }
  };
  const std::vector<int> injected = InjectedAffinity();
  if (!injected.empty()) {
    s->logicalCpus = uint32_t(injected.size());
    for (int cpu : injected) countCore(cpu);
  }
  // sched_getaffinity rejects a buffer smaller than the kernel's CPU mask, so the size doubles
  // from 1024 up to 65536 until a call succeeds. Injected CPUs skip the loop.
  for (int n = 1024; injected.empty() && n <= 65536; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    const size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    const bool ok = sched_getaffinity(0, bytes, set) == 0;
    if (ok) {
      for (int i = 0; i < n; ++i)
        if (CPU_ISSET_S(i, bytes, set)) countCore(i);
    }
    CPU_FREE(set);
    if (ok) break;
  }
  s->physicalCores = uint32_t(cores.size());
  if (s->physicalCores == 0) {
    s->topologyRead = false;
    // With no CPU counted, two logical CPUs per core are assumed: 16 give 8 cores, and 1 still
    // gives 1.
    s->physicalCores = std::max(1u, s->logicalCpus / 2);
  }
  s->budget = ThreadBudget_Formula(s->physicalCores);
  if (std::string v = Env_Value("TG_WORKERS"); !v.empty()) {
    const uint32_t formula = s->budget;
    s->budget = uint32_t(Env_Number("TG_WORKERS", formula, 0, kMaxWorkers));
    uint64_t n = 0;
    // The text is parsed separately because a value equal to the formula's result could not be
    // told from the default by looking at the budget.
    s->overridden = Env_ParseNumber(v.c_str(), 0, kMaxWorkers, &n);
  }
  s->remaining = s->budget;
  return s;
}

// The state, built on first use; the caller holds g_budgetMutex.
BudgetState& Budget() {
  if (!g_budget) g_budget = BuildBudget();
  return *g_budget;
}

// The pointer is good until the next push_back on grants, which may move the elements.
Grant* FindGrant(BudgetState& s, const char* name) {
  for (Grant& g : s.grants)
    if (g.name == name) return &g;
  return nullptr;
}

// --- the pin plan ---

struct PinPlan {
  // While this is false the pin functions change no affinity.
  bool active = false;
  // 0 for no plan, 1 for two reserved CPUs, 2 for four.
  int mode = 0;
  // Indexed by role, in the order of kRoleNames; -1 where nothing is reserved.
  int reserved[4] = {-1, -1, -1, -1};
  // Every hardware thread of the chosen cores, the reserved CPUs included.
  std::vector<int> siblings;
  // The permitted CPUs minus the siblings, and the mask for threads without a role.
  cpu_set_t rest;
};

std::mutex g_pinMutex;
std::unique_ptr<PinPlan> g_plan;

bool GuestPinForced() {
  std::string v = Env_Value("TG_GUEST_PIN");
  return !v.empty() && v != "0";
}

// Each early return hands back an inactive plan. The fields are filled in after the last check, so
// a plan is either complete or has no effect.
std::unique_ptr<PinPlan> BuildPlan() {
  auto plan = std::make_unique<PinPlan>();
  CPU_ZERO(&plan->rest);
  cpu_set_t set;
  if (!SelfAffinity(&set)) return plan;
  const std::string root = Root();
  const std::string pin = Env_Value("TG_GUEST_PIN");
  size_t want = 0;
  if (!pin.empty()) {
    if (pin == "0") return plan;
    uint64_t n = 0;
    // "1" asks for two CPUs and "2" or more for four. Text that is not a number, such as "yes",
    // also gets two.
    want = Env_ParseNumber(pin.c_str(), 0, UINT64_MAX, &n) && n > 1 ? 4 : 2;
  } else {
    bool smt = false;
    for (int n = 0; n < CPU_SETSIZE && !smt; ++n)
      if (CPU_ISSET(n, &set) && SiblingsOf(root, n).size() > 1) smt = true;
    // By default the plan needs SMT and at least eight physical cores. This call takes
    // g_budgetMutex while g_pinMutex is held, so budget code must not call Plan().
    if (!smt || ThreadBudget_PhysicalCores() < 8) return plan;
    want = 4;
  }
  std::vector<int> chosen;
  std::set<long> seen;
  std::vector<int> siblings;
  // Walks down from the highest CPU and takes one per core. With 8 cores whose siblings are n and
  // n+8, four roles get 15, 14, 13 and 12; the sibling list also holds 7, 6, 5 and 4, and 0-3 and
  // 8-11 are left for the rest.
  for (int n = CPU_SETSIZE - 1; n >= 0 && chosen.size() < want; --n) {
    if (!CPU_ISSET(n, &set)) continue;
    long key = n;
    if (!ReadLong(TopologyFile(root, n, "core_id"), &key)) key = n;
    if (!seen.insert(key).second) continue;
    std::vector<int> s = SiblingsOf(root, n);
    // A core with a single hardware thread is passed over, so on mixed machines the reserved CPUs
    // come from the SMT cores.
    if (s.size() < 2) continue;
    siblings.insert(siblings.end(), s.begin(), s.end());
    chosen.push_back(n);
  }
  // It is all or nothing: with fewer cores than roles, no role is pinned.
  if (chosen.size() < want) return plan;
  cpu_set_t rest = set;
  for (int cpu : siblings)
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_CLR(cpu, &rest);
  // At least two CPUs must remain for everything else. Two SMT cores with two roles would leave
  // none, while three cores leave two CPUs.
  if (CPU_COUNT(&rest) <= 1) return plan;
  plan->mode = want == 4 ? 2 : 1;
  for (size_t i = 0; i < want; ++i) plan->reserved[i] = chosen[i];
  plan->siblings = siblings;
  plan->rest = rest;
  plan->active = true;
  return plan;
}

// The plan, built on first use; read-only afterwards.
const PinPlan& Plan() {
  // The lock covers building the plan, not the use of the returned reference.
  // ThreadBudget_ResetForTesting destroys the object, so it must not run while another thread uses
  // the plan.
  std::lock_guard lock(g_pinMutex);
  if (!g_plan) g_plan = BuildPlan();
  return *g_plan;
}

// The range check is needed because a parsed sibling number can exceed what a cpu_set_t holds.
bool TouchesReserved(const PinPlan& plan, const cpu_set_t& set) {
  for (int cpu : plan.siblings)
    if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set)) return true;
  return false;
}

bool IsOnly(const cpu_set_t& set, int cpu) { return CPU_COUNT(&set) == 1 && CPU_ISSET(cpu, &set); }

// The index is the role number. The last two names come into play in mode 2 alone, and through the
// sweep.
constexpr const char* kRoleNames[4] = {"Main Thread", "Draw Thread", "tg-pump", "tg-draw"};
}  // namespace

// Three cores give 0 workers, 4 to 8 give 3, 9 give 4, 10 give 5, and 11 or more give 6.
uint32_t ThreadBudget_Formula(uint32_t physicalCores) {
  const uint32_t floor = physicalCores >= 4 ? 3 : 0;
  // The comparison comes before the subtraction because an unsigned 3 - 5 would wrap to a huge
  // number and end up as the cap of 6.
  const uint32_t scaled = std::min(6u, physicalCores > 5 ? physicalCores - 5 : 0u);
  return std::max(floor, scaled);
}

// "0-1,8" gives {0, 1, 8}. Parsing stops at the first character that does not fit and keeps what
// came before it; duplicates are not removed.
std::vector<int> ThreadBudget_ParseSiblings(const char* line) {
  std::vector<int> cpus;
  const char* p = line;
  for (;;) {
    while (*p == ',' || *p == ' ' || *p == '\t' || *p == '\n') ++p;
    if (*p < '0' || *p > '9') break;
    char* end = nullptr;
    long a = std::strtol(p, &end, 10);
    p = end;
    long b = a;
    if (*p == '-') {
      // A dash without a number after it ends the parse before its start is added, so "2,4-" gives
      // {2}. A reversed range such as "5-3" adds nothing.
      if (p[1] < '0' || p[1] > '9') break;
      b = std::strtol(p + 1, &end, 10);
      p = end;
    }
    // A range is bounded by the largest CPU set anyone uses.
    for (long c = a; c <= b && c < 65536; ++c) cpus.push_back(int(c));
  }
  return cpus;
}

uint32_t ThreadBudget_PhysicalCores() {
  std::lock_guard lock(g_budgetMutex);
  return Budget().physicalCores;
}

uint32_t ThreadBudget_LogicalCpus() {
  std::lock_guard lock(g_budgetMutex);
  return Budget().logicalCpus;
}

uint32_t ThreadBudget_Total() {
  std::lock_guard lock(g_budgetMutex);
  return Budget().budget;
}

// With a budget of 3, a first pool wanting 2 gets 2, a second wanting 2 gets 1 ("clamped"), and a
// third wanting 1 gets 0 ("starved"). Callers therefore have to cope with 0 workers.
uint32_t ThreadBudget_Take(const char* pool, uint32_t wanted, const char* envName) {
  if (pool == nullptr) pool = "?";
  std::lock_guard lock(g_budgetMutex);
  BudgetState& s = Budget();
  // A repeated call returns the recorded count and ignores the new wanted and envName.
  if (Grant* g = FindGrant(s, pool)) return g->granted;
  Grant g{pool, 0, wanted, "budget", false};
  std::string env = envName != nullptr ? Env_Value(envName) : std::string();
  uint64_t fromEnv = 0;
  const bool envOk = !env.empty() && Env_ParseNumber(env.c_str(), 0, kMaxWorkers, &fromEnv);
  if (!env.empty() && !envOk)
    std::fprintf(stderr, "[env] %s=%s is not a whole number in 0..%u — using the budget\n", envName,
                 env.c_str(), unsigned(kMaxWorkers));
  // A count from the environment is granted as it stands, even above the wanted number, and takes
  // nothing from the slots left for other pools.
  if (envOk) {
    g.granted = uint32_t(fromEnv);
    g.tag = "env";
  } else {
    g.granted = std::min(s.remaining, wanted);
    if (s.remaining < wanted) g.tag = s.remaining > 0 ? "clamped" : "starved";
    s.remaining -= g.granted;
  }
  s.grants.push_back(g);
  s.dirty = true;
  return g.granted;
}

void ThreadBudget_Note(const char* pool, uint32_t threads, const char* reason) {
  if (pool == nullptr) pool = "?";
  std::lock_guard lock(g_budgetMutex);
  BudgetState& s = Budget();
  // Noting a known pool overwrites its count but keeps its tag and its place inside or outside the
  // budget. The same count again does not trigger a new report.
  if (Grant* g = FindGrant(s, pool)) {
    if (g->granted != threads) s.dirty = true;
    g->granted = threads;
    return;
  }
  s.grants.push_back(
      {pool, threads, threads, reason != nullptr ? reason : "outside the budget", true});
  s.dirty = true;
}

void ThreadBudget_Report() {
  std::lock_guard lock(g_budgetMutex);
  BudgetState& s = Budget();
  if (!s.dirty) return;
  s.dirty = false;
  std::fprintf(stderr,
               "[threads] machine: %u physical cores, %u logical cpus%s -> budget %u worker%s%s "
               "(reserve 2, committed 3, floor 3@4c+, cap 6)\n",
               s.physicalCores, s.logicalCpus,
               s.topologyRead ? "" : " (topology unreadable, halved)", s.budget,
               s.budget == 1 ? "" : "s", s.overridden ? " [TG_WORKERS override]" : "");
  for (const Grant& g : s.grants)
    if (!g.outside)
      std::fprintf(stderr, "[threads]   %-12s %u of %u wanted (%s)\n", g.name.c_str(), g.granted,
                   g.wanted, g.tag.c_str());
  // Printed once any pool is recorded, even if all of them are outside the budget.
  if (!s.grants.empty())
    std::fprintf(stderr, "[threads]   %u worker slot%s unclaimed\n", s.remaining,
                 s.remaining == 1 ? "" : "s");
  uint32_t outside = 0;
  for (const Grant& g : s.grants) {
    if (!g.outside) continue;
    std::fprintf(stderr, "[threads]   %-12s %u outside the budget (%s)\n", g.name.c_str(),
                 g.granted, g.tag.c_str());
    outside += g.granted;
  }
  // The total uses the whole budget, not just the slots handed out, so it describes the largest
  // load.
  if (outside != 0)
    std::fprintf(stderr,
                 "[threads]   total runnable at a burst: %u budget + %u outside + pump + the "
                 "guest's busy threads, on %u physical cores\n",
                 s.budget, outside, s.physicalCores);
}

bool ThreadBudget_SetLowPriority(bool low) {
  // Read once, so later changes to the variable have no effect. Any non-empty value disables the
  // function, "0" included.
  static const bool disabled = !Env_Value("TG_NO_LOW_PRIORITY").empty();
  if (disabled) return false;
  static const int baseNice = [] {
    // getpriority can legitimately return -1, so a failure shows only in errno, which must be
    // cleared first. The base is sampled once, from the first thread to get here, and then serves
    // every thread.
    errno = 0;
    int v = getpriority(PRIO_PROCESS, 0);
    return errno != 0 ? 0 : v;
  }();
  const id_t tid = id_t(syscall(SYS_gettid));
  // On Linux a thread id limits the change to that thread. Going back to the base value can be
  // refused without the right to raise priority, and the function then returns false.
  return setpriority(PRIO_PROCESS, tid, baseNice + (low ? 10 : 0)) == 0;
}

void ThreadBudget_NameSelf(const char* name) {
  char host[16];
  std::strncpy(host, name, sizeof(host) - 1);
  // strncpy adds no terminator when the name fills the space, and Linux rejects names longer than
  // 15 characters.
  host[sizeof(host) - 1] = '\0';
  pthread_setname_np(pthread_self(), host);
}

void ThreadBudget_PinProcessAway() {
  const PinPlan& plan = Plan();
  if (!plan.active) {
    if (GuestPinForced())
      std::fprintf(stderr,
                   "[pin] TG_GUEST_PIN: refused (no SMT topology, too few CPUs, or no mask)\n");
    else
      std::fprintf(stderr, "[pin] thread placement OFF (%s; TG_GUEST_PIN=1/2 forces it)\n",
                   Env_Value("TG_GUEST_PIN") == "0" ? "TG_GUEST_PIN=0"
                                                    : "under eight physical cores or no SMT");
    return;
  }
  const char* result = "ok";
  // Thread id 0 means the calling thread, and new threads inherit its mask. Call this before
  // starting others; those already running are reached by ThreadBudget_PinSweep.
  if (const int rc = SetTaskAffinity(0, plan.rest); rc != 0) result = std::strerror(rc);
  std::string cpus;
  for (size_t i = 0; i < plan.siblings.size(); ++i)
    cpus += (i == 0 ? "" : ",") + std::to_string(plan.siblings[i]);
  std::fprintf(stderr,
               "[pin] thread placement mode %d (%s; TG_GUEST_PIN=0 is the control): process "
               "confined away from cpus {%s}; Main Thread -> cpu %d, Draw Thread -> cpu %d, "
               "tg-pump -> %d, tg-draw -> %d (%s)\n",
               plan.mode,
               Env_Value("TG_GUEST_PIN").empty() ? "the default from 8 physical cores with SMT"
                                                 : "TG_GUEST_PIN",
               cpus.c_str(), plan.reserved[0], plan.reserved[1], plan.reserved[2], plan.reserved[3],
               result);
}

void ThreadBudget_PinRest(pthread_t thread) {
  const PinPlan& plan = Plan();
  if (!plan.active) return;
  cpu_set_t set;
  // This is the caller's mask, not that of the given thread. If fewer than two CPUs are left after
  // removing the siblings, for example because the caller is itself pinned, the plan's own mask is
  // used instead.
  if (!SelfAffinity(&set)) return;
  for (int cpu : plan.siblings)
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_CLR(cpu, &set);
  if (CPU_COUNT(&set) < 2) set = plan.rest;
  SetThreadAffinity(thread, set);
}

bool ThreadBudget_PinNamedThread(const char* name, pthread_t thread) {
  const PinPlan& plan = Plan();
  if (!plan.active) return false;
  int role = -1;
  // The match is exact and covers the first two roles; "tg-pump" and "tg-draw" return false here
  // and are placed by the sweep.
  if (std::strcmp(name, kRoleNames[0]) == 0) role = 0;
  if (std::strcmp(name, kRoleNames[1]) == 0) role = 1;
  if (role < 0 || plan.reserved[role] < 0) return false;
  const int cpu = plan.reserved[role];
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const int rc = SetThreadAffinity(thread, one);
  std::fprintf(stderr, "[pin] '%s' -> cpu %d (%s)\n", name, cpu,
               rc == 0 ? "ok" : std::strerror(rc));
  // The sweep runs even if pinning failed, and moves other threads off the reserved cores.
  ThreadBudget_PinSweep();
  return rc == 0;
}

// Works in two passes over /proc/self/task. The first picks for each role the thread of that name
// with the most CPU time; the second pins those winners and moves every other thread that may run
// on a reserved core.
void ThreadBudget_PinSweep() {
  const PinPlan& plan = Plan();
  if (!plan.active) return;
  const std::string taskDir = Root() + "/proc/self/task";
  DIR* dir = opendir(taskDir.c_str());
  if (dir == nullptr) return;
  std::vector<int> tids;
  int winner[4] = {-1, -1, -1, -1};
  unsigned long best[4] = {0, 0, 0, 0};
  const int roles = plan.mode == 2 ? 4 : 2;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int tid = std::atoi(e->d_name);
    tids.push_back(tid);
    char comm[32];
    // A thread can end while the directory is being read. Its id is already in the list, but the
    // affinity query in the second pass fails and skips it.
    if (!ReadLine(taskDir + "/" + e->d_name + "/comm", comm, 31)) continue;
    for (int r = 0; r < roles; ++r) {
      if (std::strncmp(comm, kRoleNames[r], std::strlen(kRoleNames[r])) != 0) continue;
      unsigned long user = 0, sys = 0;
      char stat[1024];
      if (ReadLine(taskDir + "/" + e->d_name + "/stat", stat, 1023)) {
        // The thread name in a stat line may contain spaces and parentheses, so fields are counted
        // from the last ')'. Eleven are skipped to reach user and system time.
        if (const char* close = std::strrchr(stat, ')'))
          if (std::sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                          &sys) != 2)
            user = sys = 0;
      }
      // The first match wins even with zero time, and on a tie the later one replaces it.
      if (winner[r] < 0 || user + sys >= best[r]) {
        winner[r] = tid;
        best[r] = user + sys;
      }
    }
  }
  closedir(dir);
  int moved = 0;
  for (int tid : tids) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (GetTaskAffinity(tid, &set) != 0) continue;
    int role = -1;
    for (int r = 0; r < roles; ++r)
      if (winner[r] == tid && plan.reserved[r] >= 0) role = r;
    if (role >= 0) {
      const int cpu = plan.reserved[role];
      // A thread already in place is left alone, which keeps repeated sweeps quiet.
      if (IsOnly(set, cpu)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (SetTaskAffinity(tid, one) == 0)
        std::fprintf(stderr, "[pin] '%s' (tid %d) -> cpu %d\n", kRoleNames[role], tid, cpu);
    } else if (TouchesReserved(plan, set) && SetTaskAffinity(tid, plan.rest) == 0) {
      // Threads that share a role's name but lost the comparison are counted here too.
      ++moved;
    }
  }
  if (moved != 0)
    std::fprintf(stderr, "[pin] sweep moved %d thread(s) off the reserved cores\n", moved);
}

void ThreadBudget_ResetForTesting(const char* root, std::vector<int> cpus) {
  {
    // The new root and CPUs are stored before the caches are dropped; in the other order, a caller
    // in between could rebuild them from the old values.
    std::lock_guard lock(g_rootMutex);
    g_root = root != nullptr ? root : "";
    g_affinity = std::move(cpus);
  }
  {
    std::lock_guard lock(g_budgetMutex);
    g_budget.reset();
  }
  std::lock_guard lock(g_pinMutex);
  g_plan.reset();
}

void ThreadBudget_SetAffinityCallsForTesting(ThreadBudgetAffinityCalls calls) {
  std::lock_guard lock(g_rootMutex);
  g_affinityCalls = std::move(calls);
}

int ThreadBudget_PlanMode() { return Plan().mode; }
int ThreadBudget_ReservedCpu(int role) {
  // A role outside 0 to 3 gives -1 without building the plan.
  return role >= 0 && role < 4 ? Plan().reserved[role] : -1;
}
