/*
 * Hands the program's command-line arguments to mirvek::shell::run and does nothing else.
 */
#include "shell/app.h"

// Reaching the end of main without a return statement exits with status 0.
int main(int argc, char** argv) { mirvek::shell::run(argc, argv); }
