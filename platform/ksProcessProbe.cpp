#include "ksProcessProbe.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The socket inodes of the process's open descriptors ("socket:[12345]").
std::set<std::string> SocketInodes(pid_t Pid)
{
    std::set<std::string> inodes;
    const std::string folder = "/proc/" + std::to_string(Pid) + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (descriptors == nullptr) {
        return inodes;
    }
    while (const dirent* entry = ::readdir(descriptors)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[128];
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (length <= 0) {
            continue;
        }
        const std::string text(target, static_cast<size_t>(length));
        if (text.rfind("socket:[", 0) == 0 && text.back() == ']') {
            inodes.insert(text.substr(8, text.size() - 9));
        }
    }
    ::closedir(descriptors);
    return inodes;
}

// True when a line of the table (/proc/<pid>/net/tcp or tcp6, the process's own network
// namespace) is in the listening state (0A) with one of the inodes.
bool ListensIn(const std::string& Table, const std::set<std::string>& Inodes)
{
    std::ifstream file(Table);
    std::string line;
    std::getline(file, line); // the column names
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode &&
            state == "0A" && Inodes.count(inode) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

TKsProcessState ProbeProcess(pid_t Pid)
{
    TKsProcessState result;
    if (Pid <= 0) {
        return result;
    }
    std::ifstream file("/proc/" + std::to_string(Pid) + "/stat");
    std::string text;
    if (!std::getline(file, text)) {
        return result;
    }
    // The name (field 2) is in parentheses and may hold blanks: the fields after it start
    // after the last ")".
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return result;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state;
    std::string skipped;
    // Fields 4 to 21, then 22: the start time.
    for (int field = 4; field <= 21 && fields >> skipped; ++field) {
    }
    uint64_t startTime = 0;
    if (!(fields >> startTime)) {
        return result;
    }
    result.Exists = true;
    result.Ended = state == "Z" || state == "X";
    result.StartTime = startTime;
    return result;
}

bool ProcessIsListening(pid_t Pid)
{
    if (Pid <= 0) {
        return false;
    }
    const std::set<std::string> inodes = SocketInodes(Pid);
    if (inodes.empty()) {
        return false;
    }
    const std::string net = "/proc/" + std::to_string(Pid) + "/net/";
    return ListensIn(net + "tcp", inodes) || ListensIn(net + "tcp6", inodes);
}
