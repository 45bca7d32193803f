// The thread budget and the pin plan over fake sysfs/procfs trees. Every case that sets
// an environment switch or moves threads runs in a child of its own.
#include "runtime/cpu/thread_budget.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "tests/support/capture.h"
#include "tests/support/cpu_topology.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
// The tests run on this set whatever the machine has.
const std::vector<int> kEightCpus = {0, 1, 2, 3, 4, 5, 6, 7};

// Creates the parent directories first, since a stream does not. The stream is closed when the
// statement ends, so the text can be read as soon as Write returns.
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(ThreadBudget, FormulaTable) {
  // The numbers follow from the terms that the report prints: reserve 2, committed 3, floor 3 from
  // four cores, cap 6. Ten cores give 10 - 2 - 3 = 5; eight give 8 - 5 = 3; four would give less
  // than nothing and get the floor of 3; sixteen would give 11 and are capped at 6. Below four
  // cores there is no floor and the budget is 0.
  const struct {
    uint32_t cores, budget;
  } rows[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 3}, {8, 3}, {9, 4}, {10, 5}, {11, 6}, {16, 6}};
  for (const auto& row : rows) EXPECT_EQ(ThreadBudget_Formula(row.cores), row.budget) << row.cores;
}

TEST(ThreadBudget, SiblingLists) {
  // Parsing stops at the first part it cannot read and keeps what came before: "2,y" gives {2} but
  // "x,3" gives nothing. A backward range such as 4-2 adds no CPU, and a space after the comma or
  // a newline at the end does no harm.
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
    // Not a number, so the envpool request below must fall back to the budget and leave one
    // warning.
    setenv("TG_TEST_POOL_WORKERS", "lots", 1);
    ThreadBudget_ResetForTesting(root.path().c_str(), kEightCpus);
    // A failed check leaves the child through _exit with a number of its own, so the exit code
    // seen by the parent tells which check it was.
    if (ThreadBudget_PhysicalCores() != 4 || ThreadBudget_Total() != 3) _exit(3);
    // The initialisers run from top to bottom, and the result depends on it: guard takes all 3
    // workers, so pipeline and envpool find none. When guard asks again, for 9, it gets its
    // earlier 3 back and the report still shows "3 of 4 wanted".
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
    // The second note under the same name replaces the count, 2 becoming 3, but not the text. The
    // report therefore has one audio line, with the wording used for a null text.
    ThreadBudget_Note("audio", 2, nullptr);
    ThreadBudget_Note("audio", 3, "ignored on a second note");
    ThreadBudget_Report();
    ThreadBudget_Report();  // nothing changed: silent
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The whole of stderr is compared, which also proves that the second report printed nothing.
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
    // Zero is a valid override meaning no workers at all, not the same as leaving the variable
    // unset.
    setenv("TG_WORKERS", "0", 1);
    // No CPU list is injected here, so the number of cores depends on the machine and the checks
    // below leave it open.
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
  // 65 is one past the accepted range of 0..64 and is refused, not lowered to 64. The valid row
  // uses 2 because the formula gives 3 for four cores, so an override that had no effect would
  // show.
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

// The affinity calls of a child, against a table instead of the machine: every task and
// thread starts on the injected CPUs, and each set is recorded and printed.
struct FakeAffinity {
  // Keyed by task id. A task without an entry counts as being on all eight CPUs; entries appear
  // when a set is made or when a test plants one.
  std::map<int, cpu_set_t> tasks;
  std::map<pthread_t, cpu_set_t> threads;
};
// Global because the hooks and the test bodies are lambdas without captures. It is filled only
// inside child processes, so each test starts with empty tables.
FakeAffinity g_fake;

// Ascending and separated by commas, without spaces or ranges: CPUs 0 to 3 give "0,1,2,3". The
// expected outputs match this text exactly.
std::string CpuList(const cpu_set_t& set) {
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

cpu_set_t SetOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  // CPU_SET only adds a bit, so the uninitialised set has to be cleared first.
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

void InjectFakeAffinity() {
  ThreadBudgetAffinityCalls calls;
  calls.getTask = [](int tid, cpu_set_t* set) {
    auto it = g_fake.tasks.find(tid);
    *set = it != g_fake.tasks.end() ? it->second : SetOf(kEightCpus);
    return 0;
  };
  calls.setTask = [](int tid, const cpu_set_t& set) {
    g_fake.tasks[tid] = set;
    // Goes to stderr like the [pin] lines, so a single expected string checks the calls, the
    // messages and their order.
    std::fprintf(stderr, "<set task %d to %s>\n", tid, CpuList(set).c_str());
    return 0;
  };
  calls.setThread = [](pthread_t thread, const cpu_set_t& set) {
    g_fake.threads[thread] = set;
    // A pthread_t differs from run to run, so the output only says whether the target was the
    // calling thread.
    std::fprintf(stderr, "<set thread%s to %s>\n",
                 pthread_equal(thread, pthread_self()) ? " self" : "", CpuList(set).c_str());
    return 0;
  };
  ThreadBudget_SetAffinityCallsForTesting(std::move(calls));
}

// Runs `body` in a child over a fake SMT topology of eight CPUs with `pin` as TG_GUEST_PIN
// (null: unset); affinity goes to the fake table, so any machine runs it the same.
ProcessResult WithPlan(const char* pin, int smtCores, void (*body)()) {
  return RunInChild([=] {
    TempDir root;
    // The siblings in the expected output lie 512 apart, 7 with 519, and so outside the eight
    // injected CPUs. Each of CPUs 0 to 7 is therefore on a core of its own.
    FakeTopology(root.path(), 1024, smtCores, kEightCpus);
    if (pin != nullptr)
      setenv("TG_GUEST_PIN", pin, 1);
    else
      unsetenv("TG_GUEST_PIN");
    // The body is a plain function pointer and cannot capture root, so a test that needs the fake
    // tree finds its path here.
    setenv("TG_FAKE_ROOT", root.path().c_str(), 1);
    ThreadBudget_ResetForTesting(root.path().c_str(), kEightCpus);
    InjectFakeAffinity();
    body();
  });
}

TEST(PinPlan, DefaultModeTwoOnAnSmtMachine) {
  ProcessResult r = WithPlan(nullptr, 4, [] {
    ThreadBudget_PinProcessAway();
    // The pump is not placed by name: the call must return false and print nothing. It gets its
    // CPU from the sweep.
    if (ThreadBudget_PinNamedThread("tg-pump", pthread_self())) _exit(5);
    // A new guest thread goes to the CPUs left over.
    ThreadBudget_PinRest(pthread_self());
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Mode 2 reserves four cores from the top down, CPUs 7, 6, 5 and 4 with their siblings, which
  // leaves 0 to 3 for the process and for other guest threads.
  EXPECT_EQ(r.err,
            "<set task 0 to 0,1,2,3>\n"
            "[pin] thread placement mode 2 (the default from 8 physical cores with SMT; "
            "TG_GUEST_PIN=0 is the control): process confined away from cpus "
            "{7,519,6,518,5,517,4,516}; Main Thread -> cpu 7, Draw Thread -> cpu 6, tg-pump -> "
            "5, tg-draw -> 4 (ok)\n"
            "<set thread self to 0,1,2,3>\n");
}

TEST(PinPlan, NoPlanBelowEightCoresOrWithoutSmt) {
  // One row has cores enough but no SMT, the other has SMT on only four cores; either lack alone
  // turns the plan off.
  const struct {
    int smtCores;
    int cores;
  } rows[] = {{0, 1024}, {4, 4}};
  for (const auto& row : rows) {
    ProcessResult r = RunInChild([&] {
      TempDir root;
      FakeTopology(root.path(), row.cores, row.smtCores, kEightCpus);
      unsetenv("TG_GUEST_PIN");
      ThreadBudget_ResetForTesting(root.path().c_str(), kEightCpus);
      InjectFakeAffinity();
      if (ThreadBudget_PlanMode() != 0) _exit(10);
      // Without a plan this prints the OFF line, and the two calls after it must do nothing: the
      // expected output contains no "<set" line.
      ThreadBudget_PinProcessAway();
      ThreadBudget_PinRest(pthread_self());
      if (ThreadBudget_PinNamedThread("Main Thread", pthread_self())) _exit(11);
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err,
              "[pin] thread placement OFF (under eight physical cores or no SMT; "
              "TG_GUEST_PIN=1/2 forces it)\n")
        << row.cores << " cores, " << row.smtCores << " with SMT";
  }
}

TEST(PinPlan, ModeOneAndRefusals) {
  ProcessResult one = WithPlan("1", 4, [] {
    // Mode 1 reserves only CPUs 7 and 6, leaving 0 to 5 to the process. Slot 2 belongs to the
    // pump, which has no CPU in this mode and reads as -1.
    if (ThreadBudget_PlanMode() != 1 || ThreadBudget_ReservedCpu(2) != -1) _exit(6);
    ThreadBudget_PinProcessAway();
  });
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_TRUE(Has(one.err, "<set task 0 to 0,1,2,3,4,5>\n")) << one.err;
  EXPECT_TRUE(Has(one.err, "[pin] thread placement mode 1 (TG_GUEST_PIN; ")) << one.err;
  EXPECT_TRUE(Has(one.err,
                  "{7,519,6,518}; Main Thread -> cpu 7, Draw Thread -> cpu 6, "
                  "tg-pump -> -1, tg-draw -> -1 (ok)"))
      << one.err;
  // Asking for a mode does not get round the topology check: with no SMT cores the plan is refused
  // and no affinity call is made.
  ProcessResult refused = WithPlan("2", 0, [] { ThreadBudget_PinProcessAway(); });
  EXPECT_EQ(refused.err,
            "[pin] TG_GUEST_PIN: refused (no SMT topology, too few CPUs, or no mask)\n");
  // This topology would get mode 2 by default, so the switch alone turns the plan off, and the
  // line names it as the reason.
  ProcessResult off = WithPlan("0", 4, [] { ThreadBudget_PinProcessAway(); });
  EXPECT_EQ(off.err, "[pin] thread placement OFF (TG_GUEST_PIN=0; TG_GUEST_PIN=1/2 forces it)\n");
}

// The sweep pins the busiest "tg-pump" to its CPU and moves other threads off the
// reserved cores; a second sweep finds nothing to do.
TEST(PinPlan, SweepPlacesThePumpAndMovesTheRest) {
  ProcessResult r = WithPlan("2", 4, [] {
    const fs::path tasks = fs::path(std::getenv("TG_FAKE_ROOT")) / "proc/self/task";
    // Two pumps: the busier one (more user + system time) wins the CPU.
    Write(tasks / "101/comm", "tg-pump\n");
    // Fields 14 and 15 of a stat line are user and system time: 7 + 9 = 16 for task 101 against 3
    // + 2 = 5 for task 102.
    Write(tasks / "101/stat", "101 (tg-pump) S 1 1 1 1 1 1 1 1 1 1 7 9\n");
    Write(tasks / "102/comm", "tg-pump\n");
    Write(tasks / "102/stat", "102 (tg-pump) S 1 1 1 1 1 1 1 1 1 1 3 2\n");
    // Has no stat file and must be moved all the same.
    Write(tasks / "103/comm", "worker\n");
    // Already off the reserved cores: left alone.
    Write(tasks / "104/comm", "worker\n");
    // Narrower than the 0 to 3 that the sweep hands out, so a needless move would show up as a set
    // on task 104.
    g_fake.tasks[104] = SetOf({0, 1});
    ThreadBudget_PinSweep();
    const cpu_set_t pump = g_fake.tasks.at(101);
    if (CPU_COUNT(&pump) != 1 || !CPU_ISSET(ThreadBudget_ReservedCpu(2), &pump)) _exit(7);
    std::fprintf(stderr, "--- second sweep\n");
    // getTask now returns what the first sweep stored, 101 on CPU 5 and both 102 and 103 on 0 to
    // 3, so no task needs a change.
    ThreadBudget_PinSweep();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Task order follows the directory listing; the lines are checked one by one.
  for (const char* line : {"<set task 101 to 5>\n[pin] 'tg-pump' (tid 101) -> cpu 5\n",
                           "<set task 102 to 0,1,2,3>\n", "<set task 103 to 0,1,2,3>\n"})
    EXPECT_TRUE(Has(r.err, line)) << line << r.err;
  EXPECT_FALSE(Has(r.err, "task 104")) << r.err;
  // The two are 102 and 103; the pump that got its own CPU is not counted as moved.
  EXPECT_TRUE(
      Has(r.err, "[pin] sweep moved 2 thread(s) off the reserved cores\n--- second sweep\n"))
      << r.err;
  // 17 is the length of "--- second sweep\n". The size is tested first because the subtraction
  // would wrap around on shorter text.
  EXPECT_TRUE(r.err.size() >= 17 && r.err.substr(r.err.size() - 17) == "--- second sweep\n")
      << "the second sweep prints nothing: " << r.err;
}

TEST(PinPlan, NamedMainThreadGoesToItsCpu) {
  ProcessResult r = WithPlan("2", 4, [] {
    if (!ThreadBudget_PinNamedThread("Main Thread", pthread_self())) _exit(8);
    const cpu_set_t set = g_fake.threads.at(pthread_self());
    if (CPU_COUNT(&set) != 1 || !CPU_ISSET(ThreadBudget_ReservedCpu(0), &set)) _exit(9);
    // The same thread takes the second name and moves from CPU 7 to CPU 6: a placement replaces
    // the earlier one and does not add to it.
    if (!ThreadBudget_PinNamedThread("Draw Thread", pthread_self())) _exit(12);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "<set thread self to 7>\n[pin] 'Main Thread' -> cpu 7 (ok)\n"
            "<set thread self to 6>\n[pin] 'Draw Thread' -> cpu 6 (ok)\n");
}

// A refused affinity call is named in the plan's line.
TEST(PinPlan, ARefusedConfinementIsReported) {
  ProcessResult r = WithPlan("2", 4, [] {
    ThreadBudgetAffinityCalls calls;
    calls.setTask = [](int, const cpu_set_t&) { return EPERM; };
    // Replaces the hooks that WithPlan injected. The error text must then stand where the other
    // tests see "ok", and the child still exits with 0.
    ThreadBudget_SetAffinityCallsForTesting(std::move(calls));
    ThreadBudget_PinProcessAway();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(
      Has(r.err, "tg-pump -> 5, tg-draw -> 4 (" + std::string(std::strerror(EPERM)) + ")\n"))
      << r.err;
}
}  // namespace
