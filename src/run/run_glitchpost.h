// One whole run of the program: what main does, callable from a harness
// that runs the program many times in one process.
#ifndef GLITCHPOST_RUN_RUN_GLITCHPOST_H_
#define GLITCHPOST_RUN_RUN_GLITCHPOST_H_

// Reads the options, discovers the product, reads the report from standard
// input and sends it (or prints it); returns the exit code. Never throws:
// an unexpected error is printed and gives 1.
int run_glitchpost(int argc, char** argv);

#endif  // GLITCHPOST_RUN_RUN_GLITCHPOST_H_
