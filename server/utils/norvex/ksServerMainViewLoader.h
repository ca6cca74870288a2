#pragma once
// The loader of the main window's full reload: every list, counter and node that the home
// page and the object tree show, gathered on the loader's thread; the window builds the tree
// from the node list on the GUI thread afterwards.

#include <cstdint>
#include <vector>

#include "ksNorvexViewRules.h"
#include "ksThreadLoaders.h"
#include "liblinkgateintf.h"

// Whether the server refused a request for its session, not for what it asked: the session
// is unknown to it (it expired, or the server restarted: "Invalid session ID: %d. (506)"), no
// longer this connection's, or ended. The server's dispatcher answers all of these 501, its
// text naming the cause, and the gateway's results carry the code alone; a request of a known
// session that fails is answered 502 or its command's own code.
inline constexpr uint32_t kSessionRefusedCode = 501;
inline constexpr uint32_t kInvalidSessionCode = 506;
inline bool IsSessionRefused(uint32_t Result)
{
    const uint32_t code = Result & 0xFFFFu;
    return !IsSuccess(Result) && (code == kSessionRefusedCode || code == kInvalidSessionCode);
}

class TServerMainViewLoader final : public TThreadLoader {
public:
    // One node of the tree to be: its parent's index in the list (-1 for a root) and its data.
    struct TLoadedNode {
        int Parent = -1;
        TNorvexNode Data;
    };

    TServerMainViewLoader(const TKsConnectionSettings& Settings, int64_t Session);
    ~TServerMainViewLoader() override;

    // Results, in tree order. A failed list request leaves its list empty; a failed quota or
    // extended request a stored size of 0 and a zero BackupsEx element.
    TKsGroupStructs Groups;
    TKsStorageAccountStructs Accounts;
    TKsUserStructs Users;
    int32_t UsersCount = 0;
    TKsBackupStructs Backups;     // one per backup node: a backup of two users is there twice
    TKsBackupExStructs BackupsEx; // parallel to Backups, as the user above it sees it
    int32_t BackupsCount = 0;
    int32_t NotValidatedCount = 0;
    // Every node, parents before their children, "Comptes de stockage" first.
    std::vector<TLoadedNode> Nodes;
    // The requests made, for the drive program's figures.
    int64_t RequestCount = 0;
    // The server refused the session (IsSessionRefused): the lists are then not the server's,
    // and the loader stopped asking.
    bool SessionLost = false;

protected:
    void Execute() override;

private:
    int AddNode(int Parent, TNorvexNode Data);
};
