/*
 * Checks how a small markup becomes the rich text of a link label, and that activating a link
 * reports its number.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ksLinkLabel.h"
#include "ksQtTestSupport.h"

namespace {

class LinkLabelTest : public TKsQtTest {};

struct TMarkupCase {
    std::string Markup;
    std::string Html;
    int Links;
};

TEST_F(LinkLabelTest, MarkupBecomesRichTextWithNumberedLinks)
{
    // Links are numbered from 0 in order of appearance, and the number becomes the href. A link
    // left open is closed at the end, and an unknown tag such as <u> is escaped and shown as text.
    const TMarkupCase cases[] = {
        {"plain", "plain", 0},
        {"<b>Orvalis</b> Norvex", "<b>Orvalis</b> Norvex", 0},
        {"<B>gras</B><I>it</I>", "<b>gras</b><i>it</i>", 0},
        {"un<br>deux", "un<br>deux", 0},
        {"ligne\r\nsuite\nfin\rx", "ligne suite fin x", 0},
        {"<link>site</link> et <link>aide</link>", "<a href=\"0\">site</a> et <a href=\"1\">aide</a>", 2},
        {"a < b & c > d <u>", "a &lt; b &amp; c &gt; d &lt;u&gt;", 0},
        {"<link>ouvert", "<a href=\"0\">ouvert</a>", 1},
        {"caf\xE9", "caf\xC3\xA9", 0},
    };
    for (const TMarkupCase& c : cases) {
        // Starting from -1 shows that the function writes the count even when there are no links.
        int links = -1;
        const QString html = TKsLinkLabel::MarkupToHtml(c.Markup, &links);
        EXPECT_EQ(html.toStdString(), c.Html) << c.Markup;
        EXPECT_EQ(links, c.Links) << c.Markup;
    }
}

TEST_F(LinkLabelTest, ActivatedLinkReportsItsNumber)
{
    TKsLinkLabel label;
    label.SetCaption("<link>site</link> et <link>aide</link>");
    EXPECT_EQ(label.LinkCount(), 2);
    QSignalSpy clicked(&label, &TKsLinkLabel::LinkClicked);
    // Emitting the label's own signal stands for a click; "1" is the second link's href.
    emit label.linkActivated(QStringLiteral("1"));
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toInt(), 1);
}

} // namespace
