#pragma once
// Volumes that the server attaches itself, in place of network drive connections: a local
// folder is bind-mounted on a mount point, a share ("//host/share", or "\\host\share") is
// mounted with mount.cifs. The user name and password of a share go to mount.cifs in a
// credentials file of mode 0600 that is deleted right after, never on a command line.
// Unmounting is detached (lazy), so a volume still in use goes when its last user lets go.
//
// Mounting needs the right to mount (root, or a mount namespace of one's own); a refusal is
// an ordinary failure with the system's message.

#include <string>

class TKsVolumeMounter {
public:
    virtual ~TKsVolumeMounter() = default;
    // Mounts Source on MountPoint (created with mode 0755 when missing). False with the
    // system's message in Error.
    virtual bool Mount(const std::string& Source, const std::string& MountPoint, const std::string& UserName,
                       const std::string& Password, std::string& Error) = 0;
    virtual bool Unmount(const std::string& MountPoint, std::string& Error) = 0;
};

// The real one.
class TKsLinuxVolumeMounter : public TKsVolumeMounter {
public:
    bool Mount(const std::string& Source, const std::string& MountPoint, const std::string& UserName,
               const std::string& Password, std::string& Error) override;
    bool Unmount(const std::string& MountPoint, std::string& Error) override;

    // "//host/share" for a share written either way; "" for anything else (a local path).
    static std::string ShareName(const std::string& Source);
};
