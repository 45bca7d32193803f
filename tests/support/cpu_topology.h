// A fake sysfs CPU tree for thread-budget decisions in tests.
#pragma once

#include <filesystem>
#include <vector>

// The CPUs this process may run on.
std::vector<int> OurCpus();
// A topology over `cpus`: core_id = cpu % cores; the top `smtCores` CPUs each get an SMT
// sibling beyond the real ones (cpu + 512).
void FakeTopology(const std::filesystem::path& root, int cores, int smtCores,
                  const std::vector<int>& cpus = OurCpus());
