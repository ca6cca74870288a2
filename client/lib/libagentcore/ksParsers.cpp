#include "ksParsers.h"

#include "ksText.h"

TKsPropertiesArray TKsMultiFieldParser::Split(const std::string& Text, char Separator, int Flags)
{
    TKsPropertiesArray fields;
    size_t start = 0;
    for (;;) {
        const size_t end = Text.find(Separator, start);
        std::string field = Text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const bool last = end == std::string::npos;
        // The empty text after a final separator (or of an empty Text) is a field only
        // without kKsParseDropEmpty, which drops it like any other empty field.
        if ((Flags & kKsParseDropEmpty) == 0 || !Trim(field).empty()) {
            fields.push_back((Flags & kKsParseTrim) != 0 ? Trim(field) : std::move(field));
        }
        if (last) {
            break;
        }
        start = end + 1;
    }
    return fields;
}
