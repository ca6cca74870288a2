#pragma once
// Ports of 127.0.0.1 for servers that a test starts as other processes, which cannot be handed
// a listening socket. A port found by binding port 0 and closing it again was the cause of tests
// failing now and then: until the server meant for it binds it, a test running beside this one
// may be given the same port, or an outgoing connection may take it as its source port, and the
// test then speaks to somebody else's server. So a port comes from below the kernel's ephemeral
// range (never given out by bind(0) or connect()), and a lock file held until the process ends
// keeps every other test process off it.

#include <cstdint>

// A port of 127.0.0.1 that nothing listens on now and that no other test process is given
// while this one runs. Thread-safe; a port is never given twice in one process.
uint16_t FreeLoopbackPort();
