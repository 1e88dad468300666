/*
 * Passes the command line to launcher_main and returns its exit status.
 */
#include "launcher/launcher.hpp"

int main(int argc, char** argv) { return orvalin::launcher::launcher_main(argc, argv); }
