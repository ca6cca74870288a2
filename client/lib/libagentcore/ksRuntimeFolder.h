#pragma once
// The kernel's runtime folder: home of the shared counters, the lock files and the launcher's
// sockets. It is AGENTCORE_RUNTIME_DIR when set; else /run/agentcore for root and
// $XDG_RUNTIME_DIR/agentcore for another user (both on tmpfs, so what it holds starts afresh at
// boot); else /tmp/agentcore-<uid>.
//
// The folder and everything in it belong to the user the kernel runs as and are writable by
// nobody else: a folder found owned by another user, writable by group or others, or that is
// a symbolic link is refused, since another user could otherwise plant files or links in it.

#include <string>

// The folder's path (nothing made).
std::string KernelRuntimeDir();

// The folder, made with mode 0755 when missing (its parent must exist), and checked as above.
// EKsException naming the folder and the reason when it cannot be made or is refused.
std::string EnsureKernelRuntimeDir();

// A folder Name inside the runtime folder, made and checked the same way.
std::string EnsureKernelRuntimeSubDir(const std::string& Name);
