#pragma once
// Files that replace others, as the tools and the console replace the catalog or the
// configuration: who owns the old one and with which mode, a plain copy of the bytes, and
// whether another process has the file open.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

// The owner, group and mode of a file that is about to be replaced; none when it is missing.
std::optional<struct stat> FileIdentity(const std::string& FileName);

// The new file takes the old one's owner, group and permission bits, so that a server
// running under its own account still opens it; without an old file it gets mode 0600.
// Changing the owner needs the right to; a program run by the owner itself keeps the owner
// anyway, so a refused change is no failure.
void ApplyIdentity(const std::string& FileName, const std::optional<struct stat>& Identity);

// Copies Source to Target (created or truncated, mode 0600); false with errno set on failure,
// Target then holding what was written so far.
bool CopyFileContent(const std::string& Source, const std::string& Target);

// The processes other than this one that hold the file open, each as "pid (program)", as far
// as /proc shows the file descriptors of other processes to this user; none for a file that
// does not exist.
std::vector<std::string> ProcessesHoldingFile(const std::string& FileName);
// ProcessesHoldingFile finds one.
bool IsFileOpenElsewhere(const std::string& FileName);
// "pid (program)" of a running process, the program as /proc names it (empty when gone).
std::string DescribeProcess(int Pid);
