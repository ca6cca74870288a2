/*
 * Fills the lists and a flat list of tree nodes by one request after another, on whichever thread
 * calls Load. The accounts and the groups come first, then each group's users, each user's backups
 * and each backup's sizes. AddNode hands back the index that later nodes name as their parent, and
 * Stopped ends the walk at the first list that fails. Such a stop leaves what was gathered so far
 * in place, so Outcome has to be looked at before the lists are used.
 */
#include "ksServerMainViewLoader.h"

#include <utility>

#include "StorageAccountFormUnit.h"
#include "ksText.h"

TServerMainViewLoader::TServerMainViewLoader(const TKsConnectionSettings& Settings, int64_t Session)
    : TThreadLoader(Settings, Session)
{
}

TServerMainViewLoader::~TServerMainViewLoader()
{
    // Needed here and not left to the base class: the thread writes into this class's members,
    // which are destroyed before the base destructor runs.
    StopAndJoin();
}

bool TServerMainViewLoader::Stopped(uint32_t Result)
{
    if (IsSuccess(Result)) {
        return false;
    }
    // Take may probe the server with requests of its own; RequestCount does not include them.
    Outcome.Take(Result, Settings, Session);
    return true;
}

int TServerMainViewLoader::AddNode(int Parent, TNorvexNode Data)
{
    Nodes.push_back({Parent, std::move(Data)});
    // An index, not a reference: the next push_back may move the whole vector.
    return static_cast<int>(Nodes.size()) - 1;
}

void TServerMainViewLoader::Execute()
{
    TDoneOnExit done(*this);
    Load();
}

void TServerMainViewLoader::Load()
{
    Groups.clear();
    Accounts.clear();
    Users.clear();
    Backups.clear();
    BackupsEx.clear();
    Nodes.clear();
    UsersCount = 0;
    Outcome = TKsRequestOutcome{};
    // Counts the two list requests below in advance. With 2 groups, 3 users and 4 backups the
    // total is 2 + 2 + 3 + 4 = 11.
    RequestCount = 2;
    uint32_t listed = 0;
    LoadStorageAccounts(Settings, Accounts, Session, &listed);
    if (Stopped(listed)) {
        return;
    }
    LoadGroups(Settings, Groups, Session, &listed);
    if (Stopped(listed)) {
        return;
    }

    TNorvexNode accountsRoot;
    accountsRoot.Kind = kNodeAccountsRoot;
    // Both lists are in by now, so a failure of either leaves Nodes empty.
    const int accountsNode = AddNode(-1, std::move(accountsRoot));
    for (const TKsStorageAccountStruct& account : Accounts) {
        TNorvexNode node;
        node.Kind = kNodeAccount;
        node.Account = account;
        node.Location = AccountFolderText(account);
        AddNode(accountsNode, std::move(node));
    }

    TNorvexNode usersRoot;
    usersRoot.Kind = kNodeUsersRoot;
    const int usersNode = AddNode(-1, std::move(usersRoot));
    for (const TKsGroupStruct& group : Groups) {
        TNorvexNode groupData;
        groupData.Kind = kNodeGroup;
        groupData.Group = group;
        const int groupNode = AddNode(usersNode, std::move(groupData));

        TKsUserStructs users;
        LoadUsersOfGroup(Settings, users, group.GroupID, Session, &listed);
        ++RequestCount;
        if (Stopped(listed)) {
            return;
        }
        Users.insert(Users.end(), users.begin(), users.end());
        UsersCount += static_cast<int32_t>(users.size());
        for (const TKsUserStruct& user : users) {
            TNorvexNode userData;
            userData.Kind = kNodeUser;
            userData.User = user;
            // The user's sizes are those of his backups below, summed once they are read: his
            // quota usage counts stored bytes for what his runs added since the server last
            // counted and original bytes for the rest, so it names neither kind.
            const int userNode = AddNode(groupNode, std::move(userData));

            TKsBackupStructs backups;
            LoadBackupsOfUser(Settings, backups, user.UserID, Session, &listed);
            ++RequestCount;
            if (Stopped(listed)) {
                return;
            }
            for (const TKsBackupStruct& backup : backups) {
                Backups.push_back(backup);
                // Pushed before the request, so that a refusal still leaves an element and both
                // lists keep the same length.
                BackupsEx.push_back(TKsBackupExStruct{});
                TNorvexNode backupData;
                backupData.Kind = kNodeBackup;
                backupData.Backup = backup;
                TKsBackupExStruct ex{};
                if (IsSuccess(ksbGetBackupInformationEx(Settings, user.UserID, backup.ID, &ex, Session))) {
                    BackupsEx.back() = ex;
                    backupData.Size = ex.Complete.TotalSize + ex.Partial.TotalSize;
                    backupData.StoredSize = ex.Complete.StoredSize + ex.Partial.StoredSize;
                    // Looked up by index at each backup, and used before the AddNode below, which
                    // may move the nodes. Backups of 120 and 80 bytes bring the user's Size to
                    // 200.
                    TNorvexNode& userNodeData = Nodes[static_cast<size_t>(userNode)].Data;
                    userNodeData.Size += backupData.Size;
                    userNodeData.StoredSize += backupData.StoredSize;
                }
                ++RequestCount;
                AddNode(userNode, std::move(backupData));
            }
        }
    }
}
