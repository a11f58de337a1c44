// The whole run: the composition of the layers' contexts, each holding a reference to the one
// below (shell > dialogue > transfer > link > serial > machine). The entry makes one, and so do
// the tests; only the shell and the tests include this header. The shell's output comes first:
// it is the console sink of every layer.
#pragma once

#include "dialogue/dialogue_context.h"
#include "link/link_context.h"
#include "platform/machine.h"
#include "serial/serial_context.h"
#include "shell/shell_context.h"
#include "transfer/transfer_context.h"

struct Agent {
    explicit Agent(Machine& m)
        : shell(m), serial(m, shell.output), link(serial), transfer(link), dialogue(transfer) {}
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    ShellContext shell;
    SerialContext serial;
    LinkContext link;
    TransferContext transfer;
    DialogueContext dialogue;
};

// What the dialogue and the transfers follow of the options (Options and the run's settings),
// handed to them once the options are read and before the port opens.
void hand_down_settings(Agent& a);
