// glitchpost: sends one error report about the installed product to the
// maker's feedback service.
#include "run/run_glitchpost.h"

int main(int argc, char** argv) { return run_glitchpost(argc, argv); }
