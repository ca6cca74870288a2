#pragma once
// Small routines shared by the server's units and the programs around it.

#include <array>
#include <cstdint>
#include <string>

#include "ksClock.h"

// Names of the schedule periods, for the programs that display schedules.
inline constexpr std::array<const char*, 9> kSchedulePeriodNames = {
    "Toutes les heures",   "Toutes les deux heures",   "Quatre fois par jour",
    "Deux fois par jour",  "Une fois par jour",        "Tous les trois jours",
    "Toutes les semaines", "Toutes les deux semaines", "Tous les mois",
};

// Splits at the first "@": true with User before it and Domain after it; without one,
// false with User the whole text and Domain empty.
bool SplitUserAndDomain(const std::string& Text, std::string& User, std::string& Domain);
// "User@Domain", or User alone when Domain is empty.
std::string JoinUserAndDomain(const std::string& User, const std::string& Domain);

TDateTime DropMilliseconds(TDateTime Value);

// The French size text of the reports: "0 Octets", "%s Octets" up to 1024, "%s Ko" up to
// 1 MiB, "%s Mo" up to 1 GiB, "%s Go" above; at most two decimals, no trailing zeros, ","
// as the decimal separator.
std::string FormatByteSize(int64_t Size);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters, upper-case), a random (version 4)
// GUID; "" when the system gives no random bytes.
std::string NewGuidString();

// True when the file was deleted.
bool RemoveFile(const std::string& Path);
// True when Path names an entry that is not a directory.
bool IsExistingFile(const std::string& Path);
// True when Path is Folder or lies below it; both are compared as written (normalised, without a
// trailing "/", the root "/" aside), so that "/srv/vault2" is not inside "/srv/vault".
bool IsPathInside(const std::string& Path, const std::string& Folder);

inline int BoolToInt(bool Value)
{
    return Value ? 1 : 0;
}
// Transaction kinds 1 (restore), 2 (reinitialise) and 3 (delete) stay; anything else is a
// backup (0).
int TransactionKindToClass(uint8_t Kind);

// The package name from the product information library; "" when it gives none.
std::string QueryPackageName();
