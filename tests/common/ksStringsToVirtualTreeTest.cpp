/*
 * Checks how path texts become a tree of nodes, and which text, image and file data each node then
 * shows. A test makes its own tree, adds a root with AddRootNode, and only then puts paths below
 * it, either one record at a time or as a list from MakeList. Records come from MakeFile, so a
 * path reaches the tree inside a stored file structure. Dump turns the resulting branches into one
 * string, which lets a whole shape be compared at once.
 */
#include "ksStringsToVirtualTree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ksExceptions.h"

namespace {

TKsBackupFileStruct MakeFile(int64_t FileID, const std::string& Path, bool FVP = false, bool EAD = false)
{
    // The zeroed structure also supplies the terminator for the path copied below.
    TKsBackupFileStruct file{};
    file.FileID = FileID;
    file.RootID = 1;
    // Copies at most one byte less than the array holds, so the last byte stays zero and a longer
    // path is cut rather than written past the end.
    std::memcpy(file.FilePath, Path.data(), std::min(Path.size(), sizeof(file.FilePath) - 1));
    file.FVP = FVP;
    file.EAD = EAD;
    return file;
}

// A path list as the console makes it: each entry owns the stored file it stands for.
struct TFileObject {
    TKsBackupFileStruct Record;
    const TKsBackupFileStruct& File() const { return Record; }
};
// The unique_ptr makes an entry movable but not copyable, so a list has to be moved or passed by
// reference.
struct TEntry {
    std::string Text;
    std::unique_ptr<TFileObject> Object;
};
std::vector<TEntry> MakeList(const std::vector<std::string>& Paths)
{
    std::vector<TEntry> list;
    // Numbers start at 100 and rise by one per path. The entry's Text is this number and not the
    // path, so the names seen in the tree can only come from the record.
    int64_t id = 100;
    for (const std::string& path : Paths) {
        list.push_back({std::to_string(id), std::make_unique<TFileObject>(TFileObject{MakeFile(id, path)})});
        ++id;
    }
    return list;
}

int ImageOf(const TKsPathTreeNode& Node)
{
    // A value no image uses. If the call leaves its argument alone, -7 comes back and a test can
    // tell that no image was given.
    int image = -7;
    GetItemTrackerImageIndex(Node, TKsItemImageKind::Normal, image);
    return image;
}

// "text:image" for each node, children in braces, siblings separated by commas.
std::string Dump(const std::vector<std::unique_ptr<TKsPathTreeNode>>& Nodes)
{
    std::string out;
    for (const auto& node : Nodes) {
        // Each level of the recursion starts with its own empty string, so the first node inside
        // braces gets no comma.
        if (!out.empty()) {
            out += ",";
        }
        out += GetItemTrackerText(*node) + ":" + std::to_string(ImageOf(*node));
        if (!node->Children().empty()) {
            out += "{" + Dump(node->Children()) + "}";
        }
    }
    return out;
}

// In Expected, 1 after the colon marks a folder and 2 a file.
struct TPathCase {
    const char* Name;
    std::vector<std::string> Paths;
    const char* Expected; // the root's children
};

} // namespace

TEST(KsStringsToVirtualTreeTest, PathsBelowAFolderRootMakeEachFolderOnce)
{
    // In the deep case the first path makes x, y, z and f. The second finds x and y again although
    // its separators differ, and adds only g beside z. In the double separator case the split
    // after a leaves \b, whose leading separator is kept as text. In the last case n was made as a
    // file and keeps image 2 even after it gets a child.
    const std::vector<TPathCase> cases = {
        {"folder then a file beside it", {"a\\b.txt", "a\\c.txt", "d.txt"}, "a:1{b.txt:2,c.txt:2},d.txt:2"},
        {"case counts", {"A\\x", "a\\y"}, "A:1{x:2},a:1{y:2}"},
        {"slash splits like backslash", {"a/b.txt"}, "a:1{b.txt:2}"},
        {"leading separator stays", {"\\a\\b"}, "\\a:1{b:2}"},
        {"trailing separator stays", {"a\\"}, "a\\:2"},
        {"same path twice", {"a\\b.txt", "a\\b.txt"}, "a:1{b.txt:2}"},
        {"double separator starts the next part", {"a\\\\b"}, "a:1{\\b:2}"},
        {"mixed separators, deep", {"x/y\\z/f", "x\\y/g"}, "x:1{y:1{z:1{f:2},g:2}}"},
        {"a file and a folder of one name", {"n", "n\\m"}, "n:2{m:2}"},
    };
    for (const TPathCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new tree for each case, since nodes left from an earlier one would be found and
        // reused.
        TKsPathTree tree;
        TKsPathTreeNode* root = AddRootNode(tree, "C:\\Data\\", false, 5);
        LoadPathsIntoTree(tree, root, MakeList(c.Paths));
        EXPECT_EQ(Dump(root->Children()), c.Expected);
    }
}

TEST(KsStringsToVirtualTreeTest, ItemsCarryTheFileThatMadeThem)
{
    TKsPathTree tree;
    TKsPathTreeNode* root = AddRootNode(tree, "/srv", false, 42);
    InsertPathIntoTree(tree, *root, MakeFile(7, "docs/a.txt", true, false));
    InsertPathIntoTree(tree, *root, MakeFile(8, "docs/b.txt", false, true));

    EXPECT_EQ(root->Data.ID, 42);
    EXPECT_EQ(root->Data.Kind, kItemFolderRoot);
    // The root keeps its own values: the first file below it has FVP set, yet the root stays at 0.
    EXPECT_EQ(root->Data.FVP, 0);
    const TKsPathTreeNode& docs = *root->Children().at(0);
    // The folder keeps the file that made it; the second file reuses it unchanged.
    EXPECT_EQ(docs.Data.ID, 7);
    EXPECT_EQ(docs.Data.Kind, kItemFolder);
    EXPECT_EQ(docs.Data.FVP, 1);
    EXPECT_EQ(docs.Parent(), root);
    const TKsPathTreeNode& b = *docs.Children().at(1);
    EXPECT_EQ(b.Data.ID, 8);
    EXPECT_EQ(b.Data.Kind, kItemFile);
    EXPECT_EQ(b.Data.FVP, 0);
    EXPECT_EQ(b.Data.EAD, 1);
    // An ordinary item has no link. The link is used by a single-item root, as the test for that
    // root shows.
    EXPECT_EQ(b.Data.Link, nullptr);
    EXPECT_EQ(b.Data.Extra, nullptr);
}

TEST(KsStringsToVirtualTreeTest, RootTextsKeepTheLastPartOfTheirPath)
{
    // A drive path shows the part after its last backslash, with a trailing one ignored. A bare
    // drive has no such part and gives an empty text, while a path with forward slashes is shown
    // whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Data\\", "Data"},
        {"C:\\", ""},
        {"C:", ""},
        {"C:\\Users\\bob", "bob"},
        {"/home/alice/letters", "/home/alice/letters"},
    };
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(path);
        TKsPathTree tree;
        TKsPathTreeNode* root = AddRootNode(tree, path, false, 1);
        EXPECT_EQ(GetItemTrackerText(*root), text);
        EXPECT_EQ(ImageOf(*root), kItemImageFolder);
    }
}

TEST(KsStringsToVirtualTreeTest, SingleItemRootShowsItsLinkedItemAndNeverGetsChildren)
{
    TKsPathTree tree;
    TKsPathTreeNode* root = AddRootNode(tree, "C:\\boot.ini", true, 3);
    // ASSERT stops here on a wrong kind, because everything below relies on the single-item rules.
    ASSERT_EQ(root->Data.Kind, kItemSingleRoot);
    // Before its load: no text, and the image left as the view set it.
    EXPECT_EQ(GetItemTrackerText(*root), "");
    EXPECT_EQ(ImageOf(*root), -7);

    LoadPathsIntoTree(tree, root, MakeList({"x.txt"}));
    EXPECT_TRUE(root->Children().empty());
    EXPECT_EQ(GetItemTrackerText(*root), "x.txt");
    EXPECT_EQ(ImageOf(*root), kItemImageFile);

    // Every item made is kept by the root; the link points to the last.
    LoadPathsIntoTree(tree, root, MakeList({"dir\\y.txt"}));
    EXPECT_TRUE(root->Children().empty());
    ASSERT_NE(root->Data.Link, nullptr);
    EXPECT_EQ(root->Data.Link->Text, "y.txt");
    EXPECT_EQ(GetItemTrackerText(*root), "y.txt");
    tree.Clear();
    EXPECT_TRUE(tree.TopLevel().empty());
}

TEST(KsStringsToVirtualTreeTest, SplitAndImagesFollowTheirRules)
{
    struct TSplit {
        const char* Path;
        bool More;
        const char* Head;
        const char* Rest;
    };
    // A separator splits only when it has text on both sides. At the start or the end it stays in
    // the head, More is false and the rest is empty. So a\b\c gives a and b\c, and the rest can be
    // split again.
    const TSplit splits[] = {
        {"a\\b\\c", true, "a", "b\\c"}, {"a/b", true, "a", "b"}, {"\\a", false, "\\a", ""},   {"a\\", false, "a\\", ""},
        {"a", false, "a", ""},          {"", false, "", ""},     {"ab\\", false, "ab\\", ""}, {"/x/", false, "/x/", ""},
    };
    for (const TSplit& s : splits) {
        SCOPED_TRACE(s.Path);
        // Old contents show that both outputs are written, including the rest being emptied when
        // nothing follows.
        std::string head = "old";
        std::string rest = "old";
        EXPECT_EQ(SplitFirstPathPart(s.Path, head, rest), s.More);
        EXPECT_EQ(head, s.Head);
        EXPECT_EQ(rest, s.Rest);
    }

    TKsPathTree tree;
    TKsPathTreeNode* root = AddRootNode(tree, "/r", false, 1);
    InsertPathIntoTree(tree, *root, MakeFile(1, "f/g"));
    const TKsPathTreeNode& folder = *root->Children().at(0);
    for (TKsItemImageKind kind : {TKsItemImageKind::Overlay, TKsItemImageKind::State}) {
        // Starts at a value other than -1, so the test proves that overlay and state requests
        // write "no image" themselves.
        int image = 9;
        GetItemTrackerImageIndex(folder, kind, image);
        EXPECT_EQ(image, -1);
    }
    int selected = -1;
    GetItemTrackerImageIndex(*folder.Children().at(0), TKsItemImageKind::Selected, selected);
    EXPECT_EQ(selected, kItemImageFile);

    TKsPathTreeNode* child = nullptr;
    EXPECT_TRUE(FindChildByText(*root, "f", child));
    EXPECT_EQ(child, &folder);
    // The match is case-sensitive. The child still points to the folder found before, so the null
    // expected next proves that a miss clears it.
    EXPECT_FALSE(FindChildByText(*root, "F", child));
    EXPECT_EQ(child, nullptr);

    uint8_t kind = 0;
    EXPECT_THROW(ResolveItemTracker(nullptr, kind), EKsException);
}

TEST(KsStringsToVirtualTreeTest, NullRootLoadsNothingAndListObjectsAreFreed)
{
    TKsPathTree tree;
    std::vector<TEntry> list = MakeList({"a\\b", "c"});
    LoadPathsIntoTree(tree, nullptr, list);
    EXPECT_TRUE(tree.TopLevel().empty());

    // Frees what the entries own but keeps the entries and their texts, so the list still has two
    // rows.
    FreeListObjects(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Object, nullptr);
    EXPECT_EQ(list[1].Object, nullptr);
    EXPECT_EQ(list[1].Text, "101");
}
