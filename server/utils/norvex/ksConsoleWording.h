#pragma once
// The French wording of values in the console's dialogs.

#include <string>

#include "ksClock.h"

// How long ago Then was, seen from Now: "Il y a moins d'une minute", so many minutes or
// hours, "Aujourd'hui", "Hier", "Avant hier" or so many days. The difference is taken
// without its sign, so a Then in the future is worded like one as far in the past.
std::string FormatTimeAgo(TDateTime Then, TDateTime Now);

// "Oui" or "Non".
std::string YesNoText(bool Value);
