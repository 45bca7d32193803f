/*
 * Lists the CPUs in this process's affinity mask and writes topology files for a CPU list under a
 * chosen root.
 */
#include "tests/support/cpu_topology.h"

#include <fstream>
#include <string>

#include <sched.h>

namespace fs = std::filesystem;

namespace {
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

fs::path CpuDir(const fs::path& root, int cpu) {
  return root / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
}
}  // namespace

std::vector<int> OurCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

void FakeTopology(const fs::path& root, int cores, int smtCores, const std::vector<int>& cpus) {
  for (size_t i = 0; i < cpus.size(); ++i) {
    const int cpu = cpus[i];
    // With 4 cores, CPUs 1 and 5 both get core_id 1.
    Write(CpuDir(root, cpu) / "core_id", std::to_string(cpu % cores) + "\n");
    Write(CpuDir(root, cpu) / "physical_package_id", "0\n");
    // With 8 CPUs and `smtCores` 2 this holds for i = 6 and 7; adding instead of subtracting keeps
    // the unsigned value from wrapping when `smtCores` exceeds the CPU count.
    const bool smt = i + size_t(smtCores) >= cpus.size();
    Write(CpuDir(root, cpu) / "thread_siblings_list",
          smt ? std::to_string(cpu) + "," + std::to_string(cpu + 512) + "\n"
              : std::to_string(cpu) + "\n");
  }
}
