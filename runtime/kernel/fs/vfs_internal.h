// The resolve cache's test seam: lets a test act between an answer being computed and its
// being stored, where a create and forget on another thread would land.
#pragma once

#include <string>

// Called with the guest path just before each answer is offered to the cache; null for none.
void VfsSetBeforeRememberForTest(void (*hook)(const std::string& guestPath));
