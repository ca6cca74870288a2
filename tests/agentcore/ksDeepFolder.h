#pragma once
// A chain of folders too deep to be opened by its full path: each level has a long name, so
// past about twenty levels the path exceeds PATH_MAX and opening it fails (ENAMETOOLONG) for
// any user, root included. Made and removed level by level through openat, which a long path
// does not trouble.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

inline constexpr int kDeepNameLength = 200;

// The name of every level: "d" then kDeepNameLength - 1 "x".
inline std::string DeepLevelName()
{
    return "d" + std::string(kDeepNameLength - 1, 'x');
}

// Enough levels below Base for the last one's path to exceed PATH_MAX, with "deep.txt" in the
// last. Returns false when any step fails.
inline bool MakeDeepFolder(const std::string& Base)
{
    const std::string name = DeepLevelName();
    int handle = ::open(Base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t length = Base.size();
    bool made = handle >= 0;
    while (made && length <= PATH_MAX) {
        made = ::mkdirat(handle, name.c_str(), 0755) == 0;
        const int next = made ? ::openat(handle, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(handle);
        handle = next;
        made = made && handle >= 0;
        length += name.size() + 1;
    }
    if (made) {
        const int file = ::openat(handle, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        made = file >= 0 && ::write(file, "deep", 4) == 4;
        if (file >= 0) {
            ::close(file);
        }
    }
    if (handle >= 0) {
        ::close(handle);
    }
    return made;
}

// The relative path (with a trailing "/") of the first level below Base whose full path, with
// the trailing "/", cannot be opened.
inline std::string FirstTooDeepLevel(const std::string& Base)
{
    std::string relative;
    while (Base.size() + relative.size() < PATH_MAX) {
        relative += DeepLevelName() + "/";
    }
    return relative;
}

// Removes what MakeDeepFolder made below Base.
inline void RemoveDeepFolder(const std::string& Base)
{
    const std::string name = DeepLevelName();
    std::vector<int> handles{::open(Base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    while (handles.back() >= 0) {
        handles.push_back(::openat(handles.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    handles.pop_back();
    if (!handles.empty()) {
        ::unlinkat(handles.back(), "deep.txt", 0);
    }
    while (handles.size() > 1) {
        ::close(handles.back());
        handles.pop_back();
        ::unlinkat(handles.back(), name.c_str(), AT_REMOVEDIR);
    }
    if (!handles.empty() && handles.back() >= 0) {
        ::close(handles.back());
    }
}
