/*
 * Turns the small mark-up into the HTML subset that QLabel draws and reports clicks by link
 * number. SetCaption keeps the source text, converts it and stores the link count. The converter
 * writes each link's number as its href, which the label hands back on a click for the
 * constructor's handler to parse.
 */
#include "ksLinkLabel.h"

#include <array>
#include <cstring>
#include <strings.h>

#include "ksQtText.h"

namespace {

struct TTag {
    const char* Markup;
    const char* Html; // nullptr: a link tag, written by the caller
};

// No entry is a prefix of another, so the order of the search does not matter.
constexpr std::array<TTag, 7> kTags{{
    {"<b>", "<b>"},
    {"</b>", "</b>"},
    {"<i>", "<i>"},
    {"</i>", "</i>"},
    {"<br>", "<br>"},
    {"<link>", nullptr},
    {"</link>", nullptr},
}};

void AppendEscaped(QString& Html, char c)
{
    switch (c) {
    case '<':
        Html += QLatin1String("&lt;");
        break;
    case '>':
        Html += QLatin1String("&gt;");
        break;
    case '&':
        Html += QLatin1String("&amp;");
        break;
    case '"':
        Html += QLatin1String("&quot;");
        break;
    default:
        // Through unsigned char, byte 0xE9 becomes U+00E9; a signed char would be sign-extended to
        // another character.
        Html += QChar(static_cast<unsigned char>(c));
        break;
    }
}

} // namespace

TKsLinkLabel::TKsLinkLabel(QWidget* Parent) : QLabel(Parent)
{
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // With external opening on, Qt would hand the number to the desktop as an address instead of
    // emitting linkActivated.
    setOpenExternalLinks(false);
    connect(this, &QLabel::linkActivated, this, [this](const QString& Link) {
        bool ok = false;
        const int index = Link.toInt(&ok);
        if (ok) {
            emit LinkClicked(index);
        }
    });
}

void TKsLinkLabel::SetCaption(const std::string& Caption)
{
    FCaption = Caption;
    setText(MarkupToHtml(Caption, &FLinkCount));
}

// Scans once, left to right. For example, "a<link>b</link>" gives a, an anchor with href 0 around
// b, and a count of 1.
QString TKsLinkLabel::MarkupToHtml(const std::string& Caption, int* LinkCount)
{
    QString html;
    int links = 0;
    bool inLink = false;
    size_t i = 0;
    while (i < Caption.size()) {
        const char c = Caption[i];
        if (c == '\r' || c == '\n') {
            // CR LF counts as one blank, like a lone CR or LF.
            html += QLatin1Char(' ');
            i += (c == '\r' && i + 1 < Caption.size() && Caption[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        if (c == '<') {
            const TTag* found = nullptr;
            for (const TTag& tag : kTags) {
                const size_t length = std::strlen(tag.Markup);
                // The length test comes first, so a tag cut off by the caption's end is no match
                // and its '<' is escaped as text.
                if (Caption.size() - i >= length && ::strncasecmp(Caption.c_str() + i, tag.Markup, length) == 0) {
                    found = &tag;
                    break;
                }
            }
            if (found) {
                if (found->Html) {
                    html += QLatin1String(found->Html);
                } else if (found->Markup[1] != '/') {
                    // HTML anchors do not nest: a second opening tag closes the first link.
                    if (inLink) {
                        html += QLatin1String("</a>");
                    }
                    html += QString::fromLatin1("<a href=\"%1\">").arg(links++);
                    inLink = true;
                } else if (inLink) {
                    html += QLatin1String("</a>");
                    inLink = false;
                }
                i += std::strlen(found->Markup);
                continue;
            }
        }
        AppendEscaped(html, c);
        ++i;
    }
    // A link left open ends with the caption.
    if (inLink) {
        html += QLatin1String("</a>");
    }
    if (LinkCount) {
        *LinkCount = links;
    }
    return html;
}
