#include "ksQtText.h"

bool IsLatin1Text(const QString& Text)
{
    for (const QChar c : Text) {
        if (c.unicode() > 0xFF) {
            return false;
        }
    }
    return true;
}
