#pragma once
// A label with the windows' small mark-up: <b>bold</b>, <i>italic</i>, <br> for a line break
// and <link>text</link> for a clickable link. Tags ignore case; any other '<' is shown as it
// is; CR LF (or a lone CR or LF) inside the text is a blank. A click on a link emits
// LinkClicked with the link's 0-based number in the text.

#include <QLabel>
#include <string>

class TKsLinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit TKsLinkLabel(QWidget* Parent = nullptr);

    // Caption: the mark-up text, Latin-1.
    void SetCaption(const std::string& Caption);
    const std::string& Caption() const { return FCaption; }
    // The number of <link> elements in the caption.
    int LinkCount() const { return FLinkCount; }

    // The rich text Qt shows for a caption; LinkCount receives the number of links.
    static QString MarkupToHtml(const std::string& Caption, int* LinkCount = nullptr);

signals:
    void LinkClicked(int LinkIndex);

private:
    std::string FCaption;
    int FLinkCount = 0;
};
