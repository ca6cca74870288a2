#pragma once
// Texts of the system are bytes in std::string: the server's and the console's own texts are
// ISO-8859-1, names that come from Linux clients (files, paths, logins) are UTF-8. These are
// the one crossing between them and Qt's QString, used at the widget and nowhere else.

#include <QString>
#include <string>

// A text that is valid UTF-8 as UTF-8, anything else as ISO-8859-1 (TextToUtf8's reading):
// a Linux client's "Données/été.txt" and the server's own French texts both show right.
QString TextToQString(const std::string& Text);

// What the administrator typed, as UTF-8 bytes: names, paths, logins and passwords go to the
// server as the clients send them, so that a folder is found by its name on disk and a
// password hashes to the same digest as on a client.
std::string QStringToText(const QString& Text);

// Text as shown, folded for a search without case: accented letters of either encoding
// compare with what is typed.
QString FoldedText(const std::string& Text);
