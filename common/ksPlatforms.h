#pragma once
// Client platforms known to the protocol, indexed by a one-byte id (ClientPlatform of
// StartTransaction, OriginalPlatform of the greeting, the Platform of a backup). The features
// of a platform say which file version keys travel to and from it.

#include <cstdint>
#include <string>
#include <vector>

enum TKsPlatformFeature : uint8_t {
    pfSize = 0,
    pfAttributes = 1,
    pfUID = 2,
    pfGID = 3,
    pfRights = 4,
    pfModification = 5,
    pfCreation = 6,
    pfLastAccess = 7,
};

struct TKsPlatform {
    uint8_t Id = 0;
    char PathDelimiter = '\\';
    std::vector<char> ForbiddenChars;
    char Reserved = ' '; // blank in every entry; carried, never read
    std::string TextId;
    std::string DisplayName;
    uint8_t Features = 0; // bit n set: feature n
};

using TKsPlatforms = std::vector<TKsPlatform>;

// Builds the process-wide table; later calls do nothing. Every accessor below builds it on
// first use too, so calling this at start-up only makes the cost visible there.
void InitPlatforms();
const TKsPlatforms& Platforms();

// The platform of every deliverable of the system, as the protocol knows it: 1.
int CurrentPlatformIndex();
TKsPlatform GetCurrentPlatform();
// The current platform for an index below 0 or above 255, the generic one (0) for an index
// past the table, else the entry itself.
TKsPlatform GetPlatform(int Index);
bool PlatformHasFeature(uint8_t Feature, uint8_t PlatformIndex);
bool BothPlatformsHaveFeature(uint8_t Feature, uint8_t PlatformA, uint8_t PlatformB);
// Whether a backup of that platform tells file paths apart only by more than the case of
// their letters. Unix file systems hold "Case.txt" beside "case.txt" as two files, which a
// backup of the Unix platform must store and find apart; the other platforms' file systems
// ignore case, and their backups keep matching paths without it.
bool PlatformPathsMatchExactly(uint8_t PlatformIndex);
