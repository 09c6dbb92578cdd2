// A connection to a program's standard input and output: the transport of Docker engines reached
// through `ssh` (the remote side runs `docker system dial-stdio`).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace zemko::engine {

// Prepares a connection to `argv` (looked up on PATH, no shell in between): the transport
// connects to a private unix socket, and Accept starts the program with that connection as its
// standard input and output. The program runs in a process group of its own (a ctrl+c at the
// terminal reaches zemko, which then ends it) with SIGPIPE at its default; its standard error is
// kept for Diagnostics. Releasing the connection removes the socket, gives the program a moment
// to exit once the transport has closed its end, then ends its group and reaps it.
base::Result<std::unique_ptr<base::DialedConn>> DialCommand(const base::Context& ctx,
                                                            const std::vector<std::string>& argv);

}  // namespace zemko::engine
