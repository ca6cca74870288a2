#pragma once
// What the kernel tests' fake local services share: a listening Unix domain socket, optionally
// served under another user, and the files through which a test sees what they received.

#include <string>

// Binds Path (replacing a stale socket file) as the current user, then, when Uid is not -1,
// becomes that user before listening: the listener's credentials are those of listen().
// Exits the program with 2 on any failure.
int ListenAt(const std::string& Path, long Uid);

// Opens Path for appending (made with mode 0600): what a fake received goes there, one
// request after the other, even after it became another user. Exits with 2 when it cannot.
int OpenRecord(const std::string& Path);
// Appends Size bytes to a record in one write.
void Record(int Handle, const char* Data, size_t Size);

// Reads exactly Size bytes into Buffer (less when the peer closes first): the count.
size_t ReadFull(int Handle, char* Buffer, size_t Size);
