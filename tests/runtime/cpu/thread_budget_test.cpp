// The thread budget and the pin plan over fake sysfs/procfs trees. Every case that sets
// an environment switch or moves threads runs in a child of its own.
#include "runtime/cpu/thread_budget.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/capture.h"
#include "tests/support/cpu_topology.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The budget tests run on this set whatever the machine has.
const std::vector<int> kEightCpus = {0, 1, 2, 3, 4, 5, 6, 7};

TEST(ThreadBudget, FormulaTable) {
  const struct {
    uint32_t cores, budget;
  } rows[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 3}, {8, 3}, {9, 4}, {10, 5}, {11, 6}, {16, 6}};
  for (const auto& row : rows) EXPECT_EQ(ThreadBudget_Formula(row.cores), row.budget) << row.cores;
}

TEST(ThreadBudget, SiblingLists) {
  const struct {
    const char* line;
    std::vector<int> cpus;
  } rows[] = {{"0,8", {0, 8}},         {"0-3", {0, 1, 2, 3}}, {"4-2", {}},
              {"1, 5-6\n", {1, 5, 6}}, {"x,3", {}},           {"2,y", {2}}};
  for (const auto& row : rows)
    EXPECT_EQ(ThreadBudget_ParseSiblings(row.line), row.cpus) << row.line;
}

TEST(ThreadBudget, TakeAndNoteTableOnFourCores) {
  ProcessResult r = RunInChild([] {
    TempDir root;
    FakeTopology(root.path(), 4, 0, kEightCpus);
    unsetenv("TG_WORKERS");
    setenv("TG_TEST_POOL_WORKERS", "lots", 1);
    ThreadBudget_ResetForTesting(root.path().c_str(), kEightCpus);
    if (ThreadBudget_PhysicalCores() != 4 || ThreadBudget_Total() != 3) _exit(3);
    const struct {
      uint32_t got, want;
    } rows[] = {
        {ThreadBudget_Take("guard", 4, nullptr), 3},
        {ThreadBudget_Take("pipeline", 2, nullptr), 0},
        {ThreadBudget_Take("guard", 9, nullptr), 3},
        {ThreadBudget_Take("envpool", 2, "TG_TEST_POOL_WORKERS"), 0},
    };
    for (const auto& row : rows)
      if (row.got != row.want) _exit(4);
    ThreadBudget_Note("audio", 2, nullptr);
    ThreadBudget_Note("audio", 3, "ignored on a second note");
    ThreadBudget_Report();
    ThreadBudget_Report();  // nothing changed: silent
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "[env] TG_TEST_POOL_WORKERS=lots is not a whole number in 0..64 — using the budget\n"
            "[threads] machine: 4 physical cores, 8 logical cpus -> budget 3 workers (reserve 2, "
            "committed 3, floor 3@4c+, cap 6)\n"
            "[threads]   guard        3 of 4 wanted (clamped)\n"
            "[threads]   pipeline     0 of 2 wanted (starved)\n"
            "[threads]   envpool      0 of 2 wanted (starved)\n"
            "[threads]   0 worker slots unclaimed\n"
            "[threads]   audio        3 outside the budget (outside the budget)\n"
            "[threads]   total runnable at a burst: 3 budget + 3 outside + pump + the guest's "
            "busy threads, on 4 physical cores\n");
}

TEST(ThreadBudget, WorkersOverrideAndUnreadableTopology) {
  ProcessResult r = RunInChild([] {
    TempDir root;  // empty: no topology at all
    setenv("TG_WORKERS", "0", 1);
    ThreadBudget_ResetForTesting(root.path().c_str());
    ThreadBudget_Report();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Without core_id every CPU counts as a core of its own.
  EXPECT_TRUE(Has(r.err, "physical cores, ")) << r.err;
  EXPECT_TRUE(Has(r.err, "-> budget 0 workers [TG_WORKERS override]")) << r.err;
  EXPECT_FALSE(Has(r.err, "unclaimed")) << "no grants, no notes: only the machine line";
}

TEST(ThreadBudget, WorkersThatAreNotANumberKeepTheFormula) {
  const struct {
    const char* value;
    bool overridden;
  } rows[] = {{"abc", false}, {"-1", false}, {"65", false}, {"2", true}};
  for (const auto& row : rows) {
    ProcessResult r = RunInChild([&] {
      TempDir root;
      FakeTopology(root.path(), 4, 0, kEightCpus);
      setenv("TG_WORKERS", row.value, 1);
      ThreadBudget_ResetForTesting(root.path().c_str(), kEightCpus);
      ThreadBudget_Report();
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (row.overridden) {
      EXPECT_TRUE(Has(r.err, "-> budget 2 workers [TG_WORKERS override]")) << r.err;
    } else {
      EXPECT_TRUE(Has(r.err, std::string("[env] TG_WORKERS=") + row.value)) << r.err;
      EXPECT_TRUE(Has(r.err, "-> budget 3 workers (reserve")) << r.err;
      EXPECT_FALSE(Has(r.err, "override")) << r.err;
    }
  }
}

// Runs `body` in a child over a fake SMT topology with `pin` as TG_GUEST_PIN (null: unset).
ProcessResult WithPlan(const char* pin, int smtCores, void (*body)()) {
  return RunInChild([=] {
    TempDir root;
    FakeTopology(root.path(), 1024, smtCores);
    if (pin != nullptr)
      setenv("TG_GUEST_PIN", pin, 1);
    else
      unsetenv("TG_GUEST_PIN");
    setenv("TG_FAKE_ROOT", root.path().c_str(), 1);
    ThreadBudget_ResetForTesting(root.path().c_str());
    body();
  });
}

std::string TopCpus(int n, bool withSiblings) {
  std::vector<int> cpus = OurCpus();
  std::string text;
  for (int i = 0; i < n; ++i) {
    int cpu = cpus[cpus.size() - 1 - size_t(i)];
    text += (i == 0 ? "" : ",") + std::to_string(cpu);
    if (withSiblings) text += "," + std::to_string(cpu + 512);
  }
  return text;
}

TEST(PinPlan, DefaultModeTwoOnAnSmtMachine) {
  if (OurCpus().size() < 8) GTEST_SKIP() << "needs 8 CPUs for the default plan";
  ProcessResult r = WithPlan(nullptr, 4, [] {
    ThreadBudget_PinProcessAway();
    if (ThreadBudget_PinNamedThread("tg-pump", pthread_self())) _exit(5);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<int> cpus = OurCpus();
  const size_t n = cpus.size();
  char want[512];
  std::snprintf(want, sizeof want,
                "[pin] thread placement mode 2 (the default from 8 physical cores with SMT; "
                "TG_GUEST_PIN=0 is the control): process confined away from cpus {%s}; Main "
                "Thread -> cpu %d, Draw Thread -> cpu %d, tg-pump -> %d, tg-draw -> %d (ok)\n",
                TopCpus(4, true).c_str(), cpus[n - 1], cpus[n - 2], cpus[n - 3], cpus[n - 4]);
  EXPECT_TRUE(Has(r.err, want)) << r.err;
}

TEST(PinPlan, ModeOneAndRefusals) {
  if (OurCpus().size() < 4) GTEST_SKIP() << "needs 4 CPUs";
  ProcessResult one = WithPlan("1", 4, [] {
    if (ThreadBudget_PlanMode() != 1 || ThreadBudget_ReservedCpu(2) != -1) _exit(6);
    ThreadBudget_PinProcessAway();
  });
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_TRUE(Has(one.err, "[pin] thread placement mode 1 (TG_GUEST_PIN; ")) << one.err;
  EXPECT_TRUE(Has(one.err, "tg-pump -> -1, tg-draw -> -1 (ok)")) << one.err;
  ProcessResult refused = WithPlan("2", 0, [] { ThreadBudget_PinProcessAway(); });
  EXPECT_EQ(refused.err,
            "[pin] TG_GUEST_PIN: refused (no SMT topology, too few CPUs, or no mask)\n");
  ProcessResult off = WithPlan("0", 4, [] { ThreadBudget_PinProcessAway(); });
  EXPECT_EQ(off.err, "[pin] thread placement OFF (TG_GUEST_PIN=0; TG_GUEST_PIN=1/2 forces it)\n");
}

// The sweep pins the busiest "tg-pump" to its CPU and moves other threads off the
// reserved cores; a second sweep finds nothing to do.
TEST(PinPlan, SweepPlacesThePumpAndMovesTheRest) {
  if (OurCpus().size() < 8) GTEST_SKIP() << "needs 8 CPUs";
  ProcessResult r = WithPlan("2", 4, [] {
    const fs::path root = std::getenv("TG_FAKE_ROOT");
    std::atomic<int> pumpTid{0};
    std::atomic<bool> done{false};
    std::thread pump([&] {
      pumpTid = int(syscall(SYS_gettid));
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (pumpTid == 0) std::this_thread::yield();
    const fs::path tasks = root / "proc/self/task";
    const int self = int(syscall(SYS_gettid));
    Write(tasks / std::to_string(pumpTid) / "comm", "tg-pump\n");
    Write(tasks / std::to_string(pumpTid) / "stat", "1 (tg-pump) S 1 1 1 1 1 1 1 1 1 1 7 9\n");
    Write(tasks / std::to_string(self) / "comm", "worker\n");
    ThreadBudget_PinSweep();
    cpu_set_t set;
    sched_getaffinity(pumpTid, sizeof set, &set);
    const int cpu = ThreadBudget_ReservedCpu(2);
    if (CPU_COUNT(&set) != 1 || !CPU_ISSET(cpu, &set)) _exit(7);
    std::fprintf(stderr, "--- second sweep\n");
    ThreadBudget_PinSweep();
    done = true;
    pump.join();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[pin] 'tg-pump' (tid ")) << r.err;
  EXPECT_TRUE(
      Has(r.err, "[pin] sweep moved 1 thread(s) off the reserved cores\n--- second sweep\n"))
      << r.err;
  EXPECT_TRUE(r.err.size() >= 17 && r.err.substr(r.err.size() - 17) == "--- second sweep\n")
      << "the second sweep prints nothing: " << r.err;
}

TEST(PinPlan, NamedMainThreadGoesToItsCpu) {
  if (OurCpus().size() < 8) GTEST_SKIP() << "needs 8 CPUs";
  ProcessResult r = WithPlan("2", 4, [] {
    if (!ThreadBudget_PinNamedThread("Main Thread", pthread_self())) _exit(8);
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    if (CPU_COUNT(&set) != 1 || !CPU_ISSET(ThreadBudget_ReservedCpu(0), &set)) _exit(9);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(
      Has(r.err, "[pin] 'Main Thread' -> cpu " + std::to_string(OurCpus().back()) + " (ok)\n"))
      << r.err;
}
}  // namespace
