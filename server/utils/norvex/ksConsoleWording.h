#pragma once
// The French wording of values in the console's dialogs.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

#include "ksClock.h"
#include "ksText.h"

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

// A text shown to the administrator that holds names: Pattern is the console's own text
// (ISO-8859-1), each text argument a name as the server gave it (UTF-8 from a Linux client,
// ISO-8859-1 from the server). A name is UTF-8 and the pattern Latin-1: formatted together they
// are neither, and the display would read the whole as Latin-1 ("DonnÃ©es"). So when any name
// is UTF-8 beyond ASCII, the pattern and every name are each converted to UTF-8 at their own
// edge (TextToUtf8, once) before they are joined; otherwise the text is formatted as it is.
// Numbers are formatted as printf formats them, type-checked by fmt.
template <typename... Args>
std::string FormatShown(std::string_view Pattern, const Args&... Arguments);

namespace KsShownDetail {

bool IsUtf8Name(std::string_view Text);

inline bool AnyUtf8Name()
{
    return false;
}
template <typename T, typename... Rest>
bool AnyUtf8Name(const T& First, const Rest&... Others)
{
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        if (IsUtf8Name(std::string_view(First))) {
            return true;
        }
    }
    return AnyUtf8Name(Others...);
}

// A text argument in its UTF-8 form; anything else as it is.
template <typename T>
decltype(auto) ShownPiece(const T& Argument)
{
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return TextToUtf8(std::string_view(Argument));
    } else {
        return (Argument);
    }
}

} // namespace KsShownDetail

template <typename... Args>
std::string FormatShown(std::string_view Pattern, const Args&... Arguments)
{
    if (!KsShownDetail::AnyUtf8Name(Arguments...)) {
        return fmt::sprintf(Pattern, Arguments...);
    }
    return fmt::sprintf(TextToUtf8(Pattern), KsShownDetail::ShownPiece(Arguments)...);
}
