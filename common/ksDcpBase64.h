#pragma once
// Base64 with the RFC 4648 alphabet and "=" padding.

#include <string>
#include <string_view>

// Groups of three bytes become four characters; a final group of one or two bytes is padded
// with "==" or "=".
std::string Base64EncodeStr(std::string_view Data);

// Takes the input in groups of four characters: fewer than four decode to nothing, characters
// past the last whole group are ignored, and "=" in the third or fourth place ends its group
// after one or two bytes. A character outside the alphabet counts as 0 (the input is expected
// to be valid; this only keeps foreign input harmless).
std::string Base64DecodeStr(std::string_view Text);
