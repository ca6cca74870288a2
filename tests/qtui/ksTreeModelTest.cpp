/*
 * Exercises a tree model whose nodes carry a small test record and whose texts, images, fonts and
 * colours come from handlers. The fixture installs the handlers and fills two groups. The tests
 * then read through Qt's model interface and count its signals, since a view depends on both the
 * answers and the announcements.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "ksQtTestSupport.h"
#include "ksTreeModel.h"

namespace {

struct TTestNode {
    // 0 marks a group and 1 a user; the same number serves as the image index.
    int Kind = 0;
    std::string Name;
};

using TTestModel = TKsTreeModel<TTestNode>;

class TreeModelTest : public TKsQtTest {
protected:
    void SetUp() override
    {
        TKsQtTest::SetUp();
        Model.SetColumns({"Nom", "Genre"});
        Model.SetImages({QIcon(), QIcon()});
        Model.OnGetText = [](const TTestModel::TNode& Node, int Column) {
            return Column == 0 ? Node.Data.Name : std::to_string(Node.Data.Kind);
        };
        Model.OnGetImageIndex = [](const TTestModel::TNode& Node, int Column) {
            // -1 means no image, so the second column has no decoration.
            return Column == 0 ? Node.Data.Kind : -1;
        };
        Model.OnPaintText = [](const TTestModel::TNode& Node, int, QFont& Font) { Font.setBold(Node.Data.Kind == 0); };
    }

    // Two groups, the first with two users.
    void FillGroups()
    {
        // Rows added inside the callback are covered by a single model reset instead of one
        // insertion signal each.
        Model.Fill([this] {
            auto* staff = Model.AddChild(nullptr, {0, "Personnel"});
            Model.AddChild(staff, {1, "ana"});
            // The literal is split because the "a" would otherwise be read as one more hex digit
            // of the escape.
            Model.AddChild(staff, {1, "b\xE9"
                                      "a"});
            Model.AddChild(nullptr, {0, "Vide"});
        });
    }

    TTestModel Model;
};

TEST_F(TreeModelTest, FillIsOneResetAndHandlersGiveEachColumn)
{
    // The tester follows the model's signals and checks its consistency at each change; in this
    // mode it logs what it finds as warnings instead of failing the test.
    QAbstractItemModelTester tester(&Model, QAbstractItemModelTester::FailureReportingMode::Warning);
    QSignalSpy resets(&Model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&Model, &QAbstractItemModel::rowsInserted);
    FillGroups();
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(inserts.count(), 0);

    ASSERT_EQ(Model.rowCount(), 2);
    EXPECT_EQ(Model.columnCount(), 2);
    EXPECT_EQ(Model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Genre"));
    const QModelIndex staff = Model.index(0, 0);
    ASSERT_EQ(Model.rowCount(staff), 2);
    const QModelIndex second = Model.index(1, 0, staff);
    EXPECT_EQ(Model.data(second, Qt::DisplayRole).toString(), QString::fromLatin1("b\xE9"
                                                                                  "a"));
    EXPECT_EQ(Model.data(Model.index(1, 1, staff), Qt::DisplayRole).toString(), QStringLiteral("1"));
    EXPECT_EQ(Model.parent(second), staff);
    EXPECT_TRUE(Model.data(staff, Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(Model.data(second, Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(Model.data(Model.index(1, 1, staff), Qt::DecorationRole).isValid());
    EXPECT_EQ(Model.NodeAt(second)->Data.Name, "b\xE9"
                                               "a");
    // Index to node and back must give the same index.
    EXPECT_EQ(Model.IndexOf(Model.NodeAt(second)), second);
}

TEST_F(TreeModelTest, RefillReplacesAndLateAddIsAnnounced)
{
    QAbstractItemModelTester tester(&Model, QAbstractItemModelTester::FailureReportingMode::Warning);
    FillGroups();
    Model.Fill([this] { Model.AddChild(nullptr, {0, "Seul"}); });
    ASSERT_EQ(Model.rowCount(), 1);
    EXPECT_EQ(Model.rowCount(Model.index(0, 0)), 0);

    QSignalSpy inserts(&Model, &QAbstractItemModel::rowsInserted);
    // Outside Fill an added node is announced at once with its own insertion signal.
    Model.AddChild(Model.TopLevel(0), {1, "nouveau"});
    EXPECT_EQ(inserts.count(), 1);
    EXPECT_EQ(Model.rowCount(Model.index(0, 0)), 1);

    Model.Clear();
    EXPECT_EQ(Model.rowCount(), 0);
}

// A removed node takes its children with it; the rows after it move up and keep answering.
TEST_F(TreeModelTest, RemoveNodeRenumbersItsSiblings)
{
    QAbstractItemModelTester tester(&Model, QAbstractItemModelTester::FailureReportingMode::Warning);
    FillGroups();
    TTestModel::TNode* staff = Model.TopLevel(0);
    TTestModel::TNode* empty = Model.TopLevel(1);
    QSignalSpy removes(&Model, &QAbstractItemModel::rowsRemoved);
    // Removing "ana" moves the second user from row 1 to row 0; the pointer to the group stays
    // valid.
    Model.RemoveNode(staff->Children[0].get());
    ASSERT_EQ(Model.rowCount(Model.IndexOf(staff)), 1);
    EXPECT_EQ(Model.NodeAt(Model.index(0, 0, Model.IndexOf(staff)))->Data.Name, "b\xE9"
                                                                                "a");
    Model.RemoveNode(staff);
    // The group still had a child, yet its removal is one signal: one for "ana" and one for the
    // group with its contents.
    EXPECT_EQ(removes.count(), 2);
    ASSERT_EQ(Model.rowCount(), 1);
    EXPECT_EQ(Model.TopLevel(0), empty);
    // The node kept its address while its row went from 1 to 0, so its index must follow.
    EXPECT_EQ(Model.IndexOf(empty), Model.index(0, 0));
}

TEST_F(TreeModelTest, TextColourComesFromItsHandler)
{
    FillGroups();
    EXPECT_FALSE(Model.data(Model.index(0, 0), Qt::ForegroundRole).isValid());
    Model.OnGetTextColor = [](const TTestModel::TNode& Node, int) {
        // An invalid colour means no colour of its own: the user row gives no foreground value, as
        // when no handler is set.
        return Node.Data.Kind == 0 ? QColor(Qt::red) : QColor();
    };
    EXPECT_EQ(Model.data(Model.index(0, 1), Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
    EXPECT_FALSE(Model.data(Model.index(0, 0, Model.index(0, 0)), Qt::ForegroundRole).isValid());
}

TEST_F(TreeModelTest, BuildThatThrowsLeavesAConsistentModel)
{
    FillGroups();
    // The callback throws after adding one row. The former groups are gone by then, and the
    // partial row stays.
    EXPECT_THROW(Model.Fill([this] {
        Model.AddChild(nullptr, {0, "partiel"});
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_EQ(Model.rowCount(), 1);
    // An insertion signal after the failure shows that the model has left its filling state;
    // otherwise later rows would be added without a word to the views.
    QSignalSpy inserts(&Model, &QAbstractItemModel::rowsInserted);
    Model.AddChild(nullptr, {0, "apres"});
    EXPECT_EQ(inserts.count(), 1);
}

} // namespace
