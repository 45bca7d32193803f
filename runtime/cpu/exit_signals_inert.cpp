// SIGINT and SIGTERM keep their default action until the orderly exit path lands.
#include "runtime/cpu/startup.h"

void InstallExitSignalHandlers() {}
