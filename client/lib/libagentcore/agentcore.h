#pragma once
// agentcore: the client backup kernel. A client program loads it and calls its exports to run
// backups and restores against the backup server.
//
// Boundary conventions (as linkgate.h): records are byte-packed and little-endian; identifiers
// are signed 64-bit, -1 for none; dates are signed 64-bit seconds since 1970-01-01 00:00 of
// the local clock; a Boolean is one byte. No exception leaves an export.

#include <stdint.h>

// The calling convention of the exports: the platform's C convention.
#define KSA_CALL

extern "C" {
// The protocol level of this kernel: 8.
int64_t KSA_CALL ksbGetKernelProtocolSupported();

// Runs one power action after a run: Action 1 power off, 2 restart, 3 log off, 4 suspend, 5
// hibernate (0 and any other value nothing); Force (non-zero) goes on when programs hold the
// action back. Always answers 1, whatever the system did.
uint8_t KSA_CALL ksbPostAction(uint8_t Action, uint8_t Force);
}
