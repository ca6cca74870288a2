#pragma once
// The loader of the main window's full reload: every list, counter and node that the home
// page and the object tree show, gathered on the loader's thread; the window builds the tree
// from the node list on the GUI thread afterwards.

#include <cstdint>
#include <vector>

#include "ksNorvexViewRules.h"
#include "ksSessionGuard.h"
#include "ksThreadLoaders.h"
#include "liblinkgateintf.h"

class TServerMainViewLoader final : public TThreadLoader {
public:
    // One node of the tree to be: its parent's index in the list (-1 for a root) and its data.
    struct TLoadedNode {
        int Parent = -1;
        TNorvexNode Data;
    };

    TServerMainViewLoader(const TKsConnectionSettings& Settings, int64_t Session);
    ~TServerMainViewLoader() override;

    // Results, in tree order. A failed list request ends the load (Outcome); a failed extended
    // request of a server that answers leaves sizes of 0 and a zero BackupsEx element (and the
    // backup's sizes out of its user's sums).
    TKsGroupStructs Groups;
    TKsStorageAccountStructs Accounts;
    TKsUserStructs Users;
    int32_t UsersCount = 0;
    TKsBackupStructs Backups;     // one per backup node: a backup of two users is there twice
    TKsBackupExStructs BackupsEx; // parallel to Backups, as the user above it sees it
    // Every node, parents before their children, "Comptes de stockage" first.
    std::vector<TLoadedNode> Nodes;
    // The requests made, for the drive program's figures.
    int64_t RequestCount = 0;
    // The request that ended the load, when one did: the server could not be reached, lost the
    // session (Outcome.SessionLost) or refused a list. The lists are then not the server's.
    TKsRequestOutcome Outcome;

    // The load itself, on the calling thread: Execute runs it on the loader's own; a loader
    // that gathers several loads on its one thread (THomePageLoader) runs it on its own.
    void Load();

protected:
    void Execute() override;

private:
    int AddNode(int Parent, TNorvexNode Data);
    // False for a success; else Result ends the load: kept in Outcome (TKsRequestOutcome::Take,
    // on the loader's thread).
    bool Stopped(uint32_t Result);
};
