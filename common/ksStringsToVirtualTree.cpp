/*
 * Turns stored backup paths into a tree of folders and files and answers what text and image each
 * node shows. A root node must exist first; each path is then cut component by component, walking
 * down from that root and adding what is not yet there. Under a root of one item the components
 * become linked items instead of children, and the display functions follow that link before they
 * decide.
 */
#include "ksStringsToVirtualTree.h"

#include <cstring>

#include "ksExceptions.h"

namespace {

bool IsPathSeparator(char C)
{
    return C == '/' || C == '\\';
}

// The text of a fixed array up to its first NUL.
template <size_t N>
std::string FixedText(const char (&Field)[N])
{
    // The bound N keeps the read inside the array when the text fills it without a NUL.
    return std::string(Field, strnlen(Field, N));
}

} // namespace

TKsPathTreeNode* TKsPathTree::AddChild(TKsPathTreeNode* Parent, TItemTracker Data)
{
    auto node = std::make_unique<TKsPathTreeNode>();
    node->Data = std::move(Data);
    node->FParent = Parent;
    // Taken before the move empties node; the address stays good because growing the vector moves
    // the owning pointers, not the nodes.
    TKsPathTreeNode* added = node.get();
    if (Parent == nullptr) {
        FTop.push_back(std::move(node));
        return added;
    }
    // The index key views the text inside this node, so Data.Text must not change while the node
    // is indexed.
    Parent->FChildren.push_back(std::move(node));
    // The first child of a text stays the one found, as a scan in child order would find it.
    Parent->FChildIndex.try_emplace(std::string_view(added->Data.Text), added);
    return added;
}

TItemTracker* TKsPathTree::AddLinkedItem(TKsPathTreeNode& Root, TItemTracker Data)
{
    // Earlier items stay owned here, so pointers to them remain valid when Link moves on.
    Root.FLinkedItems.push_back(std::make_unique<TItemTracker>(std::move(Data)));
    Root.Data.Link = Root.FLinkedItems.back().get();
    return Root.Data.Link;
}

TKsPathTreeNode* AddRootNode(TKsPathTree& Tree, const std::string& Path, bool SingleItem, int64_t ID)
{
    TItemTracker data;
    data.Text = Path;
    data.Kind = SingleItem ? kItemSingleRoot : kItemFolderRoot;
    data.ID = ID;
    return Tree.AddChild(nullptr, std::move(data));
}

// Head is assigned before Rest is cut from Path, so neither output may be the same string as Path.
// For "/a/b" the leading slash is passed over, giving "/a" and "b".
bool SplitFirstPathPart(const std::string& Path, std::string& Head, std::string& Rest)
{
    // A separator counts only strictly inside the text (0-based 1 .. n-2).
    for (size_t p = 1; p + 1 < Path.size(); ++p) {
        if (IsPathSeparator(Path[p])) {
            Head = Path.substr(0, p);
            Rest = Path.substr(p + 1);
            return true;
        }
    }
    Head = Path;
    Rest.clear();
    return false;
}

bool FindChildByText(const TKsPathTreeNode& Node, const std::string& Text, TKsPathTreeNode*& Child)
{
    const auto found = Node.FChildIndex.find(std::string_view(Text));
    Child = found == Node.FChildIndex.end() ? nullptr : found->second;
    return Child != nullptr;
}

void InsertPathIntoTree(TKsPathTree& Tree, TKsPathTreeNode& RootNode, const TKsBackupFileStruct& File)
{
    TKsPathTreeNode* current = &RootNode;
    std::string path = FixedText(File.FilePath);
    std::string head;
    std::string rest;
    bool more = true;
    while (more) {
        more = SplitFirstPathPart(path, head, rest);
        TKsPathTreeNode* child = nullptr;
        if (FindChildByText(*current, head, child)) {
            // An existing folder or file is reused as it is, never updated.
            current = child;
        } else {
            TItemTracker item;
            item.Text = head;
            // For "docs/a.txt" the first round makes folder "docs", the second file "a.txt". An
            // empty path still makes one file item with empty text.
            item.Kind = more ? kItemFolder : kItemFile;
            item.ID = File.FileID;
            item.FVP = File.FVP ? 1 : 0;
            item.EAD = File.EAD ? 1 : 0;
            if (RootNode.Data.Kind == kItemFolderRoot) {
                current = Tree.AddChild(current, std::move(item));
            } else {
                // current stays at the root, so each component adds an item and Link ends at the
                // path's last one.
                Tree.AddLinkedItem(RootNode, std::move(item));
            }
        }
        path.swap(rest);
    }
}

const TItemTracker* ResolveItemTracker(const TItemTracker* Data, uint8_t& OwnKind)
{
    if (Data == nullptr) {
        throw EKsException("Echec de l'assert");
    }
    OwnKind = Data->Kind;
    return Data->Kind == kItemSingleRoot ? Data->Link : Data;
}

std::string GetItemTrackerText(const TKsPathTreeNode& Node)
{
    uint8_t ownKind = 0;
    const TItemTracker* item = ResolveItemTracker(&Node.Data, ownKind);
    if (item == nullptr) {
        return {};
    }
    if (ownKind != kItemSingleRoot && item->Kind != kItemFolderRoot) {
        return item->Text;
    }
    std::string text = item->Text;
    if (!text.empty() && text.back() == '\\') {
        text.pop_back();
    }
    // A forward slash does not cut: "/srv/data" is shown whole, while "D:\Work\Old" shows "Old".
    const size_t cut = text.find_last_of("\\:");
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

void GetItemTrackerImageIndex(const TKsPathTreeNode& Node, TKsItemImageKind Kind, int& ImageIndex)
{
    if (Kind == TKsItemImageKind::Overlay || Kind == TKsItemImageKind::State) {
        ImageIndex = -1;
        return;
    }
    uint8_t ownKind = 0;
    const TItemTracker* item = ResolveItemTracker(&Node.Data, ownKind);
    if (item == nullptr) {
        return;
    }
    // For a single-item root this is the linked item's kind, so a linked file gets the file image.
    if (item->Kind == kItemFolder || item->Kind == kItemFolderRoot) {
        ImageIndex = kItemImageFolder;
    } else if (item->Kind == kItemFile) {
        ImageIndex = kItemImageFile;
    }
}
