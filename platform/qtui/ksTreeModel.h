#pragma once
// The one model behind every tree and list view of the graphical programs. Each node holds a
// record of the window's own node type by value; the view asks the window's handlers for the
// text, the image and the font of each column, as the windows' tree events do (OnGetText,
// OnGetImageIndex, OnPaintText). A window fills the whole tree in one model reset (Fill), so
// the view is neither painted nor asked anything while the nodes are half built.
//
// GUI thread only. Node pointers stay valid until the next Fill or Clear.

#include <QAbstractItemModel>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ksQtText.h"

template <typename TNodeData>
class TKsTreeModel final : public QAbstractItemModel {
public:
    struct TNode {
        TNodeData Data;
        TNode* Parent = nullptr;
        std::vector<std::unique_ptr<TNode>> Children;
        int Row = 0; // position under Parent
    };

    // The column's text (Latin-1) of a node.
    std::function<std::string(const TNode& Node, int Column)> OnGetText;
    // The column's picture: an index into Images, -1 for none. Unset: no picture.
    std::function<int(const TNode& Node, int Column)> OnGetImageIndex;
    // May change the column's font (bold for a group, grey for a disabled object).
    std::function<void(const TNode& Node, int Column, QFont& Font)> OnPaintText;
    // The column's text colour; an invalid colour (or unset) keeps the view's own.
    std::function<QColor(const TNode& Node, int Column)> OnGetTextColor;

    explicit TKsTreeModel(QObject* Parent = nullptr) : QAbstractItemModel(Parent) {}

    // Column headers; an empty list is one column without a header.
    void SetColumns(std::vector<std::string> Headers)
    {
        beginResetModel();
        FHeaders = std::move(Headers);
        endResetModel();
    }
    void SetImages(std::vector<QIcon> Images) { FImages = std::move(Images); }

    // Replaces every node with what Build adds through AddChild, in one model reset.
    void Fill(const std::function<void()>& Build)
    {
        beginResetModel();
        FFilling = true;
        FTop.clear();
        try {
            Build();
        } catch (...) {
            FFilling = false;
            endResetModel();
            throw;
        }
        FFilling = false;
        endResetModel();
    }

    void Clear()
    {
        Fill([] {});
    }

    // Appends a node under Parent (nullptr: at the top level). Inside Fill the view learns of
    // it at the reset's end; outside it, at once.
    TNode* AddChild(TNode* Parent, TNodeData Data)
    {
        auto& siblings = Parent ? Parent->Children : FTop;
        auto node = std::make_unique<TNode>();
        node->Data = std::move(Data);
        node->Parent = Parent;
        node->Row = static_cast<int>(siblings.size());
        TNode* added = node.get();
        if (!FFilling) {
            beginInsertRows(Parent ? createIndex(Parent->Row, 0, Parent) : QModelIndex(), added->Row, added->Row);
        }
        siblings.push_back(std::move(node));
        if (!FFilling) {
            endInsertRows();
        }
        return added;
    }

    // Removes Node and everything under it; the view learns of it at once. Node pointers of
    // other nodes stay valid.
    void RemoveNode(TNode* Node)
    {
        auto& siblings = Node->Parent ? Node->Parent->Children : FTop;
        const int row = Node->Row;
        beginRemoveRows(Node->Parent ? createIndex(Node->Parent->Row, 0, Node->Parent) : QModelIndex(), row, row);
        siblings.erase(siblings.begin() + row);
        for (size_t i = static_cast<size_t>(row); i < siblings.size(); ++i) {
            siblings[i]->Row = static_cast<int>(i);
        }
        endRemoveRows();
    }

    int TopLevelCount() const { return static_cast<int>(FTop.size()); }
    TNode* TopLevel(int Row) const { return FTop.at(static_cast<size_t>(Row)).get(); }

    // The node of an index of this model, nullptr for the invisible root.
    TNode* NodeAt(const QModelIndex& Index) const
    {
        return Index.isValid() ? static_cast<TNode*>(Index.internalPointer()) : nullptr;
    }
    QModelIndex IndexOf(const TNode* Node, int Column = 0) const
    {
        return Node ? createIndex(Node->Row, Column, const_cast<TNode*>(Node)) : QModelIndex();
    }

    // QAbstractItemModel
    QModelIndex index(int Row, int Column, const QModelIndex& ParentIndex = QModelIndex()) const override
    {
        const auto& siblings = ChildrenOf(NodeAt(ParentIndex));
        if (Row < 0 || Row >= static_cast<int>(siblings.size()) || Column < 0 || Column >= columnCount()) {
            return {};
        }
        return createIndex(Row, Column, siblings[static_cast<size_t>(Row)].get());
    }
    QModelIndex parent(const QModelIndex& Index) const override
    {
        const TNode* node = NodeAt(Index);
        return node && node->Parent ? createIndex(node->Parent->Row, 0, node->Parent) : QModelIndex();
    }
    int rowCount(const QModelIndex& ParentIndex = QModelIndex()) const override
    {
        if (ParentIndex.isValid() && ParentIndex.column() != 0) {
            return 0;
        }
        return static_cast<int>(ChildrenOf(NodeAt(ParentIndex)).size());
    }
    int columnCount(const QModelIndex& = QModelIndex()) const override
    {
        return FHeaders.empty() ? 1 : static_cast<int>(FHeaders.size());
    }
    QVariant data(const QModelIndex& Index, int Role) const override
    {
        const TNode* node = NodeAt(Index);
        if (!node) {
            return {};
        }
        switch (Role) {
        case Qt::DisplayRole:
            return OnGetText ? QVariant(TextToQString(OnGetText(*node, Index.column()))) : QVariant();
        case Qt::DecorationRole: {
            const int image = OnGetImageIndex ? OnGetImageIndex(*node, Index.column()) : -1;
            if (image >= 0 && image < static_cast<int>(FImages.size())) {
                return FImages[static_cast<size_t>(image)];
            }
            return {};
        }
        case Qt::ForegroundRole: {
            const QColor color = OnGetTextColor ? OnGetTextColor(*node, Index.column()) : QColor();
            return color.isValid() ? QVariant(color) : QVariant();
        }
        case Qt::FontRole: {
            if (!OnPaintText) {
                return {};
            }
            QFont font;
            OnPaintText(*node, Index.column(), font);
            return font;
        }
        default:
            return {};
        }
    }
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override
    {
        if (Orientation == Qt::Horizontal && Role == Qt::DisplayRole && Section >= 0 &&
            Section < static_cast<int>(FHeaders.size())) {
            return TextToQString(FHeaders[static_cast<size_t>(Section)]);
        }
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& Index) const override
    {
        const TNode* node = NodeAt(Index);
        return node ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

private:
    const std::vector<std::unique_ptr<TNode>>& ChildrenOf(const TNode* Node) const
    {
        return Node ? Node->Children : FTop;
    }

    std::vector<std::string> FHeaders;
    std::vector<QIcon> FImages;
    std::vector<std::unique_ptr<TNode>> FTop;
    bool FFilling = false;
};
