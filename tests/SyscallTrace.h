// Test support (Linux): running a program under strace, to trace its system calls, to kill
// it at the entry of one of them or to hold it there for a while, and reading the trace.
#pragma once

#include <string>
#include <vector>

#include "tests/TestProcess.h"

namespace tes {
namespace test {

// One completed system call of the traced process's main thread.
struct SystemCall {
  std::string Name;      // "openat"
  std::string Arguments; // as strace shows them, without the parentheses
  std::string Result;    // "3", "0", "-1 ENOENT (No such file or directory)", ...
  int Occurrence = 0;    // the how-manieth call of this name in the thread (strace's when=)
};

// True when strace is installed and can trace a child here (ptrace may be forbidden).
bool CanTrace();

// Runs Program with Arguments under `strace -f -o TraceFile`, with the further strace
// Options (such as "-e", "trace=openat"). The program gets the environment a traced
// sanitizer build needs (the leak checker cannot run under ptrace).
ProcessResult RunTraced(const std::string& TraceFile, const std::vector<std::string>& Options,
                        const std::string& Program, const std::vector<std::string>& Arguments);

// Limits with the environment a traced sanitizer build needs, for a traced run that is
// started some other way (strace -u, a shell that starts strace).
ProcessLimits TracedLimits(ProcessLimits Limits = {});

// The completed calls of the main thread (the first one in the trace) in TraceFile, in order.
// Occurrence counts every call of a name that the trace holds: it is strace's count where
// the trace holds all calls of that name.
std::vector<SystemCall> ReadTrace(const std::string& TraceFile);

// The descriptor a call returned, or -1.
int ReturnedDescriptor(const SystemCall& Call);
// The first argument of a call as a descriptor, or -1 when it is none.
int FirstDescriptor(const SystemCall& Call);

} // namespace test
} // namespace tes
