#pragma once
// Splitting of the kernel's multi-field texts (the filters' criteria strings, "N I D|*.tmp").

#include <string>
#include <vector>

using TKsPropertiesArray = std::vector<std::string>;

// Flags of TKsMultiFieldParser::Split.
inline constexpr int kKsParseDropEmpty = 0x01; // drop fields empty once trimmed; no empty field after a final separator
inline constexpr int kKsParseTrim = 0x02;      // trim the fields kept

class TKsMultiFieldParser {
public:
    // The fields of Text cut at each Separator. Trimming removes blanks and control characters.
    static TKsPropertiesArray Split(const std::string& Text, char Separator, int Flags);
};
