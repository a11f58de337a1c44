// The shell's records: the machine the run is on, the options and the settings beside them, and
// the console and log output, which is the console sink of every layer below.
#pragma once

#include "platform/machine.h"
#include "shell/options.h"
#include "shell/output.h"

struct ShellContext {
    explicit ShellContext(Machine& m) : machine(m), output(m, options) {}
    ShellContext(const ShellContext&) = delete;
    ShellContext& operator=(const ShellContext&) = delete;

    Machine& machine;
    Options options;
    RunSettings settings;
    Output output;
};
