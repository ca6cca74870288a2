#pragma once
// The rights a run of the kernel asks for before it reads or writes the files of others (the
// backup and the restore rights). On this system a backup runs with the rights of the user who
// starts it, so the system layer grants every request and changes nothing; tests put a
// refusing layer in its place.
//
// Implementations may be called from any thread.

#include <string>

// The two rights a backup or a restore run needs.
inline constexpr char kKsBackupPrivilege[] = "SeBackupPrivilege";
inline constexpr char kKsRestorePrivilege[] = "SeRestorePrivilege";

class TKsPrivileges {
public:
    virtual ~TKsPrivileges() = default;
    // True when the process holds the right Name from now on.
    virtual bool Enable(const std::string& Name) = 0;
    // Gives back a right Enable granted; never fails.
    virtual void Disable(const std::string& Name) = 0;
};

// The system's layer: every right is granted, nothing changes.
class TKsSystemPrivileges : public TKsPrivileges {
public:
    bool Enable(const std::string&) override { return true; }
    void Disable(const std::string&) override {}
};

// A test double that refuses every right and counts the requests.
class TKsRefusingPrivileges : public TKsPrivileges {
public:
    bool Enable(const std::string&) override
    {
        ++Requests;
        return false;
    }
    void Disable(const std::string&) override {}

    int Requests = 0; // Enable calls so far
};

// The layer the kernel uses unless a caller gives another.
TKsPrivileges& SystemPrivileges();
