#pragma once
// The stored files of a backup as a tree: one top-level node per root of the backup, and below
// it the folders and files of that root's stored paths, each folder made once. This is the
// node store alone, free of any widget; the console shows it through its tree model and asks
// the text and image of each node from the rules below.
//
// Paths are taken as the clients sent them: they split at "/" and at "\", never at the first
// or the last character of what is left, so a separator there stays in its component.
//
// Not thread-safe: a tree is built and read by one thread (the console's GUI thread).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ksGatewayRecords.h"

// Kinds of an item.
inline constexpr uint8_t kItemFolder = 0;     // a component with further components after it
inline constexpr uint8_t kItemFile = 1;       // the last component of a path
inline constexpr uint8_t kItemFolderRoot = 2; // a root that carries its folders and files
inline constexpr uint8_t kItemSingleRoot = 3; // a root of one item, shown through Link

// Images of the tree's image list, which the owning window supplies.
inline constexpr int kItemImageFolder = 1;
inline constexpr int kItemImageFile = 2;

// What one node stands for.
struct TItemTracker {
    void* Extra = nullptr; // nothing here sets it
    uint8_t FVP = 0;       // copied from the stored file that made the item; 0 for roots
    uint8_t EAD = 0;
    int64_t ID = 0;               // a root's id, or the FileID of the file whose path made the item
    std::string Text;             // a root's path, or the one component the item stands for
    uint8_t Kind = 0;             // kItem...
    TItemTracker* Link = nullptr; // single-item roots: the last item made for them
};

class TKsPathTree;

class TKsPathTreeNode {
public:
    TItemTracker Data;

    TKsPathTreeNode* Parent() const { return FParent; }
    // In the order they were added.
    const std::vector<std::unique_ptr<TKsPathTreeNode>>& Children() const { return FChildren; }

private:
    friend class TKsPathTree;
    friend bool FindChildByText(const TKsPathTreeNode& Node, const std::string& Text, TKsPathTreeNode*& Child);

    TKsPathTreeNode* FParent = nullptr;
    std::vector<std::unique_ptr<TKsPathTreeNode>> FChildren;
    // A child's text to the first child of that text, so that a folder of many entries is
    // not scanned once per component. The keys view the children's own texts.
    std::unordered_map<std::string_view, TKsPathTreeNode*> FChildIndex;
    // The items made for a single-item root: they belong to it, Data.Link points to the last.
    std::vector<std::unique_ptr<TItemTracker>> FLinkedItems;
};

// The node store. Nodes stay where they are until the tree is cleared or destroyed.
class TKsPathTree {
public:
    TKsPathTree() = default;
    TKsPathTree(const TKsPathTree&) = delete;
    TKsPathTree& operator=(const TKsPathTree&) = delete;

    const std::vector<std::unique_ptr<TKsPathTreeNode>>& TopLevel() const { return FTop; }
    // Frees every node and what it owns.
    void Clear() { FTop.clear(); }

    // Appends Data as the last child of Parent (nullptr: the top level).
    TKsPathTreeNode* AddChild(TKsPathTreeNode* Parent, TItemTracker Data);
    // Makes an item of its own for a single-item Root, which keeps it; Root's Link := the item.
    TItemTracker* AddLinkedItem(TKsPathTreeNode& Root, TItemTracker Data);

private:
    std::vector<std::unique_ptr<TKsPathTreeNode>> FTop;
};

// Appends a top-level node: Text := Path, Kind := kItemSingleRoot when SingleItem else
// kItemFolderRoot, ID := ID.
TKsPathTreeNode* AddRootNode(TKsPathTree& Tree, const std::string& Path, bool SingleItem, int64_t ID);

// Inserts File's path below RootNode: each component reuses the first child of the same text
// (case counts), else becomes a new folder or file item carrying File's FileID, FVP and EAD.
// Below a single-item root no child is made: each new item is kept by the root and linked.
void InsertPathIntoTree(TKsPathTree& Tree, TKsPathTreeNode& RootNode, const TKsBackupFileStruct& File);

// Inserts the path of every entry of List below RootNode, first to last. An entry is anything
// whose Object->File() is the stored file (a path list of the console); the entries' texts
// are not read. Nothing happens for a null RootNode.
template <typename TList>
void LoadPathsIntoTree(TKsPathTree& Tree, TKsPathTreeNode* RootNode, const TList& List)
{
    if (RootNode == nullptr) {
        return;
    }
    for (const auto& entry : List) {
        InsertPathIntoTree(Tree, *RootNode, entry.Object->File());
    }
}

// Frees the object of every entry of List, first to last; the entries stay.
template <typename TList>
void FreeListObjects(TList& List)
{
    for (auto& entry : List) {
        entry.Object.reset();
    }
}

// Splits Path at its first separator ("/" or "\") that is neither its first nor its last
// character: Head the part before, Rest the part after, true. Without one, Head := Path,
// Rest := empty, false.
bool SplitFirstPathPart(const std::string& Path, std::string& Head, std::string& Rest);

// The first child of Node, in child order, whose text equals Text exactly.
bool FindChildByText(const TKsPathTreeNode& Node, const std::string& Text, TKsPathTreeNode*& Child);

// The item that a node shows: the Link of a single-item root (possibly null), else the node's
// own data; OwnKind := the node's own kind. EKsException "Echec de l'assert" for a null Data.
const TItemTracker* ResolveItemTracker(const TItemTracker* Data, uint8_t& OwnKind);

// The text a node shows: a root's path without one trailing "\" and cut after its last "\" or
// ":" (C:\Data\ shows Data, C:\ nothing); any other item's text as it is; empty for a
// single-item root not yet loaded.
std::string GetItemTrackerText(const TKsPathTreeNode& Node);

enum class TKsItemImageKind { Normal, Selected, Overlay, State };

// The image of a node: folders and folder roots kItemImageFolder, files kItemImageFile;
// -1 for the overlay and state kinds; ImageIndex left as it is for a single-item root not yet
// loaded.
void GetItemTrackerImageIndex(const TKsPathTreeNode& Node, TKsItemImageKind Kind, int& ImageIndex);
