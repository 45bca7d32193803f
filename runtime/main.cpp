/*
 * Passes the command line to TgMain and returns its result as the exit status.
 */
#include "runtime/cpu/startup/startup.h"

int main(int argc, char** argv) { return TgMain(argc, argv); }
