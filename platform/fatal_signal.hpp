// The signals that end the process because of a defect (a bad memory access, an illegal
// instruction, an arithmetic fault): one handler of the program's runs first, then the signal
// ends the process as it would have.
#pragma once

namespace zorv_platform {

// `handler` runs once, on the faulting thread (on a stack of its own for the main thread, so that
// a stack overflow reaches it), with the signal's number; afterwards the signal's default action
// takes place. The handler may do what a dying process can: it must not wait on locks that the
// faulting thread might hold.
using FatalSignalHandler = void (*)(int signal) noexcept;
void on_fatal_signal(FatalSignalHandler handler);

}  // namespace zorv_platform
