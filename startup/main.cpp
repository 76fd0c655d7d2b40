/*
 * Hands the command line to RunProgram and returns its exit code.
 */
#include "startup/MainApp.h"

int main(int argc, char** argv) { return startup::RunProgram(argc, argv); }
