#pragma once
// The French wording of values in the console's dialogs.

#include <cstdint>
#include <string>

#include "ksClock.h"

// How long ago Then was, seen from Now: "Il y a moins d'une minute", so many minutes or
// hours, "Aujourd'hui", "Hier", "Avant hier" or so many days. The difference is taken
// without its sign, so a Then in the future is worded like one as far in the past.
std::string FormatTimeAgo(TDateTime Then, TDateTime Now);

// The caption of an object's identifier on the server, as the dialogs show it (the misspelt
// "idenfiant" is the console's own text); the pattern alone is the caption before a load.
inline constexpr char kObjectIdCaption[] = "L'objet porte l'idenfiant #%d.";
// The caption with Id. Id is taken by value: callers pass members of packed records.
std::string ObjectIdCaption(int64_t Id);

// "Oui" or "Non".
std::string YesNoText(bool Value);
