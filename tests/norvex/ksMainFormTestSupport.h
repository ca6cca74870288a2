#pragma once
// The object tree of the main window as the tests drive it: a node found by its path (the
// column-0 texts, each followed by ":"), selected as a click would select it.

#include <QItemSelectionModel>
#include <QTreeView>
#include <string>

#include <gtest/gtest.h>

#include "NorvexMainFormUnit.h"

// Selects the node of Path alone and makes it current; a test failure when there is none.
inline void SelectTreeNode(TAppMainForm& Form, const std::string& Path)
{
    TAppMainForm::TObjectNode* node = Form.FindNode(Path);
    ASSERT_NE(node, nullptr) << Path;
    const QModelIndex index = Form.ObjectsModel().IndexOf(node);
    Form.TreeObjectsList->selectionModel()->select(index,
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    Form.TreeObjectsList->setCurrentIndex(index);
}

inline void ExpandTreeNode(TAppMainForm& Form, const std::string& Path)
{
    TAppMainForm::TObjectNode* node = Form.FindNode(Path);
    ASSERT_NE(node, nullptr) << Path;
    Form.TreeObjectsList->setExpanded(Form.ObjectsModel().IndexOf(node), true);
}

inline bool IsTreeNodeExpanded(TAppMainForm& Form, const std::string& Path)
{
    const TAppMainForm::TObjectNode* node = Form.FindNode(Path);
    return node != nullptr && Form.TreeObjectsList->isExpanded(Form.ObjectsModel().IndexOf(node));
}
