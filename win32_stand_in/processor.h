// Internal to the Win32 stand-in: the processor architecture for a uname
// machine name, shared by GetNativeSystemInfo and its test.
#ifndef GLITCHPOST_WIN32_STAND_IN_PROCESSOR_H_
#define GLITCHPOST_WIN32_STAND_IN_PROCESSOR_H_

#include <windows.h>

#include <string>

WORD processor_architecture_of_machine(const std::string& machine);

#endif  // GLITCHPOST_WIN32_STAND_IN_PROCESSOR_H_
