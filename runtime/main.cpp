#include "runtime/cpu/startup.h"

int main(int argc, char** argv) { return TgMain(argc, argv); }
