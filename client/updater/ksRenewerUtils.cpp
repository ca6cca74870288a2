/*
 * Draws the updater's pictures in code and holds the action that ends the program. Most pictures
 * are a coloured disc from Badge with a sign drawn over it; the installer's box is painted on its
 * own. EndApplication runs the function stored through SetEndApplication, or leaves Qt's event
 * loop when none is stored.
 */
#include "ksRenewerUtils.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "ksUtils.h"

namespace {

// Returns a reference to the one stored function, so SetEndApplication can assign through it.
// Being a local static, it is built on first use and does not depend on the order in which globals
// are initialised.
std::function<void()>& ApplicationEnd()
{
    static std::function<void()> end;
    return end;
}

// A disc of Color with a white sign drawn by Sign in a 100 by 100 square.
QPixmap Badge(int Size, const QColor& Color, const std::function<void(QPainter&)>& Sign)
{
    // A new pixmap's contents are undefined, so it is made transparent before painting.
    QPixmap picture(Size, Size);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // Everything after this is in hundredths of the picture: at Size 64 the factor is 0.64. The
    // rim's pen, 4 wide on an ellipse from 4 to 96, covers 2 to 98 and is not cut off.
    painter.scale(Size / 100.0, Size / 100.0);
    painter.setPen(QPen(Color.darker(130), 4));
    painter.setBrush(Color);
    painter.drawEllipse(QRectF(4, 4, 92, 92));
    painter.setPen(QPen(Qt::white, 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // Sign inherits the thick white pen and the empty brush set just above.
    Sign(painter);
    return picture;
}

void DownArrow(QPainter& Painter)
{
    Painter.drawLine(QPointF(50, 24), QPointF(50, 72));
    Painter.drawPolyline(QPolygonF({QPointF(30, 54), QPointF(50, 74), QPointF(70, 54)}));
}

} // namespace

std::string GetApplicationTitle()
{
    return QueryPackageName();
}

QPixmap RenewerPicture(TRenewerPicture Picture, int Size)
{
    switch (Picture) {
    case TRenewerPicture::StableOffer:
        return Badge(Size, QColor(0x2E, 0x8B, 0x3E), DownArrow);
    case TRenewerPicture::BetaOffer:
        return Badge(Size, QColor(0xE0, 0x7B, 0x1A), DownArrow);
    case TRenewerPicture::CannotCheck:
        return Badge(Size, QColor(0xC6, 0x28, 0x28), [](QPainter& Painter) {
            Painter.drawLine(QPointF(32, 32), QPointF(68, 68));
            Painter.drawLine(QPointF(68, 32), QPointF(32, 68));
        });
    case TRenewerPicture::NoOffer:
        return Badge(Size, QColor(0x1F, 0x6F, 0xB5), [](QPainter& Painter) {
            Painter.drawPolyline(QPolygonF({QPointF(28, 52), QPointF(44, 68), QPointF(72, 34)}));
        });
    case TRenewerPicture::Download:
        return Badge(Size, QColor(0x1F, 0x6F, 0xB5), DownArrow);
    case TRenewerPicture::Install: {
        QPixmap picture(Size, Size);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(Size / 100.0, Size / 100.0);
        painter.setPen(QPen(QColor(0x6B, 0x4A, 0x1E), 4));
        painter.setBrush(QColor(0xC8, 0x9B, 0x5A));
        painter.drawRect(QRectF(14, 38, 72, 54));
        painter.setBrush(QColor(0xDD, 0xB5, 0x7A));
        painter.drawPolygon(QPolygonF({QPointF(14, 38), QPointF(28, 20), QPointF(72, 20), QPointF(86, 38)}));
        // The arrow stays within the box front, which spans 38 to 92 from top to bottom.
        painter.setPen(QPen(QColor(0x2E, 0x8B, 0x3E), 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawLine(QPointF(50, 48), QPointF(50, 80));
        painter.drawPolyline(QPolygonF({QPointF(36, 66), QPointF(50, 80), QPointF(64, 66)}));
        return picture;
    }
    }
    // Reached only by a value outside the enumeration, which yields a null pixmap.
    return QPixmap();
}

void EndApplication()
{
    if (ApplicationEnd()) {
        ApplicationEnd()();
    } else {
        // Makes the exec call in RenewerMain return 0.
        QCoreApplication::exit(0);
    }
}

void SetEndApplication(std::function<void()> End)
{
    ApplicationEnd() = std::move(End);
}
