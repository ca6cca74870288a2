/*
 * Keeps one read-only table of three platforms and answers questions about their features and
 * paths. Platforms builds the table on its first call; the feature tests reach it through
 * GetPlatform, which replaces an unusable index by a fallback entry instead of raising. Path
 * matching depends on the index alone and does not consult the table.
 */
#include "ksPlatforms.h"

namespace {

// The table's index of the Unix platform.
constexpr uint8_t kUnixPlatform = 2;

constexpr uint8_t Bit(TKsPlatformFeature Feature)
{
    return static_cast<uint8_t>(1u << Feature);
}

TKsPlatforms BuildPlatforms()
{
    // Each entry must stand at the position equal to its Id, because lookups go by position.
    TKsPlatforms table(3);
    table[0] = {0, '\\', {}, ' ', "gpf", "Generic", Bit(pfSize)};
    table[1] = {1,
                '\\',
                {'/', ':', '*', '?', '"', '<', '>', '|'},
                ' ',
                "mswindows",
                "MS Windows",
                static_cast<uint8_t>(Bit(pfSize) | Bit(pfAttributes) | Bit(pfModification) | Bit(pfCreation) |
                                     Bit(pfLastAccess))};
    table[2] = {2,
                '/',
                {},
                ' ',
                "unix",
                "Unix",
                static_cast<uint8_t>(Bit(pfSize) | Bit(pfUID) | Bit(pfGID) | Bit(pfRights) | Bit(pfModification) |
                                     Bit(pfLastAccess))};
    return table;
}

} // namespace

void InitPlatforms()
{
    Platforms();
}

const TKsPlatforms& Platforms()
{
    // C++ initializes a local static once even when several threads arrive together, and the
    // reference stays good afterwards.
    static const TKsPlatforms table = BuildPlatforms();
    return table;
}

int CurrentPlatformIndex()
{
    return 1;
}

TKsPlatform GetCurrentPlatform()
{
    return Platforms()[CurrentPlatformIndex()];
}

TKsPlatform GetPlatform(int Index)
{
    if (Index < 0 || Index > 255) {
        return GetCurrentPlatform();
    }
    const TKsPlatforms& table = Platforms();
    if (static_cast<size_t>(Index) >= table.size()) {
        return table[0];
    }
    return table[static_cast<size_t>(Index)];
}

bool PlatformHasFeature(uint8_t Feature, uint8_t PlatformIndex)
{
    // The mask has eight bits, so higher feature numbers are answered here. A platform index of 9
    // falls back to the generic entry and thus has only pfSize.
    if (Feature > 7) {
        return false;
    }
    return (GetPlatform(PlatformIndex).Features & (1u << Feature)) != 0;
}

bool BothPlatformsHaveFeature(uint8_t Feature, uint8_t PlatformA, uint8_t PlatformB)
{
    return PlatformHasFeature(Feature, PlatformA) && PlatformHasFeature(Feature, PlatformB);
}

bool PlatformPathsMatchExactly(uint8_t PlatformIndex)
{
    return PlatformIndex == kUnixPlatform;
}
